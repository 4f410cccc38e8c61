#pragma once

// The stereo real FFT's vector kernel, the part every vector width shares: the 4-float
// passes (one SpectrumFrame is one 4-float vector, so each butterfly transforms both
// channels at once), the analysis frame read in place, the pruning of the inverse, and the
// drivers, one template over the vector width. Internal to the transform: included by
// RealFftKernel.cpp (the 4-float entry points) and RealFftKernelAvx.cpp (the 8-float ones).
// Allocation-free, callable from any thread.

#include "dsp/RealFftTables.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

// Apart from fft_detail, so that argument-dependent lookup on the tables never finds these
// beside the 8-float passes of the same names.
namespace quorvane::fft_detail::vector_kernel {

using namespace simd;
using Vec = Float4;

// Vector `index` of an array of SpectrumFrame-sized vectors.
QUORVANE_VECTOR_INLINE Vec Load(const float* base, int index) {
    return simd::Load(base + 4 * index);
}
inline void Store(float* base, int index, Vec v) {
    simd::Store(base + 4 * index, v);
}

// Packing of the real input: complex point i holds samples 2i and 2i+1 of each channel,
// which sit in the real slots of bins 2i and 2i+1.
QUORVANE_VECTOR_INLINE Vec LoadPacked(const float* raw, int index) {
    const Vec even = simd::Load(raw + 8 * index);
    const Vec odd = simd::Load(raw + 8 * index + 4);
    const Vec t = Shuffle<0, 2, 0, 2>(even, odd); // e0 e2 o0 o2
    return Shuffle<0, 2, 1, 3>(t, t);             // e0 o0 e2 o2
}

template <bool packed> QUORVANE_VECTOR_INLINE Vec LoadInput(const float* base, int index) {
    if constexpr (packed) {
        return LoadPacked(base, index);
    } else {
        return Load(base, index);
    }
}

QUORVANE_VECTOR_INLINE Vec ImagSign() {
    return Make(0.0f, -0.0f, 0.0f, -0.0f);
}
// The twiddles of one group of a radix-4 pass, for outputs 1, 2 and 3.
struct GroupTwiddles {
    Vec r1, i1, r2, i2, r3, i3;
};

// A pass's input points where they are stored: packed real input (the first pass of a
// forward transform) or points.
template <bool packed> struct StoredPoints {
    const float* x;
    QUORVANE_VECTOR_INLINE Vec operator()(int index) const { return LoadInput<packed>(x, index); }
};

// The twiddles of group p of a radix-4 pass.
QUORVANE_VECTOR_INLINE GroupTwiddles TwiddlesOfGroup(const PassTwiddles& pass, int p) {
    const int groups = pass.length / 4;
    return {Load(pass.re, p),
            Load(pass.im, p),
            Load(pass.re, groups + p),
            Load(pass.im, groups + p),
            Load(pass.re, 2 * groups + p),
            Load(pass.im, 2 * groups + p)};
}

// Complex point j of the conjugated inverse, v = conj(x[2j] + i x[2j+1]) per channel, as the
// two time frames 2j and 2j+1 in the real slots, imaginary slots cleared.
QUORVANE_VECTOR_INLINE void StoreSamples(float* out, int j, Vec v) {
    const Vec realMask = LaneMask<1, 0, 1, 0>();
    const Vec realSign = Make(-0.0f, 0.0f, -0.0f, 0.0f);
    const Vec odd = PairHighToLow(v);
    Store(out, 2 * j, And(v, realMask));
    Store(out, 2 * j + 1, Xor(odd, realSign));
}

// The radix-4 butterflies and passes, as every width states them.
constexpr int kPointsPerVector = 1;
QUORVANE_VECTOR_INLINE Vec LoadPoints(const float* base, int index) {
    return Load(base, index);
}
QUORVANE_VECTOR_INLINE void StorePoints(float* base, int index, Vec v) {
    Store(base, index, v);
}
QUORVANE_VECTOR_INLINE Vec LoadPartners(const float* base, int index) {
    return Load(base, index);
}
QUORVANE_VECTOR_INLINE void StorePartners(float* base, int index, Vec v) {
    Store(base, index, v);
}
QUORVANE_VECTOR_INLINE Vec Splat(float x) {
    return Broadcast(x);
}
#define QUORVANE_FFT_INLINE QUORVANE_VECTOR_INLINE
#define QUORVANE_FFT_PASS inline
#include "dsp/RealFftWidthPasses.inc"
#undef QUORVANE_FFT_INLINE
#undef QUORVANE_FFT_PASS

template <class Points>
inline void Radix2GroupRange(Points x, float* y, const PassTwiddles& pass, int begin, int end) {
    const int s = pass.stride;
    const int half = s * (pass.length / 2);
    for (int p = begin; p < end; ++p) {
        const Vec wr = Load(pass.re, p);
        const Vec wi = Load(pass.im, p);
        for (int q = 0; q < s; ++q) {
            const Vec a = x(s * p + q);
            const Vec b = x(s * p + q + half);
            Store(y, 2 * s * p + q, Add(a, b));
            Store(y, 2 * s * p + q + s, Twiddle(Sub(a, b), wr, wi));
        }
    }
}

template <bool packed> inline void Radix4Pass(const float* x, float* y, const PassTwiddles& pass) {
    Radix4GroupRange(StoredPoints<packed>{x}, y, pass, 0, pass.length / 4);
}
template <bool packed> inline void Radix2Pass(const float* x, float* y, const PassTwiddles& pass) {
    Radix2GroupRange(StoredPoints<packed>{x}, y, pass, 0, pass.length / 2);
}
inline void Radix4PassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                             int end) {
    Radix4GroupRange(StoredPoints<false>{x}, y, pass, begin, end);
}
inline void Radix2PassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                             int end) {
    Radix2GroupRange(StoredPoints<false>{x}, y, pass, begin, end);
}

