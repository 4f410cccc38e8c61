#include "dsp/MultibandDynamics.h"

#include "dsp/SpectralShaping.h"

#include "dsp/EmphasisFilter.h"
#include "dsp/RealFft.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvane {
namespace {

using namespace simd;

// The level control works on (band, channel) lanes: lane 2*(b - 1) + c holds band b,
// channel c, four lanes (two bands) to a vector.
constexpr int kLanes = 2 * MultibandDynamics::kMaxBands;

// Detector weights of the ten-band layout: the share of the three-band neighbourhood sum
// that counts as the band's own level.
constexpr float kNeighbourWeights[MultibandDynamics::kBandSlots] = {
    0.0f,       0.2185792f, 0.2185792f, 0.2185792f, 0.2185792f, 0.2384501f,
    0.2583209f, 0.2781917f, 0.3179334f, 0.3576751f, 0.3974168f};
// A missing neighbour of the outer bands is taken as this share of the band itself.
constexpr float kMissingNeighbour = 2.2875f / 3.0f;

// Target spreads: the relative levels of the bands, scaled so that the listed bands share
// 49152 (one and a half times full scale).
constexpr float kTwoBandSpreads[2] = {9.0f, 3.66666f};
constexpr float kTenBandSpreads[10] = {5.5f, 6.4f, 6.9f, 7.1f, 7.0f, 6.45f, 5.8f, 5.1f, 3.8f, 1.6f};
constexpr int kTenBandScaledSpreads = 8; // bands 9 and 10 sit on top of the budget
constexpr float kTargetBudget = 49152.0f;

// The two-band layout's level followers of |x|: slow, medium and fast one-pole averages.
constexpr float kSlowIn = 0.000176775f, kSlowKeep = 0.99995f;
constexpr float kMediumIn = 0.00176775f, kMediumKeep = 0.9995f;
constexpr float kFastIn = 0.0176775f, kFastKeep = 0.995f;

// Followers that decayed into the denormal range are flushed: a long silence must not make
// the level control slow.
inline Float4 FlushTiny(Float4 v) {
    return And(v, GreaterThan(Abs(v), Broadcast(1e-30f)));
}

inline Float4 LoadBin(const SpectrumFrame& bin) {
    return Load(&bin.leftReal);
}
inline void StoreBin(SpectrumFrame& bin, Float4 v) {
    Store(&bin.leftReal, v);
}

// Per-lane constants of one block.
struct LaneConstants {
    alignas(16) float target[kLanes];
    alignas(16) float floor[kLanes]; // aboveTop share of the target
    alignas(16) float down[kLanes];
    alignas(16) float keep[kLanes]; // 1 - down
    alignas(16) float up[kLanes];
    alignas(16) float upKeep[kLanes];   // 1 - up: decay of the boost's sum peak
    alignas(16) float rampStep[kLanes]; // 4 * up: growth of the recovery ramp
    alignas(16) float ceiling[kLanes];
    alignas(16) float clip[kLanes];   // clip level, +inf where the band does not clip
    alignas(16) float weight[kLanes]; // neighbour detector weight
};

// One step of the gain rule on four lanes. `perGain` is the detected level per unit of gain
// (the level is perGain * gain), so the gain that would just meet the target, target /
// perGain, does not depend on the current gain and stays off the gain's dependency chain. A
// lane whose level exceeds the target moves `down` of the way to that gain and restarts its
// recovery ramp; then every lane recovers towards its ceiling at up * ramp.
inline Float4 StepGain(Float4 perGain, Float4 gain, const LaneConstants& k, int lane,
                       float* rampInOut) {
    const Float4 one = Broadcast(1.0f);
    const Float4 target = Load(k.target + lane);
    const Float4 required = Div(target, Max(perGain, Broadcast(1e-30f)));
    const Float4 loud = GreaterThan(Mul(perGain, gain), target);
    const Float4 reduced = Add(Mul(Load(k.keep + lane), gain), Mul(Load(k.down + lane), required));
    gain = Select(loud, reduced, gain);
    Float4 ramp = AndNot(loud, Load(rampInOut + lane));
    ramp = Min(one, Add(ramp, Load(k.rampStep + lane)));
    Store(rampInOut + lane, ramp);
    const Float4 u = Mul(Load(k.up + lane), ramp);
    return Add(Mul(Load(k.ceiling + lane), u), Mul(Sub(one, u), gain));
}

// Lanes 2, 3 of `a` and 0, 1 of `b`: the bands one up from `a`'s.
inline Float4 NextBands(Float4 a, Float4 b) {
    return Shuffle<2, 3, 0, 1>(a, b);
}

// Running lane state of one block.
struct LaneState {
    alignas(16) float gain[kLanes];
    alignas(16) float ramp[kLanes];
    alignas(16) float boostGain[kLanes];
    alignas(16) float boostRamp[kLanes];
    alignas(16) float sumPeak[kLanes]; // sumPeak of the lane's band, in both lanes
    alignas(16) float slow[kLanes];
    alignas(16) float medium[kLanes];
    alignas(16) float fast[kLanes];
    alignas(16) float clipped[kLanes]; // largest clipped |y| of this block
    alignas(16) std::int32_t clipCount[kLanes];
    Float4 meterSum[kLanes / 4];
    Float4 meterDifference[kLanes / 4];
    Float4 meterBoosted[kLanes / 4];
};

// What one block's frame loop reads and writes besides the lanes.
struct FrameJob {
    int count;  // bands
    int frames; // N - ov
    bool boostOn;
    bool levelControlOff;
    bool limiting;
    float sumLimit;
    float boostStrength;
    float boostMaxAmplification;
    float boostMultiplier;
    bool boostNeverReduce;
    // Two bands to a vector: the sources and targets of its low and high half.
    const float* timeLow[kLanes / 4];
    const float* timeHigh[kLanes / 4];
    float* outputLow[kLanes / 4];
    float* outputHigh[kLanes / 4];
};

// The level control of every frame of a block, specialised on the vector count V and on the
// layout's features so that the per-frame loops unroll: TwoBand (envelope followers and the
// leaning second band), Neighbour (the ten-band detector), Coupled (bands 1 and 2 held
// together) and TopFull (the last vector carries two bands).
template <int V, bool TwoBand, bool Neighbour, bool Coupled, bool TopFull>
void RunFrames(const LaneConstants& k, LaneState& st, const FrameJob& job) {
    alignas(16) float y[kLanes] = {};
    const Float4 one = Broadcast(1.0f);
    const Float4 half = Broadcast(0.5f);
    const Float4 third = Broadcast(1.0f / 3.0f);
    const Float4 missing = Broadcast(kMissingNeighbour);
    const Float4 signMask = Broadcast(-0.0f);
    const Float4 upperBandLanes = LaneMask<0, 0, 1, 1>();
    const Float4 fastFromMedium = LaneMask<1, 1, 0, 0>();
    // Boost lanes: the even lane of a band carries its sum, the odd lane its difference.
    const Float4 sumLanes = LaneMask<1, 0, 1, 0>();
    const Float4 boostScale = Broadcast(32768.0f * std::max(job.boostStrength, 0.001f));
    const Float4 amplificationLimit =
        Broadcast(job.boostMaxAmplification >= 0.0f ? job.boostMaxAmplification
                                                    : std::numeric_limits<float>::infinity());
    const Float4 multiplier = Broadcast(job.boostMultiplier);
    const Float4 neverReduce = MaskIf(job.boostNeverReduce);

    for (int f = 0; f < job.frames; ++f) {
        const int at = 2 * f;
        Float4 sample[V]; // band samples, boosted when the boost is on
        Float4 unboosted[V];
        for (int v = 0; v < V; ++v) {
            const Float4 low = LoadLowPair(Zero(), job.timeLow[v] + at);
            sample[v] = LoadHighPair(low, job.timeHigh[v] + at);
        }

        if (Coupled) {
            // The two lowest bands may not drift far apart: band 1 follows band 2 down, then
            // band 2 stays within twice band 1.
            const Float4 g = Load(st.gain);
            const Float4 second = HighHalves(g, g);
            const Float4 first = Min(g, Mul(Broadcast(1.75f), second));
            const Float4 secondLimited = Min(second, Add(first, first));
            Store(st.gain, LowHalves(first, secondLimited));
        }

        for (int v = 0; v < V; ++v) {
            unboosted[v] = sample[v];
        }

        if (job.boostOn) {
            // Per band, the sum and the difference get a gain each from the level rule,
            // detected relative to the band's decaying sum peak; their ratio scales the
            // difference.
            for (int v = 0; v < V; ++v) {
                const int lane = 4 * v;
                const Float4 pair = sample[v];          // L, R
                const Float4 partner = SwapPairs(pair); // R, L
                const Float4 level = Mul(Add(Abs(pair), Abs(partner)), half);
                const Float4 mid = Mul(Add(pair, partner), half);
                const Float4 side = Mul(Sub(pair, partner), half); // d, -d
                const Float4 sideLevel = Abs(side);
                Float4 peak = Load(st.sumPeak + lane);
                peak = Max(Max(level, Broadcast(1e-07f)), Mul(Load(k.upKeep + lane), peak));
                Store(st.sumPeak + lane, peak);
                const Float4 scale = Div(boostScale, peak);
                const Float4 detected =
                    Add(Abs(Mul(Select(sumLanes, level, sideLevel), scale)), Load(k.target + lane));
                const Float4 fresh =
                    StepGain(detected, Load(st.boostGain + lane), k, lane, st.boostRamp);
                Store(st.boostGain + lane, fresh);
                // difference gain / sum gain, in both lanes of the band
                const Float4 swapped = SwapPairs(fresh);
                const Float4 ratios = Div(swapped, Max(fresh, Broadcast(1e-30f)));
                Float4 ratio = Shuffle<0, 0, 2, 2>(ratios, ratios);
                ratio = Mul(Min(ratio, amplificationLimit), multiplier);
                // Never reduce: a factor that would shrink the difference becomes 1.
                ratio = Select(And(neverReduce, LessThan(Abs(ratio), one)), one, ratio);
                const Float4 boosted = Mul(ratio, side);
                sample[v] = Add(mid, boosted);
                st.meterSum[v] = Add(st.meterSum[v], level);
                st.meterDifference[v] = Add(st.meterDifference[v], sideLevel);
                st.meterBoosted[v] = Add(st.meterBoosted[v], Abs(boosted));
            }
        }

        Float4 out[V];
        if (job.levelControlOff) {
            for (int v = 0; v < V; ++v) {
                out[v] = sample[v];
            }
        } else {
            Float4 before[V];
            Float4 after[V];
            for (int v = 0; v < V; ++v) {
                const int lane = 4 * v;
                const Float4 x = sample[v];
                Float4 detected = Abs(x);
                if (Neighbour) {
                    // Band b - 1 as it leaves this frame's boost, band b + 1 as it entered it;
                    // the outer bands lack a neighbour and take a share of themselves.
                    const Float4 lower =
                        v == 0 ? LowHalves(Mul(x, missing), x) : NextBands(sample[v - 1], x);
                    const Float4 upper = v == V - 1
                                             ? Shuffle<2, 3, 2, 3>(unboosted[v], Mul(x, missing))
                                             : NextBands(unboosted[v], unboosted[v + 1]);
                    const Float4 neighbourhood =
                        Mul(Add(Add(x, lower), upper), Load(k.weight + lane));
                    detected = Max(detected, Abs(neighbourhood));
                }
                const Float4 floorLevel = Load(k.floor + lane);
                Float4 perGain = Add(detected, floorLevel);
                if (TwoBand) {
                    Float4 slow = Load(st.slow + lane);
                    Float4 medium = Load(st.medium + lane);
                    Float4 fast = Load(st.fast + lane);
                    slow = FlushTiny(
                        Add(Mul(Broadcast(kSlowIn), detected), Mul(Broadcast(kSlowKeep), slow)));
                    medium = FlushTiny(Add(Mul(Broadcast(kMediumIn), detected),
                                           Mul(Broadcast(kMediumKeep), medium)));
                    const Float4 fastOwn = FlushTiny(
                        Add(Mul(Broadcast(kFastIn), detected), Mul(Broadcast(kFastKeep), fast)));
                    // Band 1 has no fast follower of its own: twice the medium one.
                    fast = Select(fastFromMedium, Add(medium, medium), fastOwn);
                    Store(st.slow + lane, slow);
                    Store(st.medium + lane, medium);
                    Store(st.fast + lane, fast);
                    const Float4 envelope = Min(Min(slow, medium), Mul(Broadcast(0.875f), fast));
                    // level = max(0.8 * level, (envelope + floor) * gain), per unit of gain
                    perGain = Max(Mul(Broadcast(0.8f), perGain), Add(envelope, floorLevel));
                }
                before[v] = Load(st.gain + lane);
                after[v] = StepGain(perGain, before[v], k, lane, st.ramp);
                Store(st.gain + lane, after[v]);
            }

            for (int v = 0; v < V; ++v) {
                const int lane = 4 * v;
                // The output gain is smoothed across the bands: never above the mean of the
                // band and its neighbours, the lower one already updated for this frame, the
                // upper one not yet; a missing neighbour counts as the band itself.
                const Float4 own = after[v];
                const Float4 lower = v == 0 ? LowHalves(own, own) : NextBands(after[v - 1], own);
                Float4 upper;
                if (v < V - 1) {
                    upper = NextBands(before[v], before[v + 1]);
                } else if (TopFull) {
                    upper = Shuffle<2, 3, 2, 3>(before[v], own);
                } else {
                    upper = LowHalves(own, own);
                }
                Float4 h = Min(own, Mul(Add(Add(lower, own), upper), third));
                if (TwoBand) {
                    // Band 2 leans half-way towards band 1's gain when that is lower.
                    const Float4 first = LowHalves(own, own);
                    const Float4 leaned = Mul(Add(h, Min(h, first)), half);
                    h = Select(upperBandLanes, leaned, h);
                }
                const Float4 value = Mul(sample[v], h);
                // Band clipping at the clip level, with the sign of the value. The clipped
                // share 1 - level / |y| grows with |y|, so the block's largest clipped |y|
                // gives its maximum.
                const Float4 clipLevel = Load(k.clip + lane);
                const Float4 magnitude = Abs(value);
                const Float4 over = GreaterThan(magnitude, clipLevel);
                const Float4 limited = Or(And(value, signMask), clipLevel);
                out[v] = Select(over, limited, value);
                Store(st.clipped + lane, Max(Load(st.clipped + lane), And(over, magnitude)));
                const Int4 counted = LoadInt4(st.clipCount + lane);
                StoreInt4(st.clipCount + lane, Sub(counted, AsInt4(over)));
            }
        }

        if (job.limiting) {
            // The band sum of each channel is held to the limit by scaling down the bands
            // that push it there (those with the sum's sign).
            for (int v = 0; v < V; ++v) {
                Store(y + 4 * v, out[v]);
            }
            for (int c = 0; c < 2; ++c) {
                float sum = 0.0f;
                for (int l = c; l < 2 * job.count; l += 2) {
                    sum += y[l];
                }
                if (std::fabs(sum) <= job.sumLimit) {
                    continue;
                }
                float pushing = 0.0f;
                for (int l = c; l < 2 * job.count; l += 2) {
                    if (y[l] * sum > 0.0f) {
                        pushing += y[l];
                    }
                }
                const float factor = 1.0f - (std::fabs(sum) - job.sumLimit) / std::fabs(pushing);
                for (int l = c; l < 2 * job.count; l += 2) {
                    if (y[l] * sum > 0.0f) {
                        y[l] *= factor;
                    }
                }
            }
            for (int v = 0; v < V; ++v) {
                out[v] = Load(y + 4 * v);
            }
        }

        for (int v = 0; v < V; ++v) {
            StoreLowPair(job.outputLow[v] + at, out[v]);
            StoreHighPair(job.outputHigh[v] + at, out[v]);
        }
    }
}

} // namespace

