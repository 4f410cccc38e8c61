// The 8-float (AVX) entry points of the stereo real FFT's vector kernel: its passes take
// two points per vector and run through the drivers every width shares. Compiled for AVX
// function by function; RealFft.cpp runs them only where the processor has AVX.

#include "dsp/RealFftPasses.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>

#if QUORVANE_VECTORS_AVX

namespace quorvane::fft_detail {
namespace vector_kernel {
namespace {

// ---- the AVX kernel: two points per 8-float vector ----
//
// Each lane sees the operations of the 4-float kernel above in the same order, so both
// kernels give the same bits. Passes with a stride of two or more points take the points
// q and q+1 of one group (same twiddles, adjacent in memory); the first pass, of stride 1,
// takes groups p and p+1 (adjacent inputs and twiddles) and interleaves their outputs.

namespace wide {

using simd::avx::Float8;
using namespace simd::avx;

// Points index and index+1 of an array of SpectrumFrame-sized vectors.
QUORVANE_AVX_INLINE Float8 LoadPoints(const float* base, int index) {
    return Load8(base + 4 * index);
}
QUORVANE_AVX_INLINE void StorePoints(float* base, int index, Float8 v) {
    Store8(base + 4 * index, v);
}

// Packed points index and index+1: frames 2 index .. 2 index + 3, rearranged as LoadPacked
// rearranges one pair of frames.
QUORVANE_AVX_INLINE Float8 LoadPackedPoints(const float* raw, int index) {
    const Float8 first = Load8(raw + 8 * index);
    const Float8 second = Load8(raw + 8 * index + 8);
    const Float8 even = LowHalves(first, second); // frames 2i, 2i+2
    const Float8 odd = HighHalves(first, second); // frames 2i+1, 2i+3
    const Float8 t = ShuffleHalves<0, 2, 0, 2>(even, odd);
    return ShuffleHalves<0, 2, 1, 3>(t, t);
}

template <bool packed> QUORVANE_AVX_INLINE Float8 LoadInputPoints(const float* base, int index) {
    if constexpr (packed) {
        return LoadPackedPoints(base, index);
    } else {
        return LoadPoints(base, index);
    }
}

QUORVANE_AVX_INLINE Float8 ImagSign() {
    return MakeBoth(0.0f, -0.0f, 0.0f, -0.0f);
}

// A pass's input points p and p+1 where they are stored: packed real input (forward)
// or points (inverse).
template <bool packed> struct StoredPoints {
    const float* x;
    QUORVANE_AVX_INLINE Float8 operator()(int p) const { return LoadInputPoints<packed>(x, p); }
};

// The twiddles of one group of a radix-4 pass, for outputs 1, 2 and 3.
struct GroupTwiddles {
    Float8 r1, i1, r2, i2, r3, i3;
};

// The twiddles of group p of a radix-4 pass, the same for both points of a vector.
QUORVANE_AVX_INLINE GroupTwiddles TwiddlesOfGroup(const PassTwiddles& pass, int p) {
    const float* re = pass.re + 4 * p;
    const float* im = pass.im + 4 * p;
    const int next = pass.length; // 4 floats for each of the pass's groups
    return {LoadBoth(re),
            LoadBoth(im),
            LoadBoth(re + next),
            LoadBoth(im + next),
            LoadBoth(re + 2 * next),
            LoadBoth(im + 2 * next)};
}

// The points j and j+1 of the conjugated inverse as the time frames 2j .. 2j+3.
QUORVANE_AVX_INLINE void StoreSamples(float* out, int j, Float8 v) {
    const Float8 realMask = LaneMaskBoth<1, 0, 1, 0>();
    const Float8 realSign = MakeBoth(-0.0f, 0.0f, -0.0f, 0.0f);
    const Float8 even = And(v, realMask);
    const Float8 odd = Xor(And(SwapPairs(v), realMask), realSign);
    StorePoints(out, 2 * j, LowHalves(even, odd));
    StorePoints(out, 2 * j + 2, HighHalves(even, odd));
}

// The points j and j - 1 (the partners n - k and n - k - 1 of the bins k and k + 1), j in
// the low half as LoadPoints has k there.
QUORVANE_AVX_INLINE Float8 LoadPartners(const float* base, int j) {
    return SwapHalves(LoadPoints(base, j - 1));
}
QUORVANE_AVX_INLINE void StorePartners(float* base, int j, Float8 v) {
    StorePoints(base, j - 1, SwapHalves(v));
}
QUORVANE_AVX_INLINE Float8 Splat(float x) {
    return Broadcast8(x);
}

// The radix-4 butterflies and passes, as every width states them.
using Vec = Float8;
constexpr int kPointsPerVector = 2;
#define QUORVANE_FFT_INLINE QUORVANE_AVX_INLINE
#define QUORVANE_FFT_PASS QUORVANE_AVX_TARGET
#include "dsp/RealFftWidthPasses.inc"
#undef QUORVANE_FFT_INLINE
#undef QUORVANE_FFT_PASS

// Groups [begin, end) (both even) of the first radix-4 pass (stride 1), groups p and p+1 per
// step, their twiddles side by side in the table; the outputs of group p are points
// 4p .. 4p+3. `x` gives the input points p and p+1.
// One step of it: groups p and p+1 from their inputs a, b, c and d.
QUORVANE_AVX_INLINE void Radix4FirstStep(Float8 a, Float8 b, Float8 c, Float8 d, float* y,
                                         const PassTwiddles& pass, int groups, int p) {
    Float8 y0, y1, y2, y3;
    Butterfly4(a, b, c, d, y0, y1, y2, y3);
    Float8 t1 = Twiddle(y1, LoadPoints(pass.re, p), LoadPoints(pass.im, p));
    Float8 t2 = Twiddle(y2, LoadPoints(pass.re, groups + p), LoadPoints(pass.im, groups + p));
    Float8 t3 =
        Twiddle(y3, LoadPoints(pass.re, 2 * groups + p), LoadPoints(pass.im, 2 * groups + p));
    if (p == 0) {
        // Group 0 is not twiddled.
        t1 = LowFromFirst(y1, t1);
        t2 = LowFromFirst(y2, t2);
        t3 = LowFromFirst(y3, t3);
    }
    StorePoints(y, 4 * p, LowHalves(y0, t1));
    StorePoints(y, 4 * p + 2, LowHalves(t2, t3));
    StorePoints(y, 4 * p + 4, HighHalves(y0, t1));
    StorePoints(y, 4 * p + 6, HighHalves(t2, t3));
}

template <class Pairs>
QUORVANE_AVX_INLINE void Radix4FirstGroups(Pairs x, float* y, const PassTwiddles& pass, int begin,
                                           int end) {
    const int groups = pass.length / 4;
    for (int p = begin; p < end; p += 2) {
        Radix4FirstStep(x(p), x(p + groups), x(p + 2 * groups), x(p + 3 * groups), y, pass, groups,
                        p);
    }
}

// Groups [begin, end) (both even) of the first radix-2 pass; group p gives points 2p, 2p+1.
QUORVANE_AVX_INLINE void Radix2FirstStep(Float8 a, Float8 b, float* y, const PassTwiddles& pass,
                                         int p) {
    const Float8 sum = Add(a, b);
    const Float8 difference = Twiddle(Sub(a, b), LoadPoints(pass.re, p), LoadPoints(pass.im, p));
    StorePoints(y, 2 * p, LowHalves(sum, difference));
    StorePoints(y, 2 * p + 2, HighHalves(sum, difference));
}

template <class Pairs>
QUORVANE_AVX_INLINE void Radix2FirstGroups(Pairs x, float* y, const PassTwiddles& pass, int begin,
                                           int end) {
    const int groups = pass.length / 2;
    for (int p = begin; p < end; p += 2) {
        Radix2FirstStep(x(p), x(p + groups), y, pass, p);
    }
}

template <bool packed>
QUORVANE_AVX_TARGET void Radix4FirstPass(const float* x, float* y, const PassTwiddles& pass) {
    Radix4FirstGroups(StoredPoints<packed>{x}, y, pass, 0, pass.length / 4);
}
template <bool packed>
QUORVANE_AVX_TARGET void Radix2FirstPass(const float* x, float* y, const PassTwiddles& pass) {
    Radix2FirstGroups(StoredPoints<packed>{x}, y, pass, 0, pass.length / 2);
}
// The inverse's first pass that skips groups of zero input.
QUORVANE_AVX_TARGET void Radix4FirstPassGroups(const float* x, float* y, const PassTwiddles& pass,
                                               int begin, int end) {
    Radix4FirstGroups(StoredPoints<false>{x}, y, pass, begin, end);
}
QUORVANE_AVX_TARGET void Radix2FirstPassGroups(const float* x, float* y, const PassTwiddles& pass,
                                               int begin, int end) {
    Radix2FirstGroups(StoredPoints<false>{x}, y, pass, begin, end);
}

// A radix-4 pass of even stride, and the inverse's pass that skips groups of zero input.
QUORVANE_AVX_TARGET void Radix4Pass(const float* x, float* y, const PassTwiddles& pass) {
    Radix4GroupRange(StoredPoints<false>{x}, y, pass, 0, pass.length / 4);
}
QUORVANE_AVX_TARGET void Radix4PassGroups(const float* x, float* y, const PassTwiddles& pass,
                                          int begin, int end) {
    Radix4GroupRange(StoredPoints<false>{x}, y, pass, begin, end);
}

// FinalStage for the bins k, k+1 per step; the partners n-k-1, n-k are read and written as
// one vector in swapped halves.
QUORVANE_AVX_TARGET void FinalStage(const float* z, float* out, int n, const float* ure,
                                    const float* uim) {
    FinalStageEdges(z, out, n);
    const int k = FinalStageBinSteps(z, out, n, ure, uim, 1, n / 2);
    FinalStageBins(z, out, n, ure, uim, k);
}

// FinalStageLowBins for the bins k, k+1 per step.
QUORVANE_AVX_TARGET void FinalStageLowBins(const float* z, float* out, int n, const float* ure,
                                           const float* uim, int bins) {
    FinalStageOuterEdges(z, out, n);
    const int k = FinalStageBinSteps(z, out, n, ure, uim, 1, bins);
    FinalStageBinSpan(z, out, n, ure, uim, k, bins);
}

// The frame's points i and i+1 (i even), as LoadPackedPoints would read them from a filled
// frame; a pair that is not in one region is put together from the 4-float loader.
QUORVANE_AVX_INLINE Float8 PairsAsPoints(const float* pairs) {
    const Float8 v = Load8(pairs);
    return ShuffleHalves<0, 2, 1, 3>(v, v);
}
QUORVANE_AVX_INLINE Float8 PointsWeights(const float* w) {
    const Float4 four = LoadUnaligned(w);
    return Combine(Shuffle<0, 1, 0, 1>(four, four), Shuffle<2, 3, 2, 3>(four, four));
}

template <bool windowed>
QUORVANE_AVX_INLINE Float8 FramePointPair(const FramePoints& f, Float8 mean, int i) {
    if (i + 1 < f.riseEnd) {
        const Float8 v = Sub(PairsAsPoints(f.tail + 4 * i), mean);
        if constexpr (windowed) {
            return Mul(v, PointsWeights(f.window + 2 * i));
        }
        return v;
    }
    if (i >= f.fallBegin) {
        const Float8 v = Sub(PairsAsPoints(f.block + 4 * i - 2 * f.ov), mean);
        if constexpr (windowed) {
            const Float8 w = PointsWeights(f.window + 2 * i - (f.frames - f.ov));
            return Mul(v, Sub(Broadcast8(1.0f), w));
        }
        return v;
    }
    if (i >= f.middleBegin && i + 1 < f.middleEnd) {
        return Sub(PairsAsPoints(f.block + 4 * i - 2 * f.ov), mean);
    }
    return Combine(FramePoint<windowed>(f, i), FramePoint<windowed>(f, i + 1));
}

// The frame's points p and p+1, for the first pass of the transform.
template <bool windowed> struct PairsOfFrame {
    const FramePoints& f;
    Float8 mean;
    QUORVANE_AVX_INLINE Float8 operator()(int p) const {
        return FramePointPair<windowed>(f, mean, p);
    }
};

// ---- the first pass of the frame, region by region ----
//
// Quarter j of the radix-4 first pass (half j of the radix-2 one) reads the points
// p + j g, for groups p in [0, g). Where the pairs of every quarter lie in one region of the
// frame (rising edge, middle or falling edge), they are loaded with that region's operations
// alone, from pointers set once; the spans of p where that holds are found from the region
// bounds. Pairs that straddle a bound (with an odd ov/2) take the general loader.

enum class Region : unsigned char { rise, middle, fall, mixed };

// The region of the pair of points i, i+1, as FramePointPair decides it.
inline Region RegionOfPair(const FramePoints& f, int i) {
    if (i + 1 < f.riseEnd) {
        return Region::rise;
    }
    if (i >= f.fallBegin) {
        return Region::fall;
    }
    if (i >= f.middleBegin && i + 1 < f.middleEnd) {
        return Region::middle;
    }
    return Region::mixed;
}

// Where the pairs of one quarter are read in their region: the pair t steps after the first
// one of a span comes from frames + 4t, its window entries from weights + 2t.
struct QuarterSource {
    const float* frames;
    const float* weights;
};

inline QuarterSource SourceOfQuarter(const FramePoints& f, Region region, int first) {
    const bool windowed = f.window != nullptr;
    switch (region) {
    case Region::rise:
        return {f.tail + 4 * first, windowed ? f.window + 2 * first : nullptr};
    case Region::fall:
        return {f.block + 4 * first - 2 * f.ov,
                windowed ? f.window + 2 * first - (f.frames - f.ov) : nullptr};
    case Region::middle:
        return {f.block + 4 * first - 2 * f.ov, nullptr};
    default:
        return {nullptr, nullptr}; // the general loader reads this quarter
    }
}

// (w0, w1, w0, w1 | w2, w3, w2, w3) from the four entries at w, as PointsWeights.
QUORVANE_AVX_INLINE Float8 SpreadWeights(const float* w) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 2, 3);
    return _mm256_permutevar_ps(LoadBoth(w), lanes);
}

// The pair t of a quarter's span in the given region: FramePointPair's operations for it.
template <Region region, bool windowed>
QUORVANE_AVX_INLINE Float8 QuarterPair(const QuarterSource& q, Float8 mean, int t) {
    const Float8 v = Sub(PairsAsPoints(q.frames + 4 * t), mean);
    if constexpr (windowed && region == Region::rise) {
        return Mul(v, SpreadWeights(q.weights + 2 * t));
    } else if constexpr (windowed && region == Region::fall) {
        return Mul(v, Sub(Broadcast8(1.0f), SpreadWeights(q.weights + 2 * t)));
    } else {
        return v;
    }
}

// Groups [begin, end) of the first pass with every quarter in its region.
template <bool windowed, Region... regions>
QUORVANE_AVX_INLINE void FirstGroupsInRegions(const QuarterSource* q, Float8 mean, float* y,
                                              const PassTwiddles& pass, int begin, int end) {
    if constexpr (sizeof...(regions) == 4) {
        constexpr Region r[4] = {regions...};
        const int groups = pass.length / 4;
        const QuarterSource q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
        for (int p = begin; p < end; p += 2) {
            const int t = p - begin;
            Radix4FirstStep(QuarterPair<r[0], windowed>(q0, mean, t),
                            QuarterPair<r[1], windowed>(q1, mean, t),
                            QuarterPair<r[2], windowed>(q2, mean, t),
                            QuarterPair<r[3], windowed>(q3, mean, t), y, pass, groups, p);
        }
    } else {
        constexpr Region r[2] = {regions...};
        const QuarterSource q0 = q[0], q1 = q[1];
        for (int p = begin; p < end; p += 2) {
            const int t = p - begin;
            Radix2FirstStep(QuarterPair<r[0], windowed>(q0, mean, t),
                            QuarterPair<r[1], windowed>(q1, mean, t), y, pass, p);
        }
    }
}

// Picks the instance for the quarters' regions, which never decrease from quarter to
// quarter (the frame runs rise, middle, fall); false when a quarter is mixed.
template <bool windowed, int quarters, Region... chosen>
QUORVANE_AVX_INLINE bool DispatchRegions(const Region* regions, const QuarterSource* q, Float8 mean,
                                         float* y, const PassTwiddles& pass, int begin, int end) {
    if constexpr (sizeof...(chosen) == quarters) {
        FirstGroupsInRegions<windowed, chosen...>(q, mean, y, pass, begin, end);
        return true;
    } else {
        constexpr Region chosenList[] = {Region::rise, chosen...};
        constexpr Region last = chosenList[sizeof...(chosen)];
        const Region next = regions[sizeof...(chosen)];
        if (next == Region::rise && last == Region::rise) {
            return DispatchRegions<windowed, quarters, chosen..., Region::rise>(regions, q, mean, y,
                                                                                pass, begin, end);
        }
        if constexpr (last != Region::fall) {
            if (next == Region::middle) {
                return DispatchRegions<windowed, quarters, chosen..., Region::middle>(
                    regions, q, mean, y, pass, begin, end);
            }
        }
        if (next == Region::fall) {
            return DispatchRegions<windowed, quarters, chosen..., Region::fall>(regions, q, mean, y,
                                                                                pass, begin, end);
        }
        return false;
    }
}

// Rounds a bound on p up to the even p the steps take.
inline int EvenBound(int p, int groups) {
    return std::clamp(p + (p & 1), 0, groups);
}

template <bool windowed>
QUORVANE_AVX_TARGET void FirstPassOfFrame(const FramePoints& f, float* y,
                                          const PassTwiddles& pass) {
    // Radix4FirstPass<true> or Radix2FirstPass<true>, loading the frame's points.
    const PairsOfFrame<windowed> pairs{f, Combine(f.mean, f.mean)};
    const int quarters = pass.radix;
    const int groups = pass.length / quarters;
    // Where a quarter's region may change: p = bound - j g for the region bounds.
    int cuts[2 + 4 * 4];
    int count = 0;
    cuts[count++] = 0;
    cuts[count++] = groups;
    for (int j = 0; j < quarters; ++j) {
        for (const int bound : {f.riseEnd - 1, f.fallBegin, f.middleBegin, f.middleEnd - 1}) {
            cuts[count++] = EvenBound(bound - j * groups, groups);
        }
    }
    std::sort(cuts, cuts + count);
    for (int c = 0; c + 1 < count; ++c) {
        const int begin = cuts[c];
        const int end = cuts[c + 1];
        if (begin >= end) {
            continue;
        }
        Region regions[4];
        QuarterSource sources[4];
        for (int j = 0; j < quarters; ++j) {
            regions[j] = RegionOfPair(f, begin + j * groups);
            sources[j] = SourceOfQuarter(f, regions[j], begin + j * groups);
        }
        const Float8 mean = pairs.mean;
        const bool done =
            quarters == 4
                ? DispatchRegions<windowed, 4>(regions, sources, mean, y, pass, begin, end)
                : DispatchRegions<windowed, 2>(regions, sources, mean, y, pass, begin, end);
        if (!done) {
            if (quarters == 4) {
                Radix4FirstGroups(pairs, y, pass, begin, end);
            } else {
                Radix2FirstGroups(pairs, y, pass, begin, end);
            }
        }
    }
}

// The split stage for the points 0, n/2 and the pairs (k, n-k) with k in [1, end).
QUORVANE_AVX_TARGET void InverseSplitStageTo(const float* x, float* z, int n, const float* ure,
                                             const float* uim, float scale, int end) {
    InverseSplitEdges(x, z, n, scale);
    const int k = InverseSplitSteps(x, z, n, ure, uim, scale, 1, end);
    InverseSplitBinRange(x, z, n, ure, uim, scale, k, end);
}

QUORVANE_AVX_TARGET void InverseSplitStage(const float* x, float* z, int n, const float* ure,
                                           const float* uim, float scale) {
    InverseSplitStageTo(x, z, n, ure, uim, scale, n / 2);
}

// The last pass: radix 4, of even stride.
QUORVANE_AVX_TARGET void LastPassToSamples(const float* z, float* out, const PassTwiddles& pass) {
    Radix4LastPassToSamples(z, out, pass.stride);
}

} // namespace wide

// The 8-float passes; transforms of 2^kMinAvxFftLog2 frames or more.
struct Wide {
    static constexpr std::size_t kScratchAlignment = 32;
    // The inverse's first pass (stride 1) takes two groups per step.
    static constexpr bool kFirstPassPairs = true;

