// Vector kernel of the stereo real FFT: one SpectrumFrame is one 4-float vector, so each
// butterfly transforms both channels at once.

#include "dsp/RealFftTables.h"
#include "dsp/VectorOps.h"

#include <utility>

namespace quorvane::fft_detail {
namespace {

using namespace simd;
using Vec = Float4;

// Vector `index` of an array of SpectrumFrame-sized vectors.
inline Vec Load(const float* base, int index) {
    return simd::Load(base + 4 * index);
}
inline void Store(float* base, int index, Vec v) {
    simd::Store(base + 4 * index, v);
}

// Packing of the real input: complex point i holds samples 2i and 2i+1 of each channel,
// which sit in the real slots of bins 2i and 2i+1.
inline Vec LoadPacked(const float* raw, int index) {
    const Vec even = simd::Load(raw + 8 * index);
    const Vec odd = simd::Load(raw + 8 * index + 4);
    const Vec t = Shuffle<0, 2, 0, 2>(even, odd); // e0 e2 o0 o2
    return Shuffle<0, 2, 1, 3>(t, t);             // e0 o0 e2 o2
}

template <bool packed> inline Vec LoadInput(const float* base, int index) {
    if constexpr (packed) {
        return LoadPacked(base, index);
    } else {
        return Load(base, index);
    }
}

inline Vec ImagSign() {
    return Make(0.0f, -0.0f, 0.0f, -0.0f);
}
inline Vec Conj(Vec v) {
    return Xor(v, ImagSign());
}
// (x + iy) * -i = y - ix
inline Vec TimesMinusI(Vec v) {
    return Xor(SwapPairs(v), ImagSign());
}
inline Vec Twiddle(Vec v, Vec wr, Vec wi) {
    return Add(Mul(v, wr), Mul(SwapPairs(v), wi));
}

// The radix-4 butterfly before its twiddles: y0..y3 are the four outputs of a, b, c, d.
inline void Butterfly4(Vec a, Vec b, Vec c, Vec d, Vec& y0, Vec& y1, Vec& y2, Vec& y3) {
    const Vec apc = Add(a, c);
    const Vec amc = Sub(a, c);
    const Vec bpd = Add(b, d);
    const Vec mbmd = TimesMinusI(Sub(b, d));
    y0 = Add(apc, bpd);
    y1 = Add(amc, mbmd);
    y2 = Sub(apc, bpd);
    y3 = Sub(amc, mbmd);
}

// Radix-4 Stockham pass (decimation in frequency, natural order in and out).
template <bool packed> void Radix4Pass(const float* x, float* y, const PassTwiddles& pass) {
    const int s = pass.stride;
    const int groups = pass.length / 4;
    const int quarter = s * groups;
    for (int p = 0; p < groups; ++p) {
        const int in = s * p;
        const int out = 4 * s * p;
        if (p == 0) {
            for (int q = 0; q < s; ++q) {
                const Vec a = LoadInput<packed>(x, in + q);
                const Vec b = LoadInput<packed>(x, in + q + quarter);
                const Vec c = LoadInput<packed>(x, in + q + 2 * quarter);
                const Vec d = LoadInput<packed>(x, in + q + 3 * quarter);
                Vec y0, y1, y2, y3;
                Butterfly4(a, b, c, d, y0, y1, y2, y3);
                Store(y, out + q, y0);
                Store(y, out + q + s, y1);
                Store(y, out + q + 2 * s, y2);
                Store(y, out + q + 3 * s, y3);
            }
            continue;
        }
        const Vec w1r = Load(pass.re, p);
        const Vec w1i = Load(pass.im, p);
        const Vec w2r = Load(pass.re, groups + p);
        const Vec w2i = Load(pass.im, groups + p);
        const Vec w3r = Load(pass.re, 2 * groups + p);
        const Vec w3i = Load(pass.im, 2 * groups + p);
        for (int q = 0; q < s; ++q) {
            const Vec a = LoadInput<packed>(x, in + q);
            const Vec b = LoadInput<packed>(x, in + q + quarter);
            const Vec c = LoadInput<packed>(x, in + q + 2 * quarter);
            const Vec d = LoadInput<packed>(x, in + q + 3 * quarter);
            Vec y0, y1, y2, y3;
            Butterfly4(a, b, c, d, y0, y1, y2, y3);
            Store(y, out + q, y0);
            Store(y, out + q + s, Twiddle(y1, w1r, w1i));
            Store(y, out + q + 2 * s, Twiddle(y2, w2r, w2i));
            Store(y, out + q + 3 * s, Twiddle(y3, w3r, w3i));
        }
    }
}

template <bool packed> void Radix2Pass(const float* x, float* y, const PassTwiddles& pass) {
    const int s = pass.stride;
    const int groups = pass.length / 2;
    const int half = s * groups;
    for (int p = 0; p < groups; ++p) {
        const Vec wr = Load(pass.re, p);
        const Vec wi = Load(pass.im, p);
        for (int q = 0; q < s; ++q) {
            const Vec a = LoadInput<packed>(x, s * p + q);
            const Vec b = LoadInput<packed>(x, s * p + q + half);
            Store(y, 2 * s * p + q, Add(a, b));
            Store(y, 2 * s * p + q + s, Twiddle(Sub(a, b), wr, wi));
        }
    }
}

// Untangles the half-length transform Z of the packed signal into the real spectrum of
// both channels: E = (Z[k] + conj Z[n-k]) / 2 and O = (Z[k] - conj Z[n-k]) / 2i give
// X[k] = E + W^k O and X[k+n] = E - W^k O; the mirrored bins are their conjugates.
// z may be the lower half of out: each pair (k, n-k) is read before it is written.
void FinalStage(const float* z, float* out, int n, const float* ure, const float* uim) {
    const Vec realMask = LaneMask<1, 0, 1, 0>();
    const Vec z0 = Load(z, 0);
    const Vec z0Swapped = SwapPairs(z0);
    Store(out, 0, And(Add(z0, z0Swapped), realMask));
    Store(out, n, And(Sub(z0, z0Swapped), realMask));
    const Vec middle = Load(z, n / 2);
    Store(out, n / 2, Conj(middle));
    Store(out, n + n / 2, middle);
    const Vec half = Broadcast(0.5f);
    for (int k = 1; k < n / 2; ++k) {
        const Vec a = Load(z, k);
        const Vec b = Conj(Load(z, n - k));
        const Vec e = Mul(Add(a, b), half);
        const Vec t = Twiddle(Sub(a, b), Load(ure, k), Load(uim, k));
        const Vec upper = Add(e, t);
        const Vec lower = Sub(e, t);
        Store(out, k, upper);
        Store(out, n + k, lower);
        Store(out, n - k, Conj(lower));
        Store(out, 2 * n - k, Conj(upper));
    }
}

// Inverse of FinalStage. From bins 0 .. n of the spectrum X of 2n real points it forms the
// half-length spectrum Z' = scale * 2Z of the packed signal: with a = X[k], b = conj X[n-k],
// Z'[k] = e + t and Z'[n-k] = conj(e - t), where e = a + b and t = i W^-k (a - b). It stores
// conj Z', so the forward passes that follow compute the conjugate of the inverse transform.
// The imaginary parts of bins 0 and n are taken as zero. z may be x: each pair (k, n-k) is
// read before it is written.
void InverseSplitStage(const float* x, float* z, int n, const float* ure, const float* uim,
                       float scale) {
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
    for (int k = 1; k < n / 2; ++k) {
        const Vec a = Load(x, k);
        const Vec b = Conj(Load(x, n - k));
        const Vec e = Mul(Add(a, b), single);
        const Vec d = Mul(Sub(a, b), twice);
        // conj(U_k) * d, with U_k the forward twiddle.
        const Vec t = Sub(Mul(d, Load(ure, k)), Mul(SwapPairs(d), Load(uim, k)));
        Store(z, k, Conj(Add(e, t)));
        Store(z, n - k, Sub(e, t));
    }
}

// Complex point j of the conjugated inverse, v = conj(x[2j] + i x[2j+1]) per channel, as the
// two time frames 2j and 2j+1 in the real slots, imaginary slots cleared.
inline void StoreSamplePair(float* out, int j, Vec v) {
    const Vec realMask = LaneMask<1, 0, 1, 0>();
    const Vec realSign = Make(-0.0f, 0.0f, -0.0f, 0.0f);
    const Vec odd = PairHighToLow(v);
    Store(out, 2 * j, And(v, realMask));
    Store(out, 2 * j + 1, Xor(odd, realSign));
}

// The last Stockham pass (one group, no twiddles), writing time frames instead of points:
// the result fills all 2n frames, so z must not be part of out.
void LastPassToSamples(const float* z, float* out, const PassTwiddles& pass) {
    const int s = pass.stride;
    if (pass.radix == 2) {
        for (int q = 0; q < s; ++q) {
            const Vec a = Load(z, q);
            const Vec b = Load(z, q + s);
            StoreSamplePair(out, q, Add(a, b));
            StoreSamplePair(out, q + s, Sub(a, b));
        }
        return;
    }
    for (int q = 0; q < s; ++q) {
        const Vec a = Load(z, q);
        const Vec b = Load(z, q + s);
        const Vec c = Load(z, q + 2 * s);
        const Vec d = Load(z, q + 3 * s);
        Vec y0, y1, y2, y3;
        Butterfly4(a, b, c, d, y0, y1, y2, y3);
        StoreSamplePair(out, q, y0);
        StoreSamplePair(out, q + s, y1);
        StoreSamplePair(out, q + 2 * s, y2);
        StoreSamplePair(out, q + 3 * s, y3);
    }
}

// The frames as one float array: a pointer to the whole frame, not to its first member, so
// compilers see the vector loads and stores stay inside the buffer.
inline float* Floats(SpectrumFrame* data) {
    return reinterpret_cast<float*>(data);
}

} // namespace

void VectorKernel(SpectrumFrame* data, int m, const SizeTables& tables) {
    float* raw = Floats(data);
    const int n = 1 << (m - 1);
    // Ping-pong partner of the lower half of data; left uninitialised on purpose.
    alignas(16) float scratch[4 * (kMaxSpectrumBins / 2)];
    const float* source = raw;
    float* target = scratch;
    for (int i = 0; i < tables.passCount; ++i) {
        const PassTwiddles& pass = tables.passes[i];
        if (pass.radix == 4) {
            if (i == 0) {
                Radix4Pass<true>(source, target, pass);
            } else {
                Radix4Pass<false>(source, target, pass);
            }
        } else {
            if (i == 0) {
                Radix2Pass<true>(source, target, pass);
            } else {
                Radix2Pass<false>(source, target, pass);
            }
        }
        source = target;
        target = target == scratch ? raw : scratch;
    }
    FinalStage(source, raw, n, tables.finalRe, tables.finalIm);
}

void InverseVectorKernel(SpectrumFrame* data, int m, const SizeTables& tables, float scale) {
    float* raw = Floats(data);
    const int n = 1 << (m - 1);
    alignas(16) float scratch[4 * (kMaxSpectrumBins / 2)];
    // The last pass expands n points into 2n frames of data, so it must read the scratch
    // area: the split stage starts the ping-pong on whichever side gets there.
    const int last = tables.passCount - 1;
    float* source = last % 2 == 0 ? scratch : raw;
    float* target = source == scratch ? raw : scratch;
    InverseSplitStage(raw, source, n, tables.finalRe, tables.finalIm, scale);
    for (int i = 0; i < last; ++i) {
        const PassTwiddles& pass = tables.passes[i];
        if (pass.radix == 4) {
            Radix4Pass<false>(source, target, pass);
        } else {
            Radix2Pass<false>(source, target, pass);
        }
        std::swap(source, target);
    }
    LastPassToSamples(source, raw, tables.passes[last]);
}

} // namespace quorvane::fft_detail