MultibandDynamics::MultibandDynamics(int log2Size, int layout)
    : bandLayout(std::clamp(layout, 2, kBandSlots)), spectrum(MakeSpectrumBuffer()),
      bandSpectrum(MakeSpectrumBuffer()), accumulation(MakeSpectrumBuffer()) {
    std::memset(targetLevel, 0, sizeof targetLevel);
    std::memset(upSpeed, 0, sizeof upSpeed);
    std::memset(downSpeed, 0, sizeof downSpeed);
    std::memset(clipRatio, 0, sizeof clipRatio);
    std::memset(equalizerGain, 0, sizeof equalizerGain);
    std::memset(bandFactorA, 0, sizeof bandFactorA);
    std::memset(maxGain, 0, sizeof maxGain);
    std::memset(recovery, 0, sizeof recovery);
    std::memset(boostRecovery, 0, sizeof boostRecovery);
    std::memset(effectiveTarget, 0, sizeof effectiveTarget);
    std::memset(clipCount, 0, sizeof clipCount);
    std::memset(clipPeakA, 0, sizeof clipPeakA);
    std::memset(clipPeakB, 0, sizeof clipPeakB);
    std::memset(slowEnvelope, 0, sizeof slowEnvelope);
    std::memset(mediumEnvelope, 0, sizeof mediumEnvelope);
    std::memset(fastEnvelope, 0, sizeof fastEnvelope);
    std::memset(meterBlocks, 0, sizeof meterBlocks);
    std::memset(meterGain, 0, sizeof meterGain);
    std::memset(emphasisTable, 0, sizeof emphasisTable);
    std::memset(analysisTail, 0, sizeof analysisTail);
    std::memset(bandShape, 0, sizeof bandShape);
    std::memset(bandTime, 0, sizeof bandTime);
    std::memset(bandOutput, 0, sizeof bandOutput);
    std::memset(sumFrame, 0, sizeof sumFrame);

    overlapShift = 0;
    windowAtSynthesis = false;
    sampleRate = 0.0f;
    SetSizeFields(log2Size);
    ClearBandStores();
    ConfigureBlocks(0);
    maxGainDefault = 1.0f;
    for (int b = 0; b < kBandSlots; ++b) {
        // Far above any ceiling: Reset brings every gain down to its ceiling.
        gain[b][0] = gain[b][1] = 10000.0f;
        boostGain[b][0] = boostGain[b][1] = 10000.0f;
        sumPeak[b] = 1.0f;
        bandFactorB[b] = 1.0f;
    }
    Reset();
    buffersValid = true;
    emphasisBoost = true;
}

