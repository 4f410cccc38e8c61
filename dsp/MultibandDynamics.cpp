#include "dsp/MultibandDynamics.h"

#include "dsp/SpectralShaping.h"

#include "dsp/EmphasisFilter.h"
#include "dsp/RealFft.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace quorvane {
namespace {

using namespace simd;

constexpr int kMaxBands = MultibandDynamics::kMaxBands;

// ---- layouts ----

// How a layout detects the level its gain rule holds to the target.
enum class Detector {
    ownLevel,      // |x| of the band
    envelopes,     // the two-band layout: |x| and slow, medium and fast followers of it
    neighbourhood, // the ten-band layout: |x| or a share of the three-band neighbourhood sum
};

// Everything that tells the band layouts apart. Per-band arrays start at band 1.
struct LayoutTable {
    // Level-control defaults.
    float upSpeed;   // gain recovery rate, per frame
    float downSpeed; // share of the way to the required gain, per frame
    // Targets: the spreads scaled so that the first scaledSpreads bands share kTargetBudget,
    // or fixedTarget in every band when that is above 0.
    float spreads[kMaxBands];
    int scaledSpreads;
    float fixedTarget;
    float clipRatios[kMaxBands]; // clip level / target; 20 or more: no clipping
    bool clippingOn;
    float aboveTop; // share of the target added to the detected level
    float finalLimiterClipping;
    // Band split: two bands handing over between splitLowHz and splitHighHz, or octave bands
    // flat around fc(b) that hand over from upperFactor * fc(b) to lowerFactor * fc(b + 1).
    bool twoBand;
    float splitLowHz;
    float splitHighHz;
    double lowerFactor;
    double upperFactor;
    double centreHz[kMaxBands]; // fc(b), the band's nominal frequency
    // Level rule.
    Detector detector;
    float neighbourWeights[kMaxBands]; // neighbourhood: share of the sum that counts as own
    bool coupledLowBands;              // bands 1 and 2 may not drift far apart
    bool secondLeans;                  // band 2 leans towards band 1's gain when that is lower
};

// Target spreads share 49152, one and a half times full scale.
constexpr float kTargetBudget = 49152.0f;

// B - 1 octave bands, the highest ending at 22050 Hz, sharing the target budget evenly.
constexpr LayoutTable OctaveLayout(int layout) {
    LayoutTable t{};
    t.upSpeed = 5e-05f;
    t.downSpeed = 0.03f;
    t.scaledSpreads = layout - 1;
    t.fixedTarget = 0.0f;
    t.clippingOn = true;
    t.aboveTop = 0.0f;
    t.finalLimiterClipping = 2.5f;
    t.twoBand = false;
    t.lowerFactor = 0.9;
    t.upperFactor = 1.1;
    for (int b = 1; b < layout; ++b) {
        t.spreads[b - 1] = 1.0f;
        t.clipRatios[b - 1] = 1.5f;
        t.centreHz[b - 1] = 22050.0 / static_cast<double>(1 << (layout - b - 1));
    }
    t.detector = Detector::ownLevel;
    t.coupledLowBands = false;
    t.secondLeans = false;
    return t;
}

// Layout 3, the pre compressor: two slow bands crossing over between 500 and 4410 Hz.
constexpr LayoutTable kTwoBands = {
    .upSpeed = 5e-06f,
    .downSpeed = 0.00025f,
    .spreads = {9.0f, 3.66666f},
    .scaledSpreads = 2,
    .fixedTarget = 0.0f,
    .clipRatios = {1.5f, 1.5f},
    .clippingOn = false,
    .aboveTop = 0.0f,
    .finalLimiterClipping = 2.5f,
    .twoBand = true,
    .splitLowHz = 500.0f,
    .splitHighHz = 4410.0f,
    .lowerFactor = 0.0,
    .upperFactor = 0.0,
    .centreHz = {1227.5, 4910.0}, // half and twice the crossover at 2455 Hz
    .detector = Detector::envelopes,
    .neighbourWeights = {},
    .coupledLowBands = false,
    .secondLeans = true,
};

// Layout 6: five octave bands with wide hand-overs.
constexpr LayoutTable kWideOctaves = [] {
    LayoutTable t = OctaveLayout(6);
    t.lowerFactor = 0.75;
    t.upperFactor = 1.25;
    return t;
}();

// Layout 8, the noise gate: seven fast octave bands held to a fixed low level.
constexpr LayoutTable kNoiseGate = [] {
    LayoutTable t = OctaveLayout(8);
    t.upSpeed = 0.00015f;
    t.downSpeed = 0.2f;
    t.fixedTarget = 32.768f;
    t.clipRatios[0] = 20.0f; // the lowest gate band never clips
    t.aboveTop = 1.0f;
    t.finalLimiterClipping = 1.0f;
    return t;
}();

// Layout 10: nine octave bands, the two lowest held together.
constexpr LayoutTable kNineOctaves = [] {
    LayoutTable t = OctaveLayout(10);
    t.coupledLowBands = true;
    return t;
}();

// Layout 11, the multiband compressor and the stereo boost: ten bands, octaves up to
// 5.5 kHz and then 10 and 15 kHz; bands 9 and 10 sit on top of the target budget.
constexpr LayoutTable kTenBands = [] {
    LayoutTable t = OctaveLayout(11);
    t.downSpeed = 0.0004f;
    constexpr float spreads[kMaxBands] = {5.5f,  6.4f, 6.9f, 7.1f, 7.0f,
                                          6.45f, 5.8f, 5.1f, 3.8f, 1.6f};
    constexpr float clipRatios[kMaxBands] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f,
                                             2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    // A missing neighbour of the outer bands is taken as kMissingNeighbour of the band.
    constexpr float weights[kMaxBands] = {0.2185792f, 0.2185792f, 0.2185792f, 0.2185792f,
                                          0.2384501f, 0.2583209f, 0.2781917f, 0.3179334f,
                                          0.3576751f, 0.3974168f};
    for (int i = 0; i < kMaxBands; ++i) {
        t.spreads[i] = spreads[i];
        t.clipRatios[i] = clipRatios[i];
        t.neighbourWeights[i] = weights[i];
    }
    t.scaledSpreads = 8;
    t.centreHz[8] = 10000.0;
    t.centreHz[9] = 15000.0;
    t.detector = Detector::neighbourhood;
    t.coupledLowBands = true;
    return t;
}();

// Indexed by the layout count B, 2 .. 11.
constexpr LayoutTable kLayouts[MultibandDynamics::kBandSlots + 1] = {
    {},
    {},
    OctaveLayout(2),
    kTwoBands,
    OctaveLayout(4),
    OctaveLayout(5),
    kWideOctaves,
    OctaveLayout(7),
    kNoiseGate,
    OctaveLayout(9),
    kNineOctaves,
    kTenBands,
};

constexpr float kMissingNeighbour = 2.2875f / 3.0f;

// The two-band layout's level followers of |x|: slow, medium and fast one-pole averages.
constexpr float kSlowIn = 0.000176775f, kSlowKeep = 0.99995f;
constexpr float kMediumIn = 0.00176775f, kMediumKeep = 0.9995f;
constexpr float kFastIn = 0.0176775f, kFastKeep = 0.995f;

// ---- level control: lanes, constants and state ----

// The level control works on (band, channel) lanes: lane 2*(b - 1) + c holds band b,
// channel c, four lanes (two bands) to a vector.
constexpr int kLanes = 2 * kMaxBands;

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
    // Largest |y| of this block (the reference: of its clipped values); where it lies above
    // the clip level, the two are the same.
    alignas(16) float clipped[kLanes];
    alignas(16) std::int32_t clipCount[kLanes];
    // Boost meters, summed over the block's frames.
    alignas(16) float meterSum[kLanes];
    alignas(16) float meterDifference[kLanes];
    alignas(16) float meterBoosted[kLanes];
};