// Untangles the half-length transform Z of the packed signal into the real spectrum of
// both channels: E = (Z[k] + conj Z[n-k]) / 2 and O = (Z[k] - conj Z[n-k]) / 2i give
// X[k] = E + W^k O and X[k+n] = E - W^k O; the mirrored bins are their conjugates.
// z may be the lower half of out: each pair (k, n-k) is read before it is written.
// FinalStageEdges writes bins 0, n/2, n and 3n/2, which have no partner; FinalStageBins the
// bins k, n-k, n+k and 2n-k for k in [begin, n/2).
// Bins 0 and n (the Nyquist bin), both from point 0.
inline void FinalStageOuterEdges(const float* z, float* out, int n) {
    const Vec realMask = LaneMask<1, 0, 1, 0>();
    const Vec z0 = Load(z, 0);
    const Vec z0Swapped = SwapPairs(z0);
    Store(out, 0, And(Add(z0, z0Swapped), realMask));
    Store(out, n, And(Sub(z0, z0Swapped), realMask));
}

inline void FinalStageEdges(const float* z, float* out, int n) {
    FinalStageOuterEdges(z, out, n);
    const Vec middle = Load(z, n / 2);
    Store(out, n / 2, Conj(middle));
    Store(out, n + n / 2, middle);
}

inline void FinalStageBinSpan(const float* z, float* out, int n, const float* ure, const float* uim,
                              int begin, int end) {
    FinalStageBinSteps(z, out, n, ure, uim, begin, end);
}

inline void FinalStageBins(const float* z, float* out, int n, const float* ure, const float* uim,
                           int begin) {
    FinalStageBinSpan(z, out, n, ure, uim, begin, n / 2);
}

inline void FinalStage(const float* z, float* out, int n, const float* ure, const float* uim) {
    FinalStageEdges(z, out, n);
    FinalStageBins(z, out, n, ure, uim, 1);
}

// FinalStage for bins [0, bins) only, 1 <= bins <= n/2: it reads the points [0, bins) and
// (n - bins, n) and leaves the middle bins n/2 and 3n/2 and every bin of the skipped k
// alone. Bin n (the Nyquist bin) comes with bin 0 from point 0.
inline void FinalStageLowBins(const float* z, float* out, int n, const float* ure, const float* uim,
                              int bins) {
    FinalStageOuterEdges(z, out, n);
    FinalStageBinSpan(z, out, n, ure, uim, 1, bins);
}