void MultibandDynamics::Reset() {
    ProcessingObject::Reset();
    const int layout = bandLayout;
    const int count = BandCount();

    boostNeverReduce = true;
    boostOn = false;
    levelControlOff = false;
    boostStrength = 1.0f;
    boostMaxAmplification = 3.0f;
    boostMultiplier = 1.0f;
    for (int c = 0; c < 2; ++c) {
        boostSumLevel[c] = 0.0;
        boostDifferenceLevel[c] = 0.0;
        boostBoostedLevel[c] = 0.0;
        boostSampleCount[c] = 0;
    }

    float up = 5e-05f;
    float down = 0.03f;
    if (layout == 3) {
        up = 5e-06f;
        down = 0.00025f;
    } else if (layout == 11) {
        up = 5e-05f;
        down = 0.0004f;
    } else if (layout == 8) {
        up = 0.00015f;
        down = 0.2f;
    }
    float scale = 0.0f;
    if (layout == 3) {
        scale = std::trunc(kTargetBudget / (kTwoBandSpreads[0] + kTwoBandSpreads[1]));
    } else if (layout == 11) {
        float spreadSum = 0.0f;
        for (int i = 0; i < kTenBandScaledSpreads; ++i) {
            spreadSum += kTenBandSpreads[i];
        }
        scale = std::trunc(kTargetBudget / spreadSum);
    } else {
        // Layouts without a spread table share the budget evenly.
        scale = std::trunc(kTargetBudget / static_cast<float>(count));
    }

    for (int b = 1; b <= count; ++b) {
        if (layout == 3) {
            targetLevel[b] = scale * kTwoBandSpreads[b - 1];
        } else if (layout == 11) {
            targetLevel[b] = scale * kTenBandSpreads[b - 1];
        } else if (layout == 8) {
            targetLevel[b] = 32.768f;
        } else {
            targetLevel[b] = scale;
        }
        maxGain[b] = maxGainDefault;
        for (int c = 0; c < 2; ++c) {
            gain[b][c] = std::min(gain[b][c], maxGain[b]);
            boostGain[b][c] = std::min(boostGain[b][c], maxGain[b]);
            recovery[b][c] = 1.0f;
            boostRecovery[b][c] = 1.0f;
            clipPeakA[b][c] = 0.0f;
            clipPeakB[b][c] = 0.0f;
        }
        upSpeed[b] = up;
        downSpeed[b] = down;
        equalizerGain[b] = 1.0f;
        bandFactorA[b] = 1.0f;
        float ratio = 1.5f;
        if (layout == 11) {
            ratio = b <= 2 ? 3.0f : (b == 3 ? 2.5f : 2.0f);
        } else if (layout == 8 && b == 1) {
            ratio = 20.0f; // the lowest gate band never clips
        }
        clipRatio[b] = ratio;
    }

    clippingOn = layout != 3;
    aboveTop = layout == 8 ? 1.0f : 0.0f;
    sumLimitValue = 1.0f;
    equalizerOn = false;
    equalizeAfterCompression = false;
    postprocessingOn = false;
    lowBandHighpassOn = false;
    highpassHz = 0.0f;
    finalLimiterClipping = layout == 8 ? 1.0f : 2.5f;
    finalLimiterDecaySpeed = 0.0007f;
}