// Floats from one band row to the next.
constexpr int kRow = MultibandDynamics::kBandRowFloats;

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
    // The band rows from band 1 on, kRow floats apart. A padding band beyond the layout's
    // (an odd count) takes the next row, which holds silence and is read by nothing.
    const float* time;
    float* output;
};

// The band sum of each channel is held to the limit by scaling down the bands that push it
// there (those with the sum's sign). y holds one frame of every lane.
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

// ---- level control, plain reference ----

// Min and Max as the vector operations take them: the second argument unless the first is
// strictly smaller (larger).
float MinOf(float a, float b) {
    return a < b ? a : b;
}
float MaxOf(float a, float b) {
    return a > b ? a : b;
}
float Flushed(float v) {
    return std::fabs(v) > 1e-30f ? v : 0.0f;
}

// The gain rule of StepGain for one lane, written out.
float StepGainOfLane(float perGain, float gain, const LaneConstants& k, int l, float& ramp) {
    const float target = k.target[l];
    const float required = target / MaxOf(perGain, 1e-30f);
    const bool loud = perGain * gain > target;
    if (loud) {
        gain = k.keep[l] * gain + k.down[l] * required;
        ramp = 0.0f;
    }
    ramp = MinOf(1.0f, ramp + k.rampStep[l]);
    const float u = k.up[l] * ramp;
    return k.ceiling[l] * u + (1.0f - u) * gain;
}