// ---- the analysis frame read in place (RealFftOfFrame) ----
//
// A complex point of the packed input holds frames 2i and 2i+1, so the first pass asks for
// points. Each region of the frame has its own loader; a point that straddles a region bound
// (only with an odd ov) is put together one sample at a time. Every sample sees the
// operations of the frame's definition in the same order, in single precision, whichever
// way it is loaded, so the bits are those of a filled frame.

struct FramePoints {
    const float* tail;
    const float* block; // frame i >= ov is block frame i - ov
    const float* window;
    Vec mean; // (left, left, right, right): the point layout
    float meanLeft;
    float meanRight;
    int frames; // N
    int ov;
    int riseEnd;     // points [0, riseEnd) are two rising frames
    int middleBegin; // points [middleBegin, middleEnd) are two middle frames
    int middleEnd;
    int fallBegin; // points [fallBegin, N/2) are two falling frames
};

inline FramePoints MakeFramePoints(const AnalysisFrame& frame, int frames) {
    const int ov = frame.overlap;
    return {frame.tail,
            frame.block,
            frame.window,
            Make(frame.meanLeft, frame.meanLeft, frame.meanRight, frame.meanRight),
            frame.meanLeft,
            frame.meanRight,
            frames,
            ov,
            ov / 2,
            (ov + 1) / 2,
            (frames - ov) / 2,
            (frames - ov + 1) / 2};
}

// The block's last ov frames become the overlap store, once the first pass has read the
// old one.
inline void RefillStore(const AnalysisFrame& frame, int frames) {
    const int ov = frame.overlap;
    std::memcpy(frame.tail, frame.block + 2 * (frames - 2 * ov),
                sizeof(float) * 2 * static_cast<std::size_t>(ov));
}

// Two stereo pairs (l0, r0, l1, r1) as the point (l0, l1, r0, r1).
QUORVANE_VECTOR_INLINE Vec PairsAsPoint(const float* pairs) {
    const Vec v = LoadUnaligned(pairs);
    return Shuffle<0, 2, 1, 3>(v, v);
}
// The window entries w[0], w[1] of the point's two frames: (w0, w1, w0, w1).
QUORVANE_VECTOR_INLINE Vec PointWeights(const float* w) {
    const Vec pair = LoadLowPair(Zero(), w);
    return Shuffle<0, 1, 0, 1>(pair, pair);
}

template <bool windowed>
QUORVANE_VECTOR_INLINE float FrameSample(const FramePoints& f, int frame, int channel) {
    const float mean = channel == 0 ? f.meanLeft : f.meanRight;
    if (frame < f.ov) {
        const float x = f.tail[2 * frame + channel] - mean;
        return windowed ? x * f.window[frame] : x;
    }
    const float x = f.block[2 * (frame - f.ov) + channel] - mean;
    if (!windowed || frame < f.frames - f.ov) {
        return x;
    }
    return x * (1.0f - f.window[frame - (f.frames - f.ov)]);
}

template <bool windowed> QUORVANE_VECTOR_INLINE Vec RisingPoint(const FramePoints& f, int i) {
    const Vec v = Sub(PairsAsPoint(f.tail + 4 * i), f.mean);
    if constexpr (windowed) {
        return Mul(v, PointWeights(f.window + 2 * i));
    }
    return v;
}
QUORVANE_VECTOR_INLINE Vec MiddlePoint(const FramePoints& f, int i) {
    return Sub(PairsAsPoint(f.block + 4 * i - 2 * f.ov), f.mean);
}
template <bool windowed> QUORVANE_VECTOR_INLINE Vec FallingPoint(const FramePoints& f, int i) {
    const Vec v = MiddlePoint(f, i);
    if constexpr (windowed) {
        const Vec w = PointWeights(f.window + 2 * i - (f.frames - f.ov));
        return Mul(v, Sub(Broadcast(1.0f), w));
    }
    return v;
}