void MultibandDynamics::ClearBandStores() {
    std::memset(bandOverlap, 0, sizeof bandOverlap);
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
}

void MultibandDynamics::ConfigureBlocks(int shift) {
    ConfigureGeometry(BlockGeometry::chunkedLookahead, shift);
    // The processed tails are not overlap stores of the frame operations; they hold ov frames
    // of the old geometry and restart from silence with the stream.
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
    bandsStale = true;
}

void MultibandDynamics::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ClearBandStores();
    ConfigureBlocks(overlapShift);
}

double MultibandDynamics::BinPosition(float hz) const {
    return quorvane::BinPosition(hz, fftSize, sampleRate);
}

// ---- band records ----

void MultibandDynamics::RebuildBands() {
    bandRate = sampleRate;
    bandsStale = false;
    for (BandRecord& record : bands) {
        record = BandRecord{};
    }
    std::memset(bandShape, 0, sizeof bandShape);
    timeDomainCrossovers = 0;
    for (int b = 0; b < kBandSlots; ++b) {
        crossoverHz[b] = 0.0f;
        bandCentreHz[b] = 0.0f;
        spectralFrom[b] = spectralTo[b] = 0;
    }
    if (!(sampleRate > 0.0f)) {
        return; // no rate, no bands: nothing passes
    }

    const int half = halfSize;
    const int count = BandCount();
    const auto bin = [&](double hz) {
        return static_cast<int>(std::min(hz * fftSize / sampleRate, static_cast<double>(half)));
    };

    if (bandLayout == 3) {
        // Two bands crossing over between 500 Hz and 4410 Hz.
        const int lo = std::min(std::max(1, bin(500.0)), half);
        const int hi = std::min(std::max(lo + 1, bin(4410.0)), half);
        bands[1] = {0, 0, lo, hi, 0.0f, 0.0f};
        bands[2] = {lo, hi, half, half, 0.0f, 0.0f};
        crossoverHz[1] = 0.5f * (500.0f + 4410.0f);
        bandCentreHz[1] = 0.5f * crossoverHz[1];
        bandCentreHz[2] = 2.0f * crossoverHz[1];
    } else {
        // Octave bands: band b is flat around its crossover frequency fc(b) and hands over
        // to the next band between (upper factor) * fc(b) and (lower factor) * fc(b + 1).
        const bool wide = bandLayout == 6;
        const double lowerFactor = wide ? 0.75 : 0.9;
        const double upperFactor = wide ? 1.25 : 1.1;
        int lo[kBandSlots + 1] = {};
        int hi[kBandSlots + 1] = {};
        for (int b = 1; b <= count; ++b) {
            double centre = 22050.0 / std::ldexp(1.0, bandLayout - b - 1);
            if (bandLayout == 11 && b == 9) {
                centre = 10000.0;
            } else if (bandLayout == 11 && b == 10) {
                centre = 15000.0;
            }
            lo[b] = bin(lowerFactor * centre);
            hi[b] = bin(upperFactor * centre);
            bandCentreHz[b] = static_cast<float>(centre);
        }
        for (int b = 1; b < count; ++b) {
            // Half-way through the hand-over from upperFactor * fc(b) to lowerFactor * fc(b + 1).
            crossoverHz[b] = 0.5f * (static_cast<float>(upperFactor) * bandCentreHz[b] +
                                     static_cast<float>(lowerFactor) * bandCentreHz[b + 1]);
        }
        for (int b = 1; b <= count; ++b) {
            BandRecord& record = bands[b];
            record.riseStart = b == 1 ? 0 : hi[b - 1];
            record.riseEnd = b == 1 ? 0 : std::max(record.riseStart, lo[b]);
            record.fallStart = b == count ? half : std::max(record.riseEnd, hi[b]);
            record.fallEnd = b == count ? half : std::max(record.fallStart, lo[b + 1]);
        }
    }

    for (int b = 1; b <= count; ++b) {
        BandRecord& record = bands[b];
        const int riseWidth = std::max(1, record.riseEnd - record.riseStart);
        const int fallWidth = std::max(1, record.fallEnd - record.fallStart);
        record.riseStep = 1.0f / static_cast<float>(riseWidth);
        record.fallStep = -1.0f / static_cast<float>(fallWidth);
        const bool hasRise = b > 1;
        const bool hasFall = b < count;
        // A zero-width crossover still takes one bin, at 0 for the upper band and 1 for the
        // lower one, so the bands add up to 1 there too.
        for (int k = record.riseStart; k <= std::min(record.fallEnd, half); ++k) {
            double value;
            if (hasRise && k < record.riseStart + riseWidth) {
                const double x = (k - record.riseStart) * static_cast<double>(record.riseStep);
                value = 0.5 * (1.0 - std::cos(M_PI * x));
            } else if (!hasFall || k <= record.fallStart) {
                value = 1.0;
            } else if (k < record.fallStart + fallWidth) {
                const double x =
                    1.0 + (k - record.fallStart) * static_cast<double>(record.fallStep);
                value = 0.5 * (1.0 - std::cos(M_PI * x));
            } else {
                value = 0.0;
            }
            bandShape[b][k] = static_cast<float>(value);
        }
        spectralFrom[b] = record.riseStart;
        spectralTo[b] = record.fallEnd;
    }
    DesignTimeDomainCrossovers();
}

