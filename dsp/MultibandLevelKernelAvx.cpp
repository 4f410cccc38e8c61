// The 8-float (AVX) kernel of the multiband level control: four bands (eight lanes) to a
// vector. Every lane sees the operations of the 4-float kernel in the same order, so both
// give the same bits; where that kernel treats the first or last vector apart (the bands
// without a lower or upper neighbour), this one blends the same values into the lanes of
// those bands. Compiled for AVX function by function; MultibandDynamics runs it only where
// the processor has AVX.

#include "dsp/MultibandLevelControl.h"

#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#if QUORVANE_VECTORS_AVX

namespace quorvane::multiband_detail {
namespace {

using simd::Float4;
using simd::avx::Float8;
using namespace simd::avx;

#define QUORVANE_STEP QUORVANE_AVX_INLINE

// A mask of the lanes of vector v (lanes 8v .. 8v + 7) whose band lies in first .. last.
QUORVANE_STEP Float8 BandLanes(int v, int first, int last) {
    std::int32_t lanes[8];
    for (int l = 0; l < 8; ++l) {
        const int band = (8 * v + l) / 2 + 1;
        lanes[l] = band >= first && band <= last ? -1 : 0;
    }
    return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes)));
}

// Each band's value from the band below it: lanes (6, 7) of `below` and 0 .. 5 of `v`.
QUORVANE_STEP Float8 FromBandBelow(Float8 below, Float8 v) {
    const Float8 straddle = _mm256_permute2f128_ps(below, v, 0x21); // below high, v low
    return ShuffleHalves<2, 3, 0, 1>(straddle, v);
}

// Each band's value from the band above it: lanes 2 .. 7 of `v` and (0, 1) of `above`.
QUORVANE_STEP Float8 FromBandAbove(Float8 v, Float8 above) {
    const Float8 straddle = _mm256_permute2f128_ps(v, above, 0x21); // v high, above low
    return ShuffleHalves<2, 3, 0, 1>(v, straddle);
}

QUORVANE_STEP Float8 FlushTiny(Float8 v) {
    return And(v, GreaterThan(Abs(v), Broadcast8(1e-30f)));
}