template <bool windowed> QUORVANE_VECTOR_INLINE Vec FramePoint(const FramePoints& f, int i) {
    if (i < f.riseEnd) {
        return RisingPoint<windowed>(f, i);
    }
    if (i >= f.fallBegin) {
        return FallingPoint<windowed>(f, i);
    }
    if (i >= f.middleBegin && i < f.middleEnd) {
        return MiddlePoint(f, i);
    }
    return Make(FrameSample<windowed>(f, 2 * i, 0), FrameSample<windowed>(f, 2 * i + 1, 0),
                FrameSample<windowed>(f, 2 * i, 1), FrameSample<windowed>(f, 2 * i + 1, 1));
}

// The frame's points, for the first pass (stride 1) of the transform.
template <bool windowed> struct PointsOfFrame {
    const FramePoints& f;
    QUORVANE_VECTOR_INLINE Vec operator()(int index) const {
        return FramePoint<windowed>(f, index);
    }
};

// Radix4Pass<true> or Radix2Pass<true>, loading the frame's points.
template <bool windowed>
inline void FirstPassOfFrame(const FramePoints& f, float* y, const PassTwiddles& pass) {
    if (pass.radix == 4) {
        Radix4GroupRange(PointsOfFrame<windowed>{f}, y, pass, 0, pass.length / 4);
    } else {
        Radix2GroupRange(PointsOfFrame<windowed>{f}, y, pass, 0, pass.length / 2);
    }
}

// Inverse of FinalStage. From bins 0 .. n of the spectrum X of 2n real points it forms the
// half-length spectrum Z' = scale * 2Z of the packed signal: with a = X[k], b = conj X[n-k],
// Z'[k] = e + t and Z'[n-k] = conj(e - t), where e = a + b and t = i W^-k (a - b). It stores
// conj Z', so the forward passes that follow compute the conjugate of the inverse transform.
// The imaginary parts of bins 0 and n are taken as zero. z may be x: each pair (k, n-k) is
// read before it is written. InverseSplitEdges forms points 0 and n/2, InverseSplitBins the
// points k and n-k for k in [begin, n/2).
inline void InverseSplitEdges(const float* x, float* z, int n, float scale) {
    const Vec realMask = LaneMask<1, 0, 1, 0>();
    const Vec single = Broadcast(scale);
    const Vec twice = Broadcast(2.0f * scale);
    // Z'[0] = (X[0] + X[n]) + i (X[0] - X[n]), both bins real.
    const Vec dc = And(Load(x, 0), realMask);
    const Vec nyquist = And(Load(x, n), realMask);
    const Vec sum = Add(dc, nyquist);
    const Vec difference = Sub(dc, nyquist);
    // Z'[n/2] = 2 conj X[n/2], stored conjugated.
    const Vec middle = Mul(Load(x, n / 2), twice);
    Store(z, 0, Mul(Sub(sum, SwapPairs(difference)), single));
    Store(z, n / 2, middle);
}

inline void InverseSplitBinRange(const float* x, float* z, int n, const float* ure,
                                 const float* uim, float scale, int begin, int end) {
    InverseSplitSteps(x, z, n, ure, uim, scale, begin, end);
}

inline void InverseSplitBins(const float* x, float* z, int n, const float* ure, const float* uim,
                             float scale, int begin) {
    InverseSplitBinRange(x, z, n, ure, uim, scale, begin, n / 2);
}

inline void InverseSplitStage(const float* x, float* z, int n, const float* ure, const float* uim,
                              float scale) {
    InverseSplitEdges(x, z, n, scale);
    InverseSplitBins(x, z, n, ure, uim, scale, 1);
}

// The last Stockham pass (one group, no twiddles), of radix 2 or 4.
inline void LastPassToSamples(const float* z, float* out, const PassTwiddles& pass) {
    const int s = pass.stride;
    if (pass.radix == 2) {
        for (int q = 0; q < s; ++q) {
            const Vec a = Load(z, q);
            const Vec b = Load(z, q + s);
            StoreSamples(out, q, Add(a, b));
            StoreSamples(out, q + s, Sub(a, b));
        }
        return;
    }
    Radix4LastPassToSamples(z, out, s);
}