void MultibandDynamics::DesignTimeDomainCrossovers() {
    const int count = BandCount();
    const int half = halfSize;
    const int ov = overlap;
    // A raised-cosine hand-over of W bins has an impulse response about N / W frames long.
    // The frames' circular wrap stays inside the window's fade while that is at most an
    // eighth of the overlap; beyond it the split changes from block to block.
    const int narrowestBins = 8 * fftSize / ov;
    int m = 0;
    while (m + 1 < count && bands[m + 1].fallEnd - bands[m + 1].fallStart < narrowestBins) {
        ++m;
    }
    timeDomainCrossovers = m;
    std::memset(lowpassFrame, 0, sizeof lowpassFrame);
    // A band that moved between the transform and the time domain keeps no stale overlap.
    for (int b = 1; b <= std::min(m + 1, count); ++b) {
        std::memset(bandOverlap[b], 0, sizeof bandOverlap[b]);
    }
    const auto bin = [&](double hz) {
        return static_cast<int>(
            std::clamp(hz * fftSize / sampleRate, 0.0, static_cast<double>(half)));
    };
    // The low-pass of a crossover: Butterworth at 1/2 (-6 dB) on the crossover frequency,
    // read ahead by its group delay at DC, so that its pass band lines up with the input
    // and the complement (input minus low-pass) is small below the crossover. Where the
    // overlap holds the look-ahead, a first-order all-pass also cancels the cubic term of
    // the phase, and the complement falls at 30 dB per octave instead of 18; the sixth
    // order falls at 36 dB per octave above the crossover, the fourth at 24, the second at
    // 12. The best of these whose look-ahead fits is taken (the second order read ahead by
    // the whole overlap where not even it fits).
    struct Design {
        int order;
        bool allpass;
    };
    constexpr Design kDesigns[] = {{6, true}, {4, true}, {4, false}, {2, false}};
    for (int c = 1; c <= m; ++c) {
        BiquadCascade& lowpass = crossoverLowpass[c - 1];
        int lead = 0;
        for (const Design& design : kDesigns) {
            const double cutoff = crossoverHz[c] / std::pow(3.0, 1.0 / (2.0 * design.order));
            lowpass.DesignButterworth(FilterKind::lowpass, design.order, cutoff, sampleRate);
            if (design.allpass) {
                // Corner a * cutoff with 2 / (3 a^3) = sum over the sections of q - q^3 / 3,
                // q = 1 / Q: the all-pass's cubic phase term then cancels the sections'.
                double cubic = 0.0;
                for (int s = 0; s < design.order / 2; ++s) {
                    const double q = 2.0 * std::sin((2 * s + 1) * M_PI / (2.0 * design.order));
                    cubic += q - q * q * q / 3.0;
                }
                lowpass.AppendAllpass(std::cbrt(2.0 / (3.0 * cubic)) * cutoff, sampleRate);
            }
            lead = static_cast<int>(std::lround(lowpass.GroupDelayAtDc()));
            if (lead <= ov) {
                break;
            }
        }
        crossoverLead[c - 1] = std::min(lead, ov);
        lowpass.Clear();
    }
    if (m == 0) {
        return;
    }
    // The band above the time-domain crossovers is flat down to bin 0 (its rise end too,
    // which a zero-width rise leaves at 0): the low-passes take their share out of it in the
    // time domain.
    const BandRecord& above = bands[m + 1];
    for (int k = 0; k <= std::min(above.riseEnd, half); ++k) {
        bandShape[m + 1][k] = 1.0f;
    }
    // Clipped bands keep, when re-band-limited, two octaves beyond a time-domain crossover:
    // its slopes are gentler than a hand-over in bins.
    for (int b = 1; b <= m + 1; ++b) {
        spectralFrom[b] = b == 1 ? 0 : bin(0.25 * crossoverHz[b - 1]);
        if (b <= m) {
            spectralTo[b] = bin(4.0 * crossoverHz[b]);
        }
    }
}

// ---- spectrum options ----

void MultibandDynamics::ApplyLowpass(SpectrumFrame* bins) {
    ApplyLowpassRamp(bins, fftSize, sampleRate, upperHz, rampStartHz, meanLeft, meanRight);
}

void MultibandDynamics::ApplyEmphasis(SpectrumFrame* bins) {
    const float constant = EmphasisFilter::EmphasisConstant(emphasisMode);
    if (constant != cachedEmphasisConstant || sampleRate != cachedEmphasisRate ||
        fftSize != cachedEmphasisSize || emphasisBoost != cachedEmphasisBoost) {
        cachedEmphasisConstant = constant;
        cachedEmphasisBoost = emphasisBoost;
        cachedEmphasisRate = sampleRate;
        cachedEmphasisSize = fftSize;
        BuildEmphasisTable(emphasisTable, fftSize, sampleRate, constant, emphasisBoost);
    }
    for (int k = 0; k <= halfSize; ++k) {
        StoreBin(bins[k], Mul(LoadBin(bins[k]), Broadcast(emphasisTable[k])));
    }
}

// ---- block ----