// The level control of every frame, lane by lane, in the order the kernel computes it.
void RunFramesReference(const LaneConstants& k, LaneState& st, const FrameJob& job,
                        const LayoutTable& layout) {
    const int count = job.count;
    const int lanes = 2 * count;
    for (int f = 0; f < job.frames; ++f) {
        const int at = 2 * f;
        float sample[kLanes];
        float unboosted[kLanes];
        for (int l = 0; l < lanes; ++l) {
            sample[l] = job.time[(l / 2) * kRow + at + l % 2];
        }
        if (layout.coupledLowBands) {
            for (int c = 0; c < 2; ++c) {
                st.gain[c] = MinOf(st.gain[c], 1.75f * st.gain[2 + c]);
                st.gain[2 + c] = MinOf(st.gain[2 + c], st.gain[c] + st.gain[c]);
            }
        }
        std::copy(sample, sample + lanes, unboosted);

        if (job.boostOn) {
            const float scale = 32768.0f * std::max(job.boostStrength, 0.001f);
            const float limit = job.boostMaxAmplification >= 0.0f
                                    ? job.boostMaxAmplification
                                    : std::numeric_limits<float>::infinity();
            for (int l = 0; l < lanes; l += 2) {
                const float left = sample[l], right = sample[l + 1];
                const float level = (std::fabs(left) + std::fabs(right)) * 0.5f;
                const float mid = (left + right) * 0.5f;
                const float side[2] = {(left - right) * 0.5f, (right - left) * 0.5f};
                const float peak = MaxOf(MaxOf(level, 1e-07f), k.upKeep[l] * st.sumPeak[l]);
                st.sumPeak[l] = st.sumPeak[l + 1] = peak;
                float fresh[2];
                for (int c = 0; c < 2; ++c) {
                    const float own = c == 0 ? level : std::fabs(side[c]);
                    const float detected = std::fabs(own * (scale / peak)) + k.target[l + c];
                    fresh[c] = StepGainOfLane(detected, st.boostGain[l + c], k, l + c,
                                              st.boostRamp[l + c]);
                    st.boostGain[l + c] = fresh[c];
                }
                float ratio = fresh[1] / MaxOf(fresh[0], 1e-30f);
                ratio = MinOf(ratio, limit) * job.boostMultiplier;
                if (job.boostNeverReduce && std::fabs(ratio) < 1.0f) {
                    ratio = 1.0f;
                }
                for (int c = 0; c < 2; ++c) {
                    const float boosted = ratio * side[c];
                    sample[l + c] = mid + boosted;
                    st.meterSum[l + c] += level;
                    st.meterDifference[l + c] += std::fabs(side[c]);
                    st.meterBoosted[l + c] += std::fabs(boosted);
                }
            }
        }

        float y[kLanes] = {};
        if (job.levelControlOff) {
            std::copy(sample, sample + lanes, y);
        } else {
            float before[kLanes];
            for (int l = 0; l < lanes; ++l) {
                const float x = sample[l];
                float detected = std::fabs(x);
                if (layout.detector == Detector::neighbourhood) {
                    const float lower = l < 2 ? x * kMissingNeighbour : sample[l - 2];
                    const float upper = l + 2 >= lanes ? x * kMissingNeighbour : unboosted[l + 2];
                    detected = MaxOf(detected, std::fabs(((x + lower) + upper) * k.weight[l]));
                }
                float perGain = detected + k.floor[l];
                if (layout.detector == Detector::envelopes) {
                    st.slow[l] = Flushed(kSlowIn * detected + kSlowKeep * st.slow[l]);
                    st.medium[l] = Flushed(kMediumIn * detected + kMediumKeep * st.medium[l]);
                    const float fastOwn = Flushed(kFastIn * detected + kFastKeep * st.fast[l]);
                    st.fast[l] = l < 2 ? st.medium[l] + st.medium[l] : fastOwn;
                    const float envelope =
                        MinOf(MinOf(st.slow[l], st.medium[l]), 0.875f * st.fast[l]);
                    perGain = MaxOf(0.8f * perGain, envelope + k.floor[l]);
                }
                before[l] = st.gain[l];
                st.gain[l] = StepGainOfLane(perGain, st.gain[l], k, l, st.ramp[l]);
            }
            const float* after = st.gain;
            for (int l = 0; l < lanes; ++l) {
                const float own = after[l];
                const float lower = l < 2 ? own : after[l - 2];
                const float upper = l + 2 >= lanes ? own : before[l + 2];
                float h = MinOf(own, ((lower + own) + upper) * (1.0f / 3.0f));
                if (layout.secondLeans && l >= 2) {
                    h = (h + MinOf(h, after[l - 2])) * 0.5f;
                }
                const float value = sample[l] * h;
                const float magnitude = std::fabs(value);
                if (magnitude > k.clip[l]) {
                    y[l] = std::copysign(k.clip[l], value);
                    st.clipped[l] = MaxOf(st.clipped[l], magnitude);
                    ++st.clipCount[l];
                } else {
                    y[l] = value;
                    st.clipped[l] = MaxOf(st.clipped[l], 0.0f);
                }
            }
        }
        if (job.limiting) {
            LimitBandSum(job, y);
        }
        for (int l = 0; l < lanes; ++l) {
            job.output[(l / 2) * kRow + at + l % 2] = y[l];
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
    blockLayout = BlockGeometry::chunkedLookahead;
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

    const LayoutTable& table = kLayouts[bandLayout];
    float spreadSum = 0.0f;
    for (int i = 0; i < table.scaledSpreads; ++i) {
        spreadSum += table.spreads[i];
    }
    const float scale = std::trunc(kTargetBudget / spreadSum);

    for (int b = 1; b <= count; ++b) {
        targetLevel[b] =
            table.fixedTarget > 0.0f ? table.fixedTarget : scale * table.spreads[b - 1];
        maxGain[b] = maxGainDefault;
        for (int c = 0; c < 2; ++c) {
            gain[b][c] = std::min(gain[b][c], maxGain[b]);
            boostGain[b][c] = std::min(boostGain[b][c], maxGain[b]);
            recovery[b][c] = 1.0f;
            boostRecovery[b][c] = 1.0f;
            clipPeakA[b][c] = 0.0f;
            clipPeakB[b][c] = 0.0f;
        }
        upSpeed[b] = table.upSpeed;
        downSpeed[b] = table.downSpeed;
        equalizerGain[b] = 1.0f;
        bandFactorA[b] = 1.0f;
        clipRatio[b] = table.clipRatios[b - 1];
    }

    clippingOn = table.clippingOn;
    aboveTop = table.aboveTop;
    sumLimitValue = 1.0f;
    equalizerOn = false;
    equalizeAfterCompression = false;
    postprocessingOn = false;
    lowBandHighpassOn = false;
    highpassHz = 0.0f;
    finalLimiterClipping = table.finalLimiterClipping;
    finalLimiterDecaySpeed = 0.0007f;
}

void MultibandDynamics::ClearBandStores() {
    std::memset(bandOverlap, 0, sizeof bandOverlap);
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
}

void MultibandDynamics::BlocksConfigured() {
    // The processed tails are not overlap stores of the frame operations; they hold ov frames
    // of the old geometry and restart from silence with the stream.
    std::memset(bandTail, 0, sizeof bandTail);
    std::memset(sumTail, 0, sizeof sumTail);
    bandsStale = true;
}

void MultibandDynamics::FftSizeChanged() {
    ClearBandStores();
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

    const LayoutTable& table = kLayouts[bandLayout];
    if (table.twoBand) {
        // Two bands with one hand-over between the split frequencies.
        const int lo = std::min(std::max(1, bin(table.splitLowHz)), half);
        const int hi = std::min(std::max(lo + 1, bin(table.splitHighHz)), half);
        bands[1] = {0, 0, lo, hi, 0.0f, 0.0f};
        bands[2] = {lo, hi, half, half, 0.0f, 0.0f};
        crossoverHz[1] = 0.5f * (table.splitLowHz + table.splitHighHz);
        bandCentreHz[1] = static_cast<float>(table.centreHz[0]);
        bandCentreHz[2] = static_cast<float>(table.centreHz[1]);
    } else {
        // Octave bands: band b is flat around its crossover frequency fc(b) and hands over
        // to the next band between (upper factor) * fc(b) and (lower factor) * fc(b + 1).
        const double lowerFactor = table.lowerFactor;
        const double upperFactor = table.upperFactor;
        int lo[kBandSlots + 1] = {};
        int hi[kBandSlots + 1] = {};
        for (int b = 1; b <= count; ++b) {
            const double centre = table.centreHz[b - 1];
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
    }
    // Two low-passes at a time: they read the same block, and side by side the recursions of
    // both keep the arithmetic units busy.
    int c = 1;
    for (; c + 1 <= timeDomainCrossovers; c += 2) {
        BiquadCascade::ProcessPair(crossoverLowpass[c - 1], crossoverLowpass[c], inputBlock,
                                   lowpassFrame[c - 1] + 2 * ov, lowpassFrame[c] + 2 * ov, n - ov);
    }
    if (c <= timeDomainCrossovers) {
        crossoverLowpass[c - 1].Process(inputBlock, lowpassFrame[c - 1] + 2 * ov, n - ov);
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
    RunLevelControl(false);
}

void MultibandDynamics::ControlLevelsReference() {
    RunLevelControl(true);
}

void MultibandDynamics::RunLevelControl(bool reference) {
    const int count = BandCount();
    const int frames = fftSize - overlap;
    const LayoutTable& table = kLayouts[bandLayout];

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
        st.meterSum[l] = st.meterDifference[l] = st.meterBoosted[l] = 0.0f;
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
            k.weight[l] = table.neighbourWeights[b - 1];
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
    job.time = bandTime[1];
    job.output = bandOutput[1];
    if (count % 2 != 0) {
        std::memset(bandTime[count + 1], 0, sizeof(float) * 2 * static_cast<std::size_t>(frames));
    }

    if (reference) {
        RunFramesReference(k, st, job, table);
    } else {
        kKernels[static_cast<std::size_t>(bandLayout)](k, st, job);
    }

    double blockSum = 0.0, blockDifference = 0.0, blockBoosted = 0.0;
    for (int b = 1; b <= count; ++b) {
        const int band = 2 * (b - 1); // one lane per band: both carry the same values
        blockSum += st.meterSum[band];
        blockDifference += st.meterDifference[band];
        blockBoosted += st.meterBoosted[band];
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
    bool anySpectral = false;
    SpectrumFrame* scratch = bandSpectrum.get();
    SpectrumFrame* collected = accumulation.get();

    // Unclipped bands are still band-limited and are added as they are, all in one pass.
    int unclipped[kBandSlots] = {};
    int unclippedCount = 0;
    for (int b = 1; b <= count; ++b) {
        if (!postprocessingOn && clipCount[b] == 0) {
            unclipped[unclippedCount++] = b;
        }
    }
    AddUnclippedBands(unclipped, unclippedCount);

    for (int b = 1; b <= count; ++b) {
        const float* out = bandOutput[b];
        float* previous = bandTail[b];
        const float* lastFrames = out + 2 * body; // the block's last ov processed frames
        if (postprocessingOn || clipCount[b] != 0) {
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

void MultibandDynamics::AddUnclippedBands(const int* list, int listed) {
    // Each value of the frame is summed over the listed bands in band order, as adding the
    // bands to the frame one after the other would sum it; one pass reads every band once.
    const int n = fftSize;
    const int ov = overlap;
    const int body = n - 2 * ov;
    const float* tails[kBandSlots];
    const float* rows[kBandSlots];
    for (int j = 0; j < listed; ++j) {
        tails[j] = bandTail[list[j]];
        rows[j] = bandOutput[list[j]];
    }
    // The overlap, two frames to a vector: the previous block's tails rising with the window,
    // the block's last ov frames falling with its complement. ov and body are even.
    const Float4 one = Broadcast(1.0f);
    float* falling = sumFrame + 2 * (n - ov);
    for (int i = 0; i < ov; i += 2) {
        const Float4 pair = LoadLowPair(Zero(), window + i);
        const Float4 rise = Shuffle<0, 0, 1, 1>(pair, pair);
        const Float4 fall = Sub(one, rise);
        Float4 risingSum = Zero();
        Float4 fallingSum = Zero();
        for (int j = 0; j < listed; ++j) {
            risingSum = Add(risingSum, Mul(Load(tails[j] + 2 * i), rise));
            fallingSum = Add(fallingSum, Mul(Load(rows[j] + 2 * (body + i)), fall));
        }
        Store(sumFrame + 2 * i, risingSum);
        Store(falling + 2 * i, fallingSum);
    }
    // The body, sixteen floats at a time (2 * body is a multiple of 64 in every geometry).
    float* middle = sumFrame + 2 * ov;
    int i = 0;
    for (; i + 16 <= 2 * body; i += 16) {
        Float4 s0 = Zero(), s1 = Zero(), s2 = Zero(), s3 = Zero();
        for (int j = 0; j < listed; ++j) {
            const float* row = rows[j] + i;
            s0 = Add(s0, Load(row));
            s1 = Add(s1, Load(row + 4));
            s2 = Add(s2, Load(row + 8));
            s3 = Add(s3, Load(row + 12));
        }
        Store(middle + i, s0);
        Store(middle + i + 4, s1);
        Store(middle + i + 8, s2);
        Store(middle + i + 12, s3);
    }
    for (; i < 2 * body; i += 4) {
        Float4 sum = Zero();
        for (int j = 0; j < listed; ++j) {
            sum = Add(sum, Load(rows[j] + i));
        }
        Store(middle + i, sum);
    }
}

void MultibandDynamics::EmitOutput() {
    const int n = fftSize;
    const int ov = overlap;
    for (int i = 0; i < 2 * ov; ++i) {
        sumFrame[i] += sumTail[i];
    }
    AppendToRing(sumFrame, hopFloats);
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