// ---- pruning of the inverse for a band-limited spectrum ----
//
// When bins `kept` .. n of the spectrum are zero, the split stage leaves the points
// [kept, n - kept + 1) of the half-length spectrum zero. A Stockham pass of stride s and
// radix r reads, for butterfly sp + q of group p, the points sp + q + j n/r (j < r) and
// writes 4sp + q + js (radix 4) or 2sp + q + js (radix 2): a butterfly is all zero when its
// first input is at or above the zero run's start and its last below its end, so the
// all-zero butterflies form one run, and the groups wholly inside it one run of groups whose
// outputs are again one run of points. Those groups are skipped, and of a zero run only the
// points that the next pass reads are cleared (the ping-pong buffers hold stale points).
//
// Skipping a butterfly of zeros stores +0 where the full computation might have produced
// -0. Values that differ only in the sign of a zero stay so through additions, subtractions
// and multiplications by finite values (x + -0 = x + +0 = x for nonzero x, and a zero result
// of either carries a zero of one sign or the other), so every time frame equals the full
// path's value or is a zero of the other sign; the stages after synthesis only add, multiply
// and compare magnitudes, and the output is rounded to integers, where the two zeros meet.

// A run [begin, end) of points known to be zero (empty: begin >= end).
struct ZeroPoints {
    int begin = 0;
    int end = 0;
};

// The run [low, high) of groups of a pass that read nothing but zero points; `pairs` keeps
// whole pairs of groups, for the AVX passes of stride 1 that take two groups per step.
struct ZeroGroups {
    int low = 0;
    int high = 0;
    bool Empty() const { return low >= high; }
};

inline ZeroGroups FindZeroGroups(const PassTwiddles& pass, int n, ZeroPoints zero, bool pairs) {
    const int s = pass.stride;
    const int lastInput = (pass.radix - 1) * (n / pass.radix); // offset of a butterfly's last input
    if (zero.end - lastInput <= 0) {
        return {};
    }
    int low = (zero.begin + s - 1) / s;
    int high = (zero.end - lastInput) / s;
    if (pairs) {
        low += low & 1;
        high -= high & 1;
    }
    if (low >= high) {
        return {};
    }
    return {low, high};
}

// The zero run a pass leaves when it skips `skipped`.
inline ZeroPoints SkippedOutput(const PassTwiddles& pass, ZeroGroups skipped) {
    if (skipped.Empty()) {
        return {};
    }
    const int width = pass.radix * pass.stride;
    return {width * skipped.low, width * skipped.high};
}

// Clears the points of the zero run that `next` reads: the inputs of its groups outside
// `skipped`, or the whole run when it skips nothing.
inline void ClearReadPoints(float* x, int n, ZeroPoints zero, const PassTwiddles& next,
                            ZeroGroups skipped) {
    const auto clear = [&](int begin, int end) {
        begin = std::max(begin, zero.begin);
        end = std::min(end, zero.end);
        if (begin < end) {
            std::memset(x + 4 * begin, 0,
                        sizeof(float) * 4 * static_cast<std::size_t>(end - begin));
        }
    };
    if (skipped.Empty()) {
        clear(zero.begin, zero.end);
        return;
    }
    const int part = n / next.radix;
    const int s = next.stride;
    for (int j = 0; j < next.radix; ++j) {
        clear(j * part, j * part + s * skipped.low);
        clear(j * part + s * skipped.high, (j + 1) * part);
    }
}

// The zero run the split stage leaves for a spectrum whose bins kept .. n are zero, and the
// bins it must still untangle, [1, SplitEnd).
inline int SplitEnd(int kept) {
    return std::max(kept, 1);
}
inline ZeroPoints SplitZeroRun(int n, int kept) {
    return {SplitEnd(kept), n - SplitEnd(kept) + 1};
}

// The frames as one float array: a pointer to the whole frame, not to its first member, so
// compilers see the vector loads and stores stay inside the buffer.
inline float* Floats(SpectrumFrame* data) {
    return reinterpret_cast<float*>(data);
}