void MultibandDynamics::ProcessBlock() {
    if (RestartPending()) {
        // A stage switched back on must not replay the processed tails of before, nor the
        // low-passed frames and the low-pass states.
        std::memset(bandTail, 0, sizeof bandTail);
        std::memset(sumTail, 0, sizeof sumTail);
        for (int c = 0; c < timeDomainCrossovers; ++c) {
            std::memset(lowpassFrame[c], 0, sizeof(float) * 2 * static_cast<std::size_t>(fftSize));
            crossoverLowpass[c].Clear();
        }
    }
    if (bandsStale || sampleRate != bandRate) {
        RebuildBands();
    }
    const int count = BandCount();
    const bool targetsFollowEqualizer = equalizerOn && equalizeAfterCompression;
    for (int b = 1; b <= count; ++b) {
        float target = targetLevel[b] * bandFactorA[b] * bandFactorB[b];
        if (targetsFollowEqualizer) {
            target *= equalizerGain[b];
        }
        effectiveTarget[b] = target;
    }

    HighpassInput();
    RunCrossoverLowpasses();
    AnalyzeFrameFull(analysisTail, spectrum.get());
    if (sampleRate > 0.0f) {
        if (lowpassOn) {
            ApplyLowpass(spectrum.get());
        }
        if (emphasisOn) {
            ApplyEmphasis(spectrum.get());
        }
    } else {
        // Without a rate there are no bands, and the frame's DC must not slip through either.
        meanLeft = 0.0f;
        meanRight = 0.0f;
    }
    SplitBands();
    ControlLevels();
    AssembleBands();
    EmitOutput();
    UpdateMeters();
}

void MultibandDynamics::HighpassInput() {
    const bool running = lowBandHighpassOn && highpassHz > 0.0f && sampleRate > 0.0f;
    if (!running) {
        highpassRunning = false;
        return;
    }
    if (highpassHz != highpassDesignHz || sampleRate != highpassDesignRate) {
        inputHighpass.DesignButterworth(FilterKind::highpass, 4, highpassHz, sampleRate);
        highpassDesignHz = highpassHz;
        highpassDesignRate = sampleRate;
    }
    if (!highpassRunning || RestartPending()) {
        inputHighpass.Clear();
    }
    highpassRunning = true;
    // The block's new frames, in place: the analysis and its overlap store see them filtered.
    inputHighpass.Process(inputBlock, hopFloats / 2);
}

void MultibandDynamics::RunCrossoverLowpasses() {
    const int n = fftSize;
    const int ov = overlap;
    for (int c = 1; c <= timeDomainCrossovers; ++c) {
        float* frame = lowpassFrame[c - 1];
        // The frame's first ov frames are the previous block's last ov; the new block's
        // frames follow, filtered continuously.
        std::memmove(frame, frame + 2 * (n - ov), sizeof(float) * 2 * static_cast<std::size_t>(ov));
        crossoverLowpass[c - 1].Process(inputBlock, frame + 2 * ov, n - ov);
    }
}

// The emphasis weighting that the transform gives per bin, taken at a time-domain band's
// nominal frequency (1 without emphasis).
float MultibandDynamics::EmphasisWeight(int band) const {
    if (!emphasisOn) {
        return 1.0f;
    }
    return static_cast<float>(EmphasisMagnitude(
        bandCentreHz[band], EmphasisFilter::EmphasisConstant(emphasisMode), emphasisBoost));
}

void MultibandDynamics::ComposeTimeDomainBand(int band) {
    // Band b = (low-pass of crossover b) - (low-pass of crossover b - 1), each read ahead by
    // its delay, so the low-passes' pass bands line up with each other and the input.
    const int floats = 2 * (fftSize - overlap);
    const float weight = (equalizerOn ? equalizerGain[band] : 1.0f) * EmphasisWeight(band);
    const float* upper = lowpassFrame[band - 1] + 2 * crossoverLead[band - 1];
    float* out = bandTime[band];
    if (band == 1) {
        for (int i = 0; i < floats; ++i) {
            out[i] = weight * upper[i];
        }
        return;
    }
    const float* lower = lowpassFrame[band - 2] + 2 * crossoverLead[band - 2];
    for (int i = 0; i < floats; ++i) {
        out[i] = weight * (upper[i] - lower[i]);
    }
}

void MultibandDynamics::RemoveTimeDomainShare(int band) {
    // The band above the time-domain crossovers came from the transform flat down to 0 Hz,
    // equalized with its own gain: what the bands below took (their share of the emphasis
    // weighting included) goes out of it, so that all bands still add up to the input.
    const int floats = 2 * (fftSize - overlap);
    const float equalizer = equalizerOn ? equalizerGain[band] : 1.0f;
    float* out = bandTime[band];
    // sum over b of E(b) (L(b) - L(b - 1)) = sum over c of (E(c) - E(c + 1)) L(c), E(band) = 0
    for (int c = 1; c < band; ++c) {
        const float next = c + 1 < band ? EmphasisWeight(c + 1) : 0.0f;
        const float weight = equalizer * (EmphasisWeight(c) - next);
        if (weight == 0.0f) {
            continue;
        }
        const float* lowpass = lowpassFrame[c - 1] + 2 * crossoverLead[c - 1];
        for (int i = 0; i < floats; ++i) {
            out[i] -= weight * lowpass[i];
        }
    }
}

void MultibandDynamics::SplitBands() {
    const int count = BandCount();
    const int half = halfSize;
    const int timeDomain = timeDomainCrossovers;
    const SpectrumFrame* source = spectrum.get();
    SpectrumFrame* band = bandSpectrum.get();
    for (int b = 1; b <= count; ++b) {
        clipCount[b] = 0;
        if (b <= timeDomain) {
            ComposeTimeDomainBand(b);
            continue;
        }
        const BandRecord& record = bands[b];
        const int first = b == timeDomain + 1 ? 0 : std::min(record.riseStart, half);
        const int last = std::min(record.fallEnd, half);
        const float equalizer = equalizerOn ? equalizerGain[b] : 1.0f;
        const float* shape = bandShape[b];
        std::memset(static_cast<void*>(band), 0,
                    sizeof(SpectrumFrame) * static_cast<std::size_t>(first));
        for (int k = first; k <= last; ++k) {
            StoreBin(band[k], Mul(LoadBin(source[k]), Broadcast(shape[k] * equalizer)));
        }
        if (last < half) {
            std::memset(static_cast<void*>(band + last + 1), 0,
                        sizeof(SpectrumFrame) * static_cast<std::size_t>(half - last));
        }
        // The lowest band from the transform is synthesised first and takes the frame's DC
        // back.
        SynthesizeFrameFull(band, bandOverlap[b], false, bandTime[b]);
        if (b == timeDomain + 1 && timeDomain > 0) {
            RemoveTimeDomainShare(b);
        }
    }
}

