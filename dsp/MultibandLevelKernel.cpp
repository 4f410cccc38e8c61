// The vector kernel of the multiband level control: two bands (four lanes) to a vector.

#include "dsp/MultibandLevelControl.h"

#include "dsp/VectorOps.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace quorvane::multiband_detail {

void LimitBandSum(const FrameJob& job, float* y) {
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
}

namespace {

using namespace simd;

// ---- level control, vectorised ----

#define QUORVANE_STEP [[gnu::always_inline]] inline

// Followers that decayed into the denormal range are flushed: a long silence must not make
// the level control slow.
QUORVANE_STEP Float4 FlushTiny(Float4 v) {
    return And(v, GreaterThan(Abs(v), Broadcast(1e-30f)));
}

// Lanes 2, 3 of `a` and 0, 1 of `b`: the bands one up from `a`'s.
QUORVANE_STEP Float4 NextBands(Float4 a, Float4 b) {
    return Shuffle<2, 3, 0, 1>(a, b);
}

// The level control of every frame of a block for a layout of `Bands` bands and its level
// rule, V vectors of two bands each. The block's constants and state are held in the
// object for the whole block: nothing the frames write to the band rows can alias them, so
// they stay in registers where they fit.
template <int Bands, Detector detector, bool coupled, bool leaning> class LevelKernel {
public:
    static constexpr int V = (2 * Bands + 3) / 4;
    static constexpr bool topFull = Bands % 2 == 0; // the last vector carries two bands
    // The neighbourhood detector reads the band above the last from its own vector.
    static_assert(detector != Detector::neighbourhood || topFull);

    QUORVANE_STEP LevelKernel(const LaneConstants& k, const LaneState& st, const FrameJob& job)
        : job_(job), time_(job.time), output_(job.output), frames_(job.frames),
          boostOn_(job.boostOn), levelControlOff_(job.levelControlOff), limiting_(job.limiting) {
        for (int v = 0; v < V; ++v) {
            const int lane = 4 * v;
            c_.target[v] = Load(k.target + lane);
            c_.floor[v] = Load(k.floor + lane);
            c_.down[v] = Load(k.down + lane);
            c_.keep[v] = Load(k.keep + lane);
            c_.up[v] = Load(k.up + lane);
            c_.upKeep[v] = Load(k.upKeep + lane);
            c_.rampStep[v] = Load(k.rampStep + lane);
            c_.ceiling[v] = Load(k.ceiling + lane);
            c_.clip[v] = Load(k.clip + lane);
            for (int l = lane; l < lane + 4; ++l) {
                clipping_ = clipping_ || k.clip[l] < std::numeric_limits<float>::infinity();
            }
            c_.weight[v] = Load(k.weight + lane);
            s_.gain[v] = Load(st.gain + lane);
            s_.ramp[v] = Load(st.ramp + lane);
            s_.boostGain[v] = Load(st.boostGain + lane);
            s_.boostRamp[v] = Load(st.boostRamp + lane);
            s_.sumPeak[v] = Load(st.sumPeak + lane);
            s_.slow[v] = Load(st.slow + lane);
            s_.medium[v] = Load(st.medium + lane);
            s_.fast[v] = Load(st.fast + lane);
            s_.clipped[v] = Load(st.clipped + lane);
            s_.clipCount[v] = LoadInt4(st.clipCount + lane);
            s_.meterSum[v] = Load(st.meterSum + lane);
            s_.meterDifference[v] = Load(st.meterDifference + lane);
            s_.meterBoosted[v] = Load(st.meterBoosted + lane);
        }
    }

    QUORVANE_STEP void Run(LaneState& st) {
        if (boostOn_) {
            PrepareBoost();
        }
        for (int f = 0; f < frames_; ++f) {
            Frame(2 * f);
        }
        for (int v = 0; v < V; ++v) {
            const int lane = 4 * v;
            Store(st.gain + lane, s_.gain[v]);
            Store(st.ramp + lane, s_.ramp[v]);
            Store(st.boostGain + lane, s_.boostGain[v]);
            Store(st.boostRamp + lane, s_.boostRamp[v]);
            Store(st.sumPeak + lane, s_.sumPeak[v]);
            Store(st.slow + lane, s_.slow[v]);
            Store(st.medium + lane, s_.medium[v]);
            Store(st.fast + lane, s_.fast[v]);
            Store(st.clipped + lane, s_.clipped[v]);
            StoreInt4(st.clipCount + lane, s_.clipCount[v]);
            Store(st.meterSum + lane, s_.meterSum[v]);
            Store(st.meterDifference + lane, s_.meterDifference[v]);
            Store(st.meterBoosted + lane, s_.meterBoosted[v]);
        }
    }

private:
    struct Constants {
        Float4 target[V], floor[V], down[V], keep[V], up[V], upKeep[V], rampStep[V];
        Float4 ceiling[V], clip[V], weight[V];
    };
    struct State {
        Float4 gain[V], ramp[V], boostGain[V], boostRamp[V], sumPeak[V];
        Float4 slow[V], medium[V], fast[V], clipped[V];
        Int4 clipCount[V];
        Float4 meterSum[V], meterDifference[V], meterBoosted[V];
    };
    struct Boost {
        Float4 scale{}, amplificationLimit{}, multiplier{}, neverReduce{}; // set when boosting
    };
    // The kernel's fixed numbers, held as vectors so every frame reads them as operands.
    struct Numbers {
        Float4 one = Broadcast(1.0f);
        Float4 half = Broadcast(0.5f);
        Float4 third = Broadcast(1.0f / 3.0f);
        Float4 tiny = Broadcast(1e-30f);
        Float4 signBit = Broadcast(-0.0f);
        Float4 missing = Broadcast(kMissingNeighbour);
        Float4 slowIn = Broadcast(kSlowIn), slowKeep = Broadcast(kSlowKeep);
        Float4 mediumIn = Broadcast(kMediumIn), mediumKeep = Broadcast(kMediumKeep);
        Float4 fastIn = Broadcast(kFastIn), fastKeep = Broadcast(kFastKeep);
    };

    // One frame at float offset `at` of the band rows.
    QUORVANE_STEP void Frame(int at) {
        Float4 sample[V]; // band samples, boosted when the boost is on
        Float4 unboosted[V];
        LoadSamples(at, sample);
        if (coupled) {
            CoupleLowestBands();
        }
        for (int v = 0; v < V; ++v) {
            unboosted[v] = sample[v];
        }
        if (boostOn_) {
            BoostDifferences(sample);
        }
        Float4 out[V];
        if (levelControlOff_) {
            for (int v = 0; v < V; ++v) {
                out[v] = sample[v];
            }
        } else {
            Float4 before[V];
            Float4 after[V];
            UpdateGains(sample, unboosted, before, after);
            ApplyGainsAndClip(sample, before, after, out);
        }
        if (limiting_) {
            alignas(16) float y[4 * V];
            for (int v = 0; v < V; ++v) {
                Store(y + 4 * v, out[v]);
            }
            LimitBandSum(job_, y);
            for (int v = 0; v < V; ++v) {
                out[v] = Load(y + 4 * v);
            }
        }
        StoreSamples(at, out);
    }

    QUORVANE_STEP void LoadSamples(int at, Float4* sample) const {
        for (int v = 0; v < V; ++v) {
            const float* row = time_ + at + 2 * v * kRow;
            sample[v] = LoadHighPair(LoadLowPair(Zero(), row), row + kRow);
        }
    }

    QUORVANE_STEP void StoreSamples(int at, const Float4* out) const {
        for (int v = 0; v < V; ++v) {
            float* row = output_ + at + 2 * v * kRow;
            StoreLowPair(row, out[v]);
            StoreHighPair(row + kRow, out[v]);
        }
    }

    // The two lowest bands may not drift far apart: band 1 follows band 2 down, then band 2
    // stays within twice band 1.
    QUORVANE_STEP void CoupleLowestBands() {
        const Float4 g = s_.gain[0];
        const Float4 second = HighHalves(g, g);
        const Float4 first = Min(g, Mul(Broadcast(1.75f), second));
        const Float4 secondLimited = Min(second, Add(first, first));
        s_.gain[0] = LowHalves(first, secondLimited);
    }

    // One step of the gain rule on four lanes. `perGain` is the detected level per unit of
    // gain (the level is perGain * gain), so the gain that would just meet the target,
    // target / perGain, does not depend on the current gain and stays off the gain's
    // dependency chain. A lane whose level exceeds the target moves `down` of the way to
    // that gain and restarts its recovery ramp; then every lane recovers towards its ceiling
    // at up * ramp.
    QUORVANE_STEP Float4 StepGain(Float4 perGain, Float4 gain, int v, Float4& ramp) const {
        const Float4 one = n_.one;
        const Float4 target = c_.target[v];
        const Float4 required = Div(target, Max(perGain, n_.tiny));
        const Float4 loud = GreaterThan(Mul(perGain, gain), target);
        const Float4 reduced = Add(Mul(c_.keep[v], gain), Mul(c_.down[v], required));
        gain = Select(loud, reduced, gain);
        ramp = Min(one, Add(AndNot(loud, ramp), c_.rampStep[v]));
        const Float4 u = Mul(c_.up[v], ramp);
        return Add(Mul(c_.ceiling[v], u), Mul(Sub(one, u), gain));
    }

    QUORVANE_STEP void PrepareBoost() {
        boost_.scale = Broadcast(32768.0f * std::max(job_.boostStrength, 0.001f));
        boost_.amplificationLimit =
            Broadcast(job_.boostMaxAmplification >= 0.0f ? job_.boostMaxAmplification
                                                         : std::numeric_limits<float>::infinity());
        boost_.multiplier = Broadcast(job_.boostMultiplier);
        boost_.neverReduce = MaskIf(job_.boostNeverReduce);
    }

    // Per band, the sum and the difference get a gain each from the level rule, detected
    // relative to the band's decaying sum peak; their ratio scales the difference. The even
    // lane of a band carries its sum, the odd lane its difference.
    QUORVANE_STEP void BoostDifferences(Float4* sample) {
        const Float4 one = n_.one;
        const Float4 half = n_.half;
        const Float4 sumLanes = LaneMask<1, 0, 1, 0>();
        for (int v = 0; v < V; ++v) {
            const Float4 pair = sample[v];          // L, R
            const Float4 partner = SwapPairs(pair); // R, L
            const Float4 level = Mul(Add(Abs(pair), Abs(partner)), half);
            const Float4 mid = Mul(Add(pair, partner), half);
            const Float4 side = Mul(Sub(pair, partner), half); // d, -d
            const Float4 sideLevel = Abs(side);
            const Float4 peak =
                Max(Max(level, Broadcast(1e-07f)), Mul(c_.upKeep[v], s_.sumPeak[v]));
            s_.sumPeak[v] = peak;
            const Float4 scale = Div(boost_.scale, peak);
            const Float4 detected =
                Add(Abs(Mul(Select(sumLanes, level, sideLevel), scale)), c_.target[v]);
            const Float4 fresh = StepGain(detected, s_.boostGain[v], v, s_.boostRamp[v]);
            s_.boostGain[v] = fresh;
            // difference gain / sum gain, in both lanes of the band
            const Float4 swapped = SwapPairs(fresh);
            const Float4 ratios = Div(swapped, Max(fresh, n_.tiny));
            Float4 ratio = Shuffle<0, 0, 2, 2>(ratios, ratios);
            ratio = Mul(Min(ratio, boost_.amplificationLimit), boost_.multiplier);
            // Never reduce: a factor that would shrink the difference becomes 1.
            ratio = Select(And(boost_.neverReduce, LessThan(Abs(ratio), one)), one, ratio);
            const Float4 boosted = Mul(ratio, side);
            sample[v] = Add(mid, boosted);
            s_.meterSum[v] = Add(s_.meterSum[v], level);
            s_.meterDifference[v] = Add(s_.meterDifference[v], sideLevel);
            s_.meterBoosted[v] = Add(s_.meterBoosted[v], Abs(boosted));
        }
    }

    // The detected level per unit of gain of vector v.
    QUORVANE_STEP Float4 DetectLevel(const Float4* sample, const Float4* unboosted, int v) {
        const Float4 x = sample[v];
        Float4 detected = Abs(x);
        if (detector == Detector::neighbourhood) {
            // Band b - 1 as it leaves this frame's boost, band b + 1 as it entered it; the
            // outer bands lack a neighbour and take a share of themselves.
            const Float4 missing = n_.missing;
            const Float4 lower =
                v == 0 ? LowHalves(Mul(x, missing), x) : NextBands(sample[v - 1], x);
            const Float4 upper = v == V - 1 ? Shuffle<2, 3, 2, 3>(unboosted[v], Mul(x, missing))
                                            : NextBands(unboosted[v], unboosted[v + 1]);
            const Float4 neighbourhood = Mul(Add(Add(x, lower), upper), c_.weight[v]);
            detected = Max(detected, Abs(neighbourhood));
        }
        const Float4 floorLevel = c_.floor[v];
        Float4 perGain = Add(detected, floorLevel);
        if (detector == Detector::envelopes) {
            const Float4 slow =
                FlushTiny(Add(Mul(n_.slowIn, detected), Mul(n_.slowKeep, s_.slow[v])));
            const Float4 medium =
                FlushTiny(Add(Mul(n_.mediumIn, detected), Mul(n_.mediumKeep, s_.medium[v])));
            const Float4 fastOwn =
                FlushTiny(Add(Mul(n_.fastIn, detected), Mul(n_.fastKeep, s_.fast[v])));
            // Band 1 has no fast follower of its own: twice the medium one.
            const Float4 fast = Select(LaneMask<1, 1, 0, 0>(), Add(medium, medium), fastOwn);
            s_.slow[v] = slow;
            s_.medium[v] = medium;
            s_.fast[v] = fast;
            const Float4 envelope = Min(Min(slow, medium), Mul(Broadcast(0.875f), fast));
            // level = max(0.8 * level, (envelope + floor) * gain), per unit of gain
            perGain = Max(Mul(Broadcast(0.8f), perGain), Add(envelope, floorLevel));
        }
        return perGain;
    }

    QUORVANE_STEP void UpdateGains(const Float4* sample, const Float4* unboosted, Float4* before,
                                   Float4* after) {
        for (int v = 0; v < V; ++v) {
            const Float4 perGain = DetectLevel(sample, unboosted, v);
            before[v] = s_.gain[v];
            after[v] = StepGain(perGain, before[v], v, s_.ramp[v]);
            s_.gain[v] = after[v];
        }
    }

    // The output gain is smoothed across the bands: never above the mean of the band and its
    // neighbours, the lower one already updated for this frame, the upper one not yet; a
    // missing neighbour counts as the band itself. Then each band is clipped at its clip
    // level, with the sign of the value.
    QUORVANE_STEP void ApplyGainsAndClip(const Float4* sample, const Float4* before,
                                         const Float4* after, Float4* out) {
        const Float4 third = n_.third;
        for (int v = 0; v < V; ++v) {
            const Float4 own = after[v];
            const Float4 lower = v == 0 ? LowHalves(own, own) : NextBands(after[v - 1], own);
            Float4 upper;
            if (v < V - 1) {
                upper = NextBands(before[v], before[v + 1]);
            } else if (topFull) {
                upper = Shuffle<2, 3, 2, 3>(before[v], own);
            } else {
                upper = LowHalves(own, own);
            }
            Float4 h = Min(own, Mul(Add(Add(lower, own), upper), third));
            if (leaning) {
                // Band 2 leans half-way towards band 1's gain when that is lower.
                const Float4 first = LowHalves(own, own);
                const Float4 leaned = Mul(Add(h, Min(h, first)), n_.half);
                h = Select(LaneMask<0, 0, 1, 1>(), leaned, h);
            }
            const Float4 value = Mul(sample[v], h);
            if (!clipping_) {
                out[v] = value;
                continue;
            }
            // |y| limited to the clip level (a NaN passes as it is), with the sign of the
            // value. The clipped share 1 - level / |y| grows with |y|, so the block's
            // largest |y|, where it lies above the clip level, gives its maximum.
            const Float4 clipLevel = c_.clip[v];
            const Float4 magnitude = Abs(value);
            const Float4 over = GreaterThan(magnitude, clipLevel);
            out[v] = Or(And(value, n_.signBit), Min(clipLevel, magnitude));
            s_.clipped[v] = Max(magnitude, s_.clipped[v]);
            s_.clipCount[v] = Sub(s_.clipCount[v], AsInt4(over));
        }
    }

    const FrameJob& job_;
    const float* time_;
    float* output_;
    int frames_;
    bool boostOn_;
    bool levelControlOff_;
    bool limiting_;
    bool clipping_ = false; // some band clips in this block
    Numbers n_;
    Constants c_;
    State s_;
    Boost boost_;
};

#undef QUORVANE_STEP

template <int Bands, Detector detector, bool coupled, bool leaning>
void RunFrames(const LaneConstants& k, LaneState& st, const FrameJob& job) {
    LevelKernel<Bands, detector, coupled, leaning> kernel(k, st, job);
    kernel.Run(st);
}

using LevelKernelFunction = void (*)(const LaneConstants&, LaneState&, const FrameJob&);

// Each layout's kernel, specialised on its band count and level rule so that the per-frame
// loops unroll.
template <int layout>
constexpr LevelKernelFunction kKernelOf =
    &RunFrames<layout - 1, kLayouts[layout].detector, kLayouts[layout].coupledLowBands,
               kLayouts[layout].secondLeans>;

template <std::size_t... layouts> constexpr auto KernelTable(std::index_sequence<layouts...>) {
    return std::array<LevelKernelFunction, sizeof...(layouts) + 2>{
        nullptr, nullptr, kKernelOf<static_cast<int>(layouts) + 2>...};
}
constexpr auto kKernels = KernelTable(std::make_index_sequence<kMaxBands>());

} // namespace

void RunLevelKernel(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job) {
    kKernels[static_cast<std::size_t>(layout)](k, st, job);
}

} // namespace quorvane::multiband_detail