    template <bool windowed>
    static void FirstPassOfFrame(const FramePoints& f, float* y, const PassTwiddles& pass) {
        wide::FirstPassOfFrame<windowed>(f, y, pass);
    }
    template <bool packed>
    static void FirstPass(const float* x, float* y, const PassTwiddles& pass) {
        if (pass.radix == 4) {
            wide::Radix4FirstPass<packed>(x, y, pass);
        } else {
            wide::Radix2FirstPass<packed>(x, y, pass);
        }
    }
    static void FirstPassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                                int end) {
        if (pass.radix == 4) {
            wide::Radix4FirstPassGroups(x, y, pass, begin, end);
        } else {
            wide::Radix2FirstPassGroups(x, y, pass, begin, end);
        }
    }
    static void LaterPass(const float* x, float* y, const PassTwiddles& pass) {
        wide::Radix4Pass(x, y, pass);
    }
    static void LaterPassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                                int end) {
        wide::Radix4PassGroups(x, y, pass, begin, end);
    }
    // Both bounds of the pruned pass rounded up to even: points go in pairs.
    static void PrunedPass(const float* x, float* y, const PassTwiddles& pass, int bins) {
        wide::Radix4PassPruned(x, y, pass, (bins + 1) & ~1, bins & ~1);
    }
    static void FinalStage(const float* z, float* out, int n, const float* ure, const float* uim) {
        wide::FinalStage(z, out, n, ure, uim);
    }
    static void FinalStageLowBins(const float* z, float* out, int n, const float* ure,
                                  const float* uim, int bins) {
        wide::FinalStageLowBins(z, out, n, ure, uim, bins);
    }
    static void InverseSplitStage(const float* x, float* z, int n, const float* ure,
                                  const float* uim, float scale) {
        wide::InverseSplitStage(x, z, n, ure, uim, scale);
    }
    static void InverseSplitStageTo(const float* x, float* z, int n, const float* ure,
                                    const float* uim, float scale, int end) {
        wide::InverseSplitStageTo(x, z, n, ure, uim, scale, end);
    }
    static void LastPassToSamples(const float* z, float* out, const PassTwiddles& pass) {
        wide::LastPassToSamples(z, out, pass);
    }
};

} // namespace
} // namespace vector_kernel