void MultibandDynamics::ControlLevels() {
    const int count = BandCount();
    const int vectors = (2 * count + 3) / 4;
    const int frames = fftSize - overlap;
    const bool neighbourDetector = bandLayout == 11;

    float targetSum = 0.0f;
    for (int b = 1; b <= count; ++b) {
        targetSum += effectiveTarget[b];
    }
    const float sumLimit = std::max(0.0f, sumLimitValue * targetSum);

    // Lane constants and state. Padding lanes (beyond the layout's bands) hold a silent band
    // with harmless values, so the vectors need no masks.
    LaneConstants k;
    LaneState st;
    for (int l = 0; l < kLanes; ++l) {
        k.target[l] = 1.0f;
        k.floor[l] = 0.0f;
        k.down[l] = 0.0f;
        k.keep[l] = 1.0f;
        k.up[l] = 0.0f;
        k.upKeep[l] = 1.0f;
        k.rampStep[l] = 0.0f;
        k.ceiling[l] = 1.0f;
        k.clip[l] = std::numeric_limits<float>::infinity();
        k.weight[l] = 0.0f;
        st.gain[l] = st.ramp[l] = st.boostGain[l] = st.boostRamp[l] = st.sumPeak[l] = 1.0f;
        st.slow[l] = st.medium[l] = st.fast[l] = st.clipped[l] = 0.0f;
        st.clipCount[l] = 0;
    }
    for (int b = 1; b <= count; ++b) {
        // Negative targets or ceilings would turn the level rule upside down.
        const float target = std::max(0.0f, effectiveTarget[b]);
        const bool clips = clippingOn && clipRatio[b] < 20.0f;
        for (int c = 0; c < 2; ++c) {
            const int l = 2 * (b - 1) + c;
            k.target[l] = target;
            k.floor[l] = aboveTop * target;
            k.down[l] = downSpeed[b];
            k.keep[l] = 1.0f - downSpeed[b];
            k.up[l] = upSpeed[b];
            k.upKeep[l] = 1.0f - upSpeed[b];
            k.rampStep[l] = 4.0f * upSpeed[b];
            k.ceiling[l] = std::max(0.0f, maxGain[b]);
            k.clip[l] = clips ? std::max(0.0f, target * clipRatio[b])
                              : std::numeric_limits<float>::infinity();
            k.weight[l] = neighbourDetector ? kNeighbourWeights[b] : 0.0f;
            st.gain[l] = gain[b][c];
            st.ramp[l] = recovery[b][c];
            st.boostGain[l] = boostGain[b][c];
            st.boostRamp[l] = boostRecovery[b][c];
            st.sumPeak[l] = sumPeak[b];
            st.slow[l] = slowEnvelope[b][c];
            st.medium[l] = mediumEnvelope[b][c];
            st.fast[l] = fastEnvelope[b][c];
        }
    }

    for (int v = 0; v < kLanes / 4; ++v) {
        st.meterSum[v] = st.meterDifference[v] = st.meterBoosted[v] = Zero();
    }

    FrameJob job;
    job.count = count;
    job.frames = frames;
    job.boostOn = boostOn;
    job.levelControlOff = levelControlOff;
    job.limiting = sumLimitValue < 0.991f;
    job.sumLimit = sumLimit;
    job.boostStrength = boostStrength;
    job.boostMaxAmplification = boostMaxAmplification;
    job.boostMultiplier = boostMultiplier;
    job.boostNeverReduce = boostNeverReduce;
    for (int v = 0; v < vectors; ++v) {
        const int low = 2 * v + 1;
        job.timeLow[v] = bandTime[low];
        job.outputLow[v] = bandOutput[low];
        // A padding half reads the silent slot 0 and writes where nothing is read.
        job.timeHigh[v] = low + 1 <= count ? bandTime[low + 1] : bandTime[0];
        job.outputHigh[v] = low + 1 <= count ? bandOutput[low + 1] : bandOutput[0];
    }
    if (count % 2 != 0) {
        std::memset(bandTime[0], 0, sizeof(float) * 2 * static_cast<std::size_t>(frames));
    }

    switch (count) {
    case 1:
        RunFrames<1, false, false, false, false>(k, st, job);
        break;
    case 2:
        if (bandLayout == 3) {
            RunFrames<1, true, false, false, true>(k, st, job);
        } else {
            RunFrames<1, false, false, false, true>(k, st, job);
        }
        break;
    case 3:
        RunFrames<2, false, false, false, false>(k, st, job);
        break;
    case 4:
        RunFrames<2, false, false, false, true>(k, st, job);
        break;
    case 5:
        RunFrames<3, false, false, false, false>(k, st, job);
        break;
    case 6:
        RunFrames<3, false, false, false, true>(k, st, job);
        break;
    case 7:
        RunFrames<4, false, false, false, false>(k, st, job);
        break;
    case 8:
        RunFrames<4, false, false, false, true>(k, st, job);
        break;
    case 9:
        RunFrames<5, false, false, true, false>(k, st, job);
        break;
    default:
        RunFrames<5, false, true, true, true>(k, st, job);
        break;
    }

    alignas(16) float sums[3][kLanes];
    for (int v = 0; v < kLanes / 4; ++v) {
        Store(sums[0] + 4 * v, st.meterSum[v]);
        Store(sums[1] + 4 * v, st.meterDifference[v]);
        Store(sums[2] + 4 * v, st.meterBoosted[v]);
    }
    double blockSum = 0.0, blockDifference = 0.0, blockBoosted = 0.0;
    for (int b = 1; b <= count; ++b) {
        const int band = 2 * (b - 1); // one lane per band: both carry the same values
        blockSum += sums[0][band];
        blockDifference += sums[1][band];
        blockBoosted += sums[2][band];
        clipCount[b] = st.clipCount[band] + st.clipCount[band + 1];
        sumPeak[b] = st.sumPeak[band];
        for (int c = 0; c < 2; ++c) {
            const int l = band + c;
            gain[b][c] = st.gain[l];
            recovery[b][c] = st.ramp[l];
            boostGain[b][c] = st.boostGain[l];
            boostRecovery[b][c] = st.boostRamp[l];
            slowEnvelope[b][c] = st.slow[l];
            mediumEnvelope[b][c] = st.medium[l];
            fastEnvelope[b][c] = st.fast[l];
            if (st.clipped[l] > k.clip[l]) {
                const float share = 1.0f - k.clip[l] / st.clipped[l];
                clipPeakA[b][c] = std::max(clipPeakA[b][c], share);
                clipPeakB[b][c] = std::max(clipPeakB[b][c], share);
            }
        }
        RestartBandIfBroken(b);
    }
    if (boostOn) {
        const std::int64_t counted = static_cast<std::int64_t>(frames) * count;
        for (int c = 0; c < 2; ++c) {
            boostSumLevel[c] += blockSum;
            boostDifferenceLevel[c] += blockDifference;
            boostBoostedLevel[c] += blockBoosted;
            boostSampleCount[c] += counted;
        }
    }
}