// ---- one set of drivers for every vector width ----
//
// A driver runs the passes of one transform; `Width` names the passes of one vector width
// (Narrow: a point per 4-float vector; Wide: two points per 8-float vector). Only the first
// pass has radix 2 or stride 1.

// The 4-float passes.
struct Narrow {
    static constexpr std::size_t kScratchAlignment = 16;
    // The inverse's first pass skips groups of zero input one at a time.
    static constexpr bool kFirstPassPairs = false;

    // The first pass reading the analysis frame in place.
    template <bool windowed>
    static void FirstPassOfFrame(const FramePoints& f, float* y, const PassTwiddles& pass) {
        vector_kernel::FirstPassOfFrame<windowed>(f, y, pass);
    }
    // The first pass, from packed real input (forward) or points (inverse).
    template <bool packed>
    static void FirstPass(const float* x, float* y, const PassTwiddles& pass) {
        if (pass.radix == 4) {
            Radix4Pass<packed>(x, y, pass);
        } else {
            Radix2Pass<packed>(x, y, pass);
        }
    }
    static void FirstPassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                                int end) {
        if (pass.radix == 4) {
            Radix4PassGroups(x, y, pass, begin, end);
        } else {
            Radix2PassGroups(x, y, pass, begin, end);
        }
    }
    static void LaterPass(const float* x, float* y, const PassTwiddles& pass) {
        Radix4Pass<false>(x, y, pass);
    }
    static void LaterPassGroups(const float* x, float* y, const PassTwiddles& pass, int begin,
                                int end) {
        Radix4PassGroups(x, y, pass, begin, end);
    }
    // A later pass computing only what the bins [0, bins) need.
    static void PrunedPass(const float* x, float* y, const PassTwiddles& pass, int bins) {
        Radix4PassPruned(x, y, pass, bins, bins - 1);
    }
    static void FinalStage(const float* z, float* out, int n, const float* ure, const float* uim) {
        vector_kernel::FinalStage(z, out, n, ure, uim);
    }
    static void FinalStageLowBins(const float* z, float* out, int n, const float* ure,
                                  const float* uim, int bins) {
        vector_kernel::FinalStageLowBins(z, out, n, ure, uim, bins);
    }
    static void InverseSplitStage(const float* x, float* z, int n, const float* ure,
                                  const float* uim, float scale) {
        vector_kernel::InverseSplitStage(x, z, n, ure, uim, scale);
    }
    // The split stage for the points 0, n/2 and the pairs (k, n-k) with k in [1, end).
    static void InverseSplitStageTo(const float* x, float* z, int n, const float* ure,
                                    const float* uim, float scale, int end) {
        InverseSplitEdges(x, z, n, scale);
        InverseSplitBinRange(x, z, n, ure, uim, scale, 1, end);
    }
    static void LastPassToSamples(const float* z, float* out, const PassTwiddles& pass) {
        vector_kernel::LastPassToSamples(z, out, pass);
    }
};

// The passes after the first, from scratch, and the final stage into raw; pruned to bins
// [0, bins) when 1 <= bins <= n/2.
template <class Width>
inline void LaterPasses(float* scratch, float* raw, int n, const SizeTables& tables, int bins) {
    const bool pruned = bins > 0 && bins <= n / 2;
    float* source = scratch;
    float* target = raw;
    for (int i = 1; i < tables.passCount; ++i) {
        if (pruned) {
            Width::PrunedPass(source, target, tables.passes[i], bins);
        } else {
            Width::LaterPass(source, target, tables.passes[i]);
        }
        std::swap(source, target);
    }
    if (pruned) {
        Width::FinalStageLowBins(source, raw, n, tables.finalRe, tables.finalIm, bins);
    } else {
        Width::FinalStage(source, raw, n, tables.finalRe, tables.finalIm);
    }
}