using namespace vector_kernel;

// Below 2^kMinAvxFftLog2 frames a pass has too few groups or points for pairs: the 4-float
// kernel runs.

QUORVANE_AVX_TARGET void AvxKernelOfFrame(SpectrumFrame* data, int m, const SizeTables& tables,
                                          const AnalysisFrame& frame, int bins) {
    if (m < kMinAvxFftLog2) {
        VectorKernelOfFrame(data, m, tables, frame, bins);
    } else {
        ForwardDriverOfFrame<Wide>(data, m, tables, frame, bins);
    }
}

QUORVANE_AVX_TARGET void AvxKernelBelow(SpectrumFrame* data, int m, const SizeTables& tables,
                                        int bins) {
    if (m < kMinAvxFftLog2) {
        VectorKernelBelow(data, m, tables, bins);
    } else {
        ForwardDriverBelow<Wide>(data, m, tables, bins);
    }
}

QUORVANE_AVX_TARGET void AvxKernel(SpectrumFrame* data, int m, const SizeTables& tables) {
    AvxKernelBelow(data, m, tables, 0);
}

QUORVANE_AVX_TARGET void InverseAvxKernel(SpectrumFrame* data, int m, const SizeTables& tables,
                                          float scale) {
    if (m < kMinAvxFftLog2) {
        InverseVectorKernel(data, m, tables, scale);
    } else {
        InverseDriver<Wide>(data, m, tables, scale);
    }
}

QUORVANE_AVX_TARGET void InverseAvxKernelBounded(SpectrumFrame* data, int m,
                                                 const SizeTables& tables, float scale,
                                                 int keptBins) {
    if (m < kMinAvxFftLog2) {
        InverseVectorKernelBounded(data, m, tables, scale, keptBins);
    } else {
        InverseDriverBounded<Wide>(data, m, tables, scale, keptBins);
    }
}

} // namespace quorvane::fft_detail

#endif