void MultibandDynamics::RestartBandIfBroken(int b) {
    // One non-finite value in these feedback states would stay for good and silence the band
    // (or fill the chain with NaN): such a band starts over from its starting state.
    float check = sumPeak[b];
    for (int c = 0; c < 2; ++c) {
        check += gain[b][c] + recovery[b][c] + boostGain[b][c] + boostRecovery[b][c] +
                 slowEnvelope[b][c] + mediumEnvelope[b][c] + fastEnvelope[b][c];
    }
    if (std::isfinite(check)) {
        return; // a sum of finite states can overflow only from values far beyond any level
    }
    const float ceiling = std::isfinite(maxGain[b]) ? maxGain[b] : 1.0f;
    sumPeak[b] = 1.0f;
    for (int c = 0; c < 2; ++c) {
        gain[b][c] = ceiling;
        boostGain[b][c] = ceiling;
        recovery[b][c] = 1.0f;
        boostRecovery[b][c] = 1.0f;
        slowEnvelope[b][c] = 0.0f;
        mediumEnvelope[b][c] = 0.0f;
        fastEnvelope[b][c] = 0.0f;
    }
}

void MultibandDynamics::AssembleBands() {
    const int n = fftSize;
    const int ov = overlap;
    const int body = n - 2 * ov;
    const int half = halfSize;
    const int count = BandCount();
    std::memset(sumFrame, 0, sizeof(float) * 2 * static_cast<std::size_t>(n));
    bool anySpectral = false;
    SpectrumFrame* scratch = bandSpectrum.get();
    SpectrumFrame* collected = accumulation.get();

    for (int b = 1; b <= count; ++b) {
        const float* out = bandOutput[b];
        float* previous = bandTail[b];
        const float* lastFrames = out + 2 * body; // the block's last ov processed frames
        if (!postprocessingOn && clipCount[b] == 0) {
            // Unclipped: the band is still band-limited, add it as it is.
            for (int i = 0; i < ov; ++i) {
                const float w = window[i];
                sumFrame[2 * i] += previous[2 * i] * w;
                sumFrame[2 * i + 1] += previous[2 * i + 1] * w;
            }
            float* middle = sumFrame + 2 * ov;
            for (int i = 0; i < 2 * body; ++i) {
                middle[i] += out[i];
            }
            float* falling = sumFrame + 2 * (n - ov);
            for (int i = 0; i < ov; ++i) {
                const float w = 1.0f - window[i];
                falling[2 * i] += lastFrames[2 * i] * w;
                falling[2 * i + 1] += lastFrames[2 * i + 1] * w;
            }
        } else {
            // Clipped (or forced): the windowed frame is transformed and only the band's own
            // bins, with a margin, are kept, so the clipping products stay in the band.
            if (!anySpectral) {
                std::memset(static_cast<void*>(collected), 0,
                            sizeof(SpectrumFrame) * static_cast<std::size_t>(half + 1));
                anySpectral = true;
            }
            for (int i = 0; i < ov; ++i) {
                const float w = window[i];
                scratch[i] = {previous[2 * i] * w, 0.0f, previous[2 * i + 1] * w, 0.0f};
                const float fall = 1.0f - w;
                scratch[n - ov + i] = {lastFrames[2 * i] * fall, 0.0f, lastFrames[2 * i + 1] * fall,
                                       0.0f};
            }
            for (int i = 0; i < body; ++i) {
                scratch[ov + i] = {out[2 * i], 0.0f, out[2 * i + 1], 0.0f};
            }
            RealFft(scratch, fftSizeLog2);
            int spread = 3;
            if (b > 2) {
                const double used = std::clamp(clipCount[b] + static_cast<double>(downSpeed[b]) *
                                                                  upSpeed[b] * 20000000.0,
                                               -1e6, 1e6);
                const int widest = std::min(16, std::max(3, n / 128));
                spread = std::max(0, widest - static_cast<int>(used));
            }
            const int from = std::max(0, spectralFrom[b] - spread / 2);
            const int to = std::min(half, spectralTo[b] + spread);
            for (int bin = from; bin <= to; ++bin) {
                StoreBin(collected[bin], Add(LoadBin(collected[bin]), LoadBin(scratch[bin])));
            }
        }
        std::memcpy(previous, lastFrames, sizeof(float) * 2 * static_cast<std::size_t>(ov));
    }

    if (!anySpectral) {
        return;
    }
    // The collected bins came from real frames, so bins 0 and N/2 are real; fold any rounding
    // residue of their imaginary parts in, as the full inverse would.
    for (const int bin : {0, half}) {
        SpectrumFrame& frame = collected[bin];
        frame.leftReal += frame.leftImag;
        frame.rightReal += frame.rightImag;
    }
    InverseRealFft(collected, fftSizeLog2, 1.0f / static_cast<float>(n));
    const int fadeLength = static_cast<int>(0.085f * static_cast<float>(ov));
    for (int i = 0; i < n; ++i) {
        const SpectrumFrame& frame = collected[i];
        float scale = 1.0f;
        if (i < fadeLength) {
            scale = static_cast<float>(i + 1) / static_cast<float>(fadeLength);
        } else if (i >= n - fadeLength) {
            scale = static_cast<float>(n - i) / static_cast<float>(fadeLength);
        }
        sumFrame[2 * i] += frame.leftReal * scale;
        sumFrame[2 * i + 1] += frame.rightReal * scale;
    }
}

void MultibandDynamics::EmitOutput() {
    const int n = fftSize;
    const int ov = overlap;
    for (int i = 0; i < 2 * ov; ++i) {
        sumFrame[i] += sumTail[i];
    }
    // Exactly hopFloats floats into the ring.
    const float* source = sumFrame;
    int remaining = hopFloats;
    while (remaining > 0) {
        const int span = std::min(remaining, ringLength - ringWrite);
        std::memcpy(outputRing + ringWrite, source, sizeof(float) * static_cast<std::size_t>(span));
        source += span;
        remaining -= span;
        ringWrite += span;
        if (ringWrite >= ringLength) {
            ringWrite = 0;
        }
    }
    std::memcpy(sumTail, sumFrame + 2 * (n - ov), sizeof(float) * 2 * static_cast<std::size_t>(ov));
}

void MultibandDynamics::UpdateMeters() {
    for (int b = 1; b <= BandCount(); ++b) {
        ++meterBlocks[b];
        for (int c = 0; c < 2; ++c) {
            meterGain[b][c] += std::min(1.0f, (gain[b][c] + 0.01f) / (maxGain[b] + 0.01f));
        }
    }
}

} // namespace quorvane