template <int Bands, Detector detector, bool coupled, bool leaning> class WideLevelKernel {
public:
    static constexpr int V = (2 * Bands + 7) / 8;
    // The 4-float kernel's vectors: the lanes whose state it keeps (a padding band when the
    // count is odd), and the band rows it reads and writes.
    static constexpr int narrowLanes = 4 * ((2 * Bands + 3) / 4);
    static constexpr int rowBands = narrowLanes / 2;
    static constexpr bool topFull = Bands % 2 == 0;
    static_assert(V * 8 <= kLanes);
    static_assert(detector != Detector::neighbourhood || topFull);

    QUORVANE_STEP WideLevelKernel(const LaneConstants& k, const LaneState& st, const FrameJob& job)
        : job_(job), time_(job.time), output_(job.output), frames_(job.frames),
          boostOn_(job.boostOn), levelControlOff_(job.levelControlOff), limiting_(job.limiting) {
        for (int l = 0; l < narrowLanes; ++l) {
            clipping_ = clipping_ || k.clip[l] < std::numeric_limits<float>::infinity();
        }
        for (int v = 0; v < V; ++v) {
            const int lane = 8 * v;
            c_.target[v] = Load8(k.target + lane);
            c_.floor[v] = Load8(k.floor + lane);
            c_.down[v] = Load8(k.down + lane);
            c_.keep[v] = Load8(k.keep + lane);
            c_.up[v] = Load8(k.up + lane);
            c_.upKeep[v] = Load8(k.upKeep + lane);
            c_.rampStep[v] = Load8(k.rampStep + lane);
            c_.ceiling[v] = Load8(k.ceiling + lane);
            c_.clip[v] = Load8(k.clip + lane);
            c_.weight[v] = Load8(k.weight + lane);
            c_.top[v] = BandLanes(v, Bands, Bands);
            c_.topPair[v] = BandLanes(v, Bands, Bands + 1);
            s_.gain[v] = Load8(st.gain + lane);
            s_.ramp[v] = Load8(st.ramp + lane);
            s_.boostGain[v] = Load8(st.boostGain + lane);
            s_.boostRamp[v] = Load8(st.boostRamp + lane);
            s_.sumPeak[v] = Load8(st.sumPeak + lane);
            s_.slow[v] = Load8(st.slow + lane);
            s_.medium[v] = Load8(st.medium + lane);
            s_.fast[v] = Load8(st.fast + lane);
            s_.clipped[v] = Load8(st.clipped + lane);
            s_.clipsCounted[v] = Zero8();
            s_.meterSum[v] = Load8(st.meterSum + lane);
            s_.meterDifference[v] = Load8(st.meterDifference + lane);
            s_.meterBoosted[v] = Load8(st.meterBoosted + lane);
        }
        c_.first = BandLanes(0, 1, 1);
    }

    QUORVANE_STEP void Run(LaneState& st) {
        if (boostOn_) {
            PrepareBoost();
        } else {
            // Only boosting reads these, but the compiler cannot see it: never leave them unset.
            boost_.scale = boost_.amplificationLimit = boost_.multiplier = boost_.neverReduce =
                Zero8();
        }
        for (int f = 0; f < frames_; ++f) {
            Frame(2 * f);
        }
        for (int v = 0; v < V; ++v) {
            const int lane = 8 * v;
            Store8(st.gain + lane, s_.gain[v]);
            Store8(st.ramp + lane, s_.ramp[v]);
            Store8(st.boostGain + lane, s_.boostGain[v]);
            Store8(st.boostRamp + lane, s_.boostRamp[v]);
            Store8(st.sumPeak + lane, s_.sumPeak[v]);
            Store8(st.slow + lane, s_.slow[v]);
            Store8(st.medium + lane, s_.medium[v]);
            Store8(st.fast + lane, s_.fast[v]);
            Store8(st.clipped + lane, s_.clipped[v]);
            float counted[8];
            Store8(counted, s_.clipsCounted[v]);
            for (int l = 0; l < 8; ++l) {
                st.clipCount[lane + l] += static_cast<std::int32_t>(counted[l]);
            }
            Store8(st.meterSum + lane, s_.meterSum[v]);
            Store8(st.meterDifference + lane, s_.meterDifference[v]);
            Store8(st.meterBoosted + lane, s_.meterBoosted[v]);
        }
    }

private:
    struct Constants {
        Float8 target[V], floor[V], down[V], keep[V], up[V], upKeep[V], rampStep[V];
        Float8 ceiling[V], clip[V], weight[V];
        Float8 first;      // the lanes of band 1
        Float8 top[V];     // the lanes of the top band
        Float8 topPair[V]; // the top band and the padding band above it
    };
    struct State {
        Float8 gain[V], ramp[V], boostGain[V], boostRamp[V], sumPeak[V];
        Float8 slow[V], medium[V], fast[V], clipped[V];
        // Clipped values counted as floats (exact far beyond a block's frames): AVX has no
        // 8-lane integer arithmetic.
        Float8 clipsCounted[V];
        Float8 meterSum[V], meterDifference[V], meterBoosted[V];
    };
    struct Boost {
        Float8 scale, amplificationLimit, multiplier, neverReduce; // set when boosting
    };
    // Built in the kernel's own (AVX) code: an implicit constructor would not be.
    struct Numbers {
        QUORVANE_STEP Numbers()
            : one(Broadcast8(1.0f)), half(Broadcast8(0.5f)), third(Broadcast8(1.0f / 3.0f)),
              tiny(Broadcast8(1e-30f)), signBit(Broadcast8(-0.0f)),
              missing(Broadcast8(kMissingNeighbour)), slowIn(Broadcast8(kSlowIn)),
              slowKeep(Broadcast8(kSlowKeep)), mediumIn(Broadcast8(kMediumIn)),
              mediumKeep(Broadcast8(kMediumKeep)), fastIn(Broadcast8(kFastIn)),
              fastKeep(Broadcast8(kFastKeep)) {}
        Float8 one, half, third, tiny, signBit, missing;
        Float8 slowIn, slowKeep, mediumIn, mediumKeep, fastIn, fastKeep;
    };

    QUORVANE_STEP void Frame(int at) {
        Float8 sample[V];
        Float8 unboosted[V];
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
        Float8 out[V];
        if (levelControlOff_) {
            for (int v = 0; v < V; ++v) {
                out[v] = sample[v];
            }
        } else {
            Float8 before[V];
            Float8 after[V];
            UpdateGains(sample, unboosted, before, after);
            ApplyGainsAndClip(sample, before, after, out);
        }
        if (limiting_) {
            alignas(32) float y[8 * V];
            for (int v = 0; v < V; ++v) {
                Store8(y + 8 * v, out[v]);
            }
            LimitBandSum(job_, y);
            for (int v = 0; v < V; ++v) {
                out[v] = Load8(y + 8 * v);
            }
        }
        StoreSamples(at, out);
    }

    // Two bands from their rows, or silence beyond the rows the layout has.
    QUORVANE_STEP Float4 LoadBandPair(int at, int band) const {
        if (band > rowBands) {
            return simd::Zero();
        }
        const float* row = time_ + at + (band - 1) * kRow;
        return simd::LoadHighPair(simd::LoadLowPair(simd::Zero(), row), row + kRow);
    }

    QUORVANE_STEP void StoreBandPair(int at, int band, Float4 pair) const {
        if (band > rowBands) {
            return;
        }
        float* row = output_ + at + (band - 1) * kRow;
        simd::StoreLowPair(row, pair);
        simd::StoreHighPair(row + kRow, pair);
    }

    QUORVANE_STEP void LoadSamples(int at, Float8* sample) const {
        for (int v = 0; v < V; ++v) {
            sample[v] = Combine(LoadBandPair(at, 4 * v + 1), LoadBandPair(at, 4 * v + 3));
        }
    }

    QUORVANE_STEP void StoreSamples(int at, const Float8* out) const {
        for (int v = 0; v < V; ++v) {
            StoreBandPair(at, 4 * v + 1, LowHalf(out[v]));
            StoreBandPair(at, 4 * v + 3, HighHalf(out[v]));
        }
    }

    // Band 1 follows band 2 down, then band 2 stays within twice band 1; bands 3 and 4 of
    // the vector keep their gains.
    QUORVANE_STEP void CoupleLowestBands() {
        const Float8 g = s_.gain[0];
        const Float8 second = ShuffleHalves<2, 3, 2, 3>(g, g);
        const Float8 first = Min(g, Mul(Broadcast8(1.75f), second));
        const Float8 secondLimited = Min(second, Add(first, first));
        s_.gain[0] = LowFromFirst(ShuffleHalves<0, 1, 0, 1>(first, secondLimited), g);
    }

    QUORVANE_STEP Float8 StepGain(Float8 perGain, Float8 gain, int v, Float8& ramp) const {
        const Float8 one = n_.one;
        const Float8 target = c_.target[v];
        const Float8 required = Div(target, Max(perGain, n_.tiny));
        const Float8 loud = GreaterThan(Mul(perGain, gain), target);
        const Float8 reduced = Add(Mul(c_.keep[v], gain), Mul(c_.down[v], required));
        gain = Select(loud, reduced, gain);
        ramp = Min(one, Add(AndNot(loud, ramp), c_.rampStep[v]));
        const Float8 u = Mul(c_.up[v], ramp);
        return Add(Mul(c_.ceiling[v], u), Mul(Sub(one, u), gain));
    }

    QUORVANE_STEP void PrepareBoost() {
        boost_.scale = Broadcast8(32768.0f * std::max(job_.boostStrength, 0.001f));
        boost_.amplificationLimit =
            Broadcast8(job_.boostMaxAmplification >= 0.0f ? job_.boostMaxAmplification
                                                          : std::numeric_limits<float>::infinity());
        boost_.multiplier = Broadcast8(job_.boostMultiplier);
        boost_.neverReduce = job_.boostNeverReduce ? LaneMaskBoth<1, 1, 1, 1>() : Zero8();
    }

    QUORVANE_STEP void BoostDifferences(Float8* sample) {
        const Float8 one = n_.one;
        const Float8 half = n_.half;
        const Float8 sumLanes = LaneMaskBoth<1, 0, 1, 0>();
        for (int v = 0; v < V; ++v) {
            const Float8 pair = sample[v];
            const Float8 partner = SwapPairs(pair);
            const Float8 level = Mul(Add(Abs(pair), Abs(partner)), half);
            const Float8 mid = Mul(Add(pair, partner), half);
            const Float8 side = Mul(Sub(pair, partner), half);
            const Float8 sideLevel = Abs(side);
            const Float8 peak =
                Max(Max(level, Broadcast8(1e-07f)), Mul(c_.upKeep[v], s_.sumPeak[v]));
            s_.sumPeak[v] = peak;
            const Float8 scale = Div(boost_.scale, peak);
            const Float8 detected =
                Add(Abs(Mul(Select(sumLanes, level, sideLevel), scale)), c_.target[v]);
            const Float8 fresh = StepGain(detected, s_.boostGain[v], v, s_.boostRamp[v]);
            s_.boostGain[v] = fresh;
            const Float8 swapped = SwapPairs(fresh);
            const Float8 ratios = Div(swapped, Max(fresh, n_.tiny));
            Float8 ratio = ShuffleHalves<0, 0, 2, 2>(ratios, ratios);
            ratio = Mul(Min(ratio, boost_.amplificationLimit), boost_.multiplier);
            ratio = Select(And(boost_.neverReduce, LessThan(Abs(ratio), one)), one, ratio);
            const Float8 boosted = Mul(ratio, side);
            sample[v] = Add(mid, boosted);
            s_.meterSum[v] = Add(s_.meterSum[v], level);
            s_.meterDifference[v] = Add(s_.meterDifference[v], sideLevel);
            s_.meterBoosted[v] = Add(s_.meterBoosted[v], Abs(boosted));
        }
    }

    QUORVANE_STEP Float8 DetectLevel(const Float8* sample, const Float8* unboosted, int v) {
        const Float8 x = sample[v];
        Float8 detected = Abs(x);
        if (detector == Detector::neighbourhood) {
            const Float8 missing = n_.missing;
            Float8 lower = FromBandBelow(v == 0 ? Zero8() : sample[v - 1], x);
            if (v == 0) {
                lower = Select(c_.first, Mul(x, missing), lower);
            }
            const Float8 upper =
                Select(c_.top[v], Mul(x, missing),
                       FromBandAbove(unboosted[v], v == V - 1 ? Zero8() : unboosted[v + 1]));
            const Float8 neighbourhood = Mul(Add(Add(x, lower), upper), c_.weight[v]);
            detected = Max(detected, Abs(neighbourhood));
        }
        const Float8 floorLevel = c_.floor[v];
        Float8 perGain = Add(detected, floorLevel);
        if (detector == Detector::envelopes) {
            const Float8 slow =
                FlushTiny(Add(Mul(n_.slowIn, detected), Mul(n_.slowKeep, s_.slow[v])));
            const Float8 medium =
                FlushTiny(Add(Mul(n_.mediumIn, detected), Mul(n_.mediumKeep, s_.medium[v])));
            const Float8 fastOwn =
                FlushTiny(Add(Mul(n_.fastIn, detected), Mul(n_.fastKeep, s_.fast[v])));
            const Float8 fast = Select(LaneMaskBoth<1, 1, 0, 0>(), Add(medium, medium), fastOwn);
            s_.slow[v] = slow;
            s_.medium[v] = medium;
            s_.fast[v] = fast;
            const Float8 envelope = Min(Min(slow, medium), Mul(Broadcast8(0.875f), fast));
            perGain = Max(Mul(Broadcast8(0.8f), perGain), Add(envelope, floorLevel));
        }
        return perGain;
    }

    QUORVANE_STEP void UpdateGains(const Float8* sample, const Float8* unboosted, Float8* before,
                                   Float8* after) {
        for (int v = 0; v < V; ++v) {
            const Float8 perGain = DetectLevel(sample, unboosted, v);
            before[v] = s_.gain[v];
            after[v] = StepGain(perGain, before[v], v, s_.ramp[v]);
            s_.gain[v] = after[v];
        }
    }

    QUORVANE_STEP void ApplyGainsAndClip(const Float8* sample, const Float8* before,
                                         const Float8* after, Float8* out) {
        const Float8 third = n_.third;
        for (int v = 0; v < V; ++v) {
            const Float8 own = after[v];
            Float8 lower = FromBandBelow(v == 0 ? Zero8() : after[v - 1], own);
            if (v == 0) {
                lower = Select(c_.first, own, lower);
            }
            Float8 upper = FromBandAbove(before[v], v == V - 1 ? Zero8() : before[v + 1]);
            if (topFull) {
                upper = Select(c_.top[v], own, upper);
            } else {
                // The top band opens its pair: it and the padding band take its own gain.
                upper = Select(c_.topPair[v], ShuffleHalves<0, 1, 0, 1>(own, own), upper);
            }
            Float8 h = Min(own, Mul(Add(Add(lower, own), upper), third));
            if (leaning) {
                const Float8 first = ShuffleHalves<0, 1, 0, 1>(own, own);
                const Float8 leaned = Mul(Add(h, Min(h, first)), n_.half);
                h = Select(LaneMaskBoth<0, 0, 1, 1>(), leaned, h);
            }
            const Float8 value = Mul(sample[v], h);
            if (!clipping_) {
                out[v] = value;
                continue;
            }
            const Float8 clipLevel = c_.clip[v];
            const Float8 magnitude = Abs(value);
            const Float8 over = GreaterThan(magnitude, clipLevel);
            out[v] = Or(And(value, n_.signBit), Min(clipLevel, magnitude));
            s_.clipped[v] = Max(magnitude, s_.clipped[v]);
            s_.clipsCounted[v] = Add(s_.clipsCounted[v], And(over, n_.one));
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
QUORVANE_AVX_TARGET void RunWideFrames(const LaneConstants& k, LaneState& st, const FrameJob& job) {
    WideLevelKernel<Bands, detector, coupled, leaning> kernel(k, st, job);
    kernel.Run(st);
}

using LevelKernelFunction = void (*)(const LaneConstants&, LaneState&, const FrameJob&);

// Layouts of one or two bands fill a single 4-float vector; they have no wide kernel.
template <int layout> constexpr LevelKernelFunction WideKernelOf() {
    if constexpr (layout - 1 <= 2) {
        return nullptr;
    } else {
        return &RunWideFrames<layout - 1, kLayouts[layout].detector,
                              kLayouts[layout].coupledLowBands, kLayouts[layout].secondLeans>;
    }
}

template <std::size_t... layouts> constexpr auto WideKernelTable(std::index_sequence<layouts...>) {
    return std::array<LevelKernelFunction, sizeof...(layouts) + 2>{
        nullptr, nullptr, WideKernelOf<static_cast<int>(layouts) + 2>()...};
}
constexpr auto kWideKernels = WideKernelTable(std::make_index_sequence<kMaxBands>());

} // namespace

void RunLevelKernelAvx(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job) {
    kWideKernels[static_cast<std::size_t>(layout)](k, st, job);
}

} // namespace quorvane::multiband_detail

#endif