// The forward transform of the analysis frame, read in place.
template <class Width>
inline void ForwardDriverOfFrame(SpectrumFrame* data, int m, const SizeTables& tables,
                                 const AnalysisFrame& frame, int bins) {
    float* raw = Floats(data);
    const int n = 1 << (m - 1);
    alignas(Width::kScratchAlignment) float scratch[4 * (kMaxSpectrumBins / 2)];
    const FramePoints points = MakeFramePoints(frame, 2 * n);
    if (frame.window != nullptr) {
        Width::template FirstPassOfFrame<true>(points, scratch, tables.passes[0]);
    } else {
        Width::template FirstPassOfFrame<false>(points, scratch, tables.passes[0]);
    }
    RefillStore(frame, 2 * n);
    LaterPasses<Width>(scratch, raw, n, tables, bins);
}

// The forward transform of the data in place, pruned to bins [0, bins) when bins > 0.
template <class Width>
inline void ForwardDriverBelow(SpectrumFrame* data, int m, const SizeTables& tables, int bins) {
    float* raw = Floats(data);
    const int n = 1 << (m - 1);
    alignas(Width::kScratchAlignment) float scratch[4 * (kMaxSpectrumBins / 2)];
    Width::template FirstPass<true>(raw, scratch, tables.passes[0]);
    LaterPasses<Width>(scratch, raw, n, tables, bins);
}

template <class Width>
inline void InverseDriver(SpectrumFrame* data, int m, const SizeTables& tables, float scale) {
    float* raw = Floats(data);
    const int n = 1 << (m - 1);
    alignas(Width::kScratchAlignment) float scratch[4 * (kMaxSpectrumBins / 2)];
    // The last pass expands n points into 2n frames of data, so it must read the scratch
    // area: the split stage starts the ping-pong on whichever side gets there.
    const int last = tables.passCount - 1;
    float* source = last % 2 == 0 ? scratch : raw;
    float* target = source == scratch ? raw : scratch;
    Width::InverseSplitStage(raw, source, n, tables.finalRe, tables.finalIm, scale);
    for (int i = 0; i < last; ++i) {
        const PassTwiddles& pass = tables.passes[i];
        if (i > 0) {
            Width::LaterPass(source, target, pass);
        } else {
            Width::template FirstPass<false>(source, target, pass);
        }
        std::swap(source, target);
    }
    Width::LastPassToSamples(source, raw, tables.passes[last]);
}

// The inverse of a spectrum whose bins from keptBins on are zero: the passes skip the
// groups whose inputs are all zero.
template <class Width>
inline void InverseDriverBounded(SpectrumFrame* data, int m, const SizeTables& tables, float scale,
                                 int keptBins) {
    const int n = 1 << (m - 1);
    if (keptBins > n / 2) {
        InverseDriver<Width>(data, m, tables, scale);
        return;
    }
    float* raw = Floats(data);
    alignas(Width::kScratchAlignment) float scratch[4 * (kMaxSpectrumBins / 2)];
    const int last = tables.passCount - 1;
    float* source = last % 2 == 0 ? scratch : raw;
    float* target = source == scratch ? raw : scratch;
    Width::InverseSplitStageTo(raw, source, n, tables.finalRe, tables.finalIm, scale,
                               SplitEnd(keptBins));
    ZeroPoints zero = SplitZeroRun(n, keptBins);
    for (int i = 0; i < last; ++i) {
        const PassTwiddles& pass = tables.passes[i];
        const ZeroGroups skipped = FindZeroGroups(pass, n, zero, Width::kFirstPassPairs && i == 0);
        ClearReadPoints(source, n, zero, pass, skipped);
        const int groups = pass.length / pass.radix;
        const int low = skipped.Empty() ? groups : skipped.low;
        const int high = skipped.Empty() ? groups : skipped.high;
        if (i > 0) {
            Width::LaterPassGroups(source, target, pass, 0, low);
            Width::LaterPassGroups(source, target, pass, high, groups);
        } else {
            Width::FirstPassGroups(source, target, pass, 0, low);
            Width::FirstPassGroups(source, target, pass, high, groups);
        }
        zero = SkippedOutput(pass, skipped);
        std::swap(source, target);
    }
    ClearReadPoints(source, n, zero, tables.passes[last], {});
    Width::LastPassToSamples(source, raw, tables.passes[last]);
}

} // namespace quorvane::fft_detail::vector_kernel
