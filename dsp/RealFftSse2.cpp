// Baseline kernel of the stereo real FFT: one SpectrumFrame is one SSE register, so each
// butterfly transforms both channels at once. SSE2 is part of every x86-64 processor.

#include "dsp/RealFftTables.h"

#include <emmintrin.h>

namespace quorvane::fft_detail {
namespace {

using Vec = __m128;

inline Vec Load(const float* base, int index) { return _mm_load_ps(base + 4 * index); }
inline void Store(float* base, int index, Vec v) { _mm_store_ps(base + 4 * index, v); }

// Packing of the real input: complex point i holds samples 2i and 2i+1 of each channel,
// which sit in the real slots of bins 2i and 2i+1.
inline Vec LoadPacked(const float* raw, int index) {
    const Vec even = _mm_load_ps(raw + 8 * index);
    const Vec odd = _mm_load_ps(raw + 8 * index + 4);
    const Vec t = _mm_shuffle_ps(even, odd, _MM_SHUFFLE(2, 0, 2, 0)); // e0 e2 o0 o2
    return _mm_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 2, 0));            // e0 o0 e2 o2
}

template <bool packed>
inline Vec LoadInput(const float* base, int index) {
    if constexpr (packed) {
        return LoadPacked(base, index);
    } else {
        return Load(base, index);
    }
}

inline Vec ImagSign() { return _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f); }
inline Vec SwapReIm(Vec v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)); }
inline Vec Conj(Vec v) { return _mm_xor_ps(v, ImagSign()); }
// (x + iy) * -i = y - ix
inline Vec TimesMinusI(Vec v) { return _mm_xor_ps(SwapReIm(v), ImagSign()); }
inline Vec Twiddle(Vec v, Vec wr, Vec wi) {
    return _mm_add_ps(_mm_mul_ps(v, wr), _mm_mul_ps(SwapReIm(v), wi));
}

// Radix-4 Stockham pass (decimation in frequency, natural order in and out).
template <bool packed>
void Radix4Pass(const float* x, float* y, const PassTwiddles& pass) {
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
                const Vec apc = _mm_add_ps(a, c);
                const Vec amc = _mm_sub_ps(a, c);
                const Vec bpd = _mm_add_ps(b, d);
                const Vec mbmd = TimesMinusI(_mm_sub_ps(b, d));
                Store(y, out + q, _mm_add_ps(apc, bpd));
                Store(y, out + q + s, _mm_add_ps(amc, mbmd));
                Store(y, out + q + 2 * s, _mm_sub_ps(apc, bpd));
                Store(y, out + q + 3 * s, _mm_sub_ps(amc, mbmd));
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
            const Vec apc = _mm_add_ps(a, c);
            const Vec amc = _mm_sub_ps(a, c);
            const Vec bpd = _mm_add_ps(b, d);
            const Vec mbmd = TimesMinusI(_mm_sub_ps(b, d));
            Store(y, out + q, _mm_add_ps(apc, bpd));
            Store(y, out + q + s, Twiddle(_mm_add_ps(amc, mbmd), w1r, w1i));
            Store(y, out + q + 2 * s, Twiddle(_mm_sub_ps(apc, bpd), w2r, w2i));
            Store(y, out + q + 3 * s, Twiddle(_mm_sub_ps(amc, mbmd), w3r, w3i));
        }
    }
}

template <bool packed>
void Radix2Pass(const float* x, float* y, const PassTwiddles& pass) {
    const int s = pass.stride;
    const int groups = pass.length / 2;
    const int half = s * groups;
    for (int p = 0; p < groups; ++p) {
        const Vec wr = Load(pass.re, p);
        const Vec wi = Load(pass.im, p);
        for (int q = 0; q < s; ++q) {
            const Vec a = LoadInput<packed>(x, s * p + q);
            const Vec b = LoadInput<packed>(x, s * p + q + half);
            Store(y, 2 * s * p + q, _mm_add_ps(a, b));
            Store(y, 2 * s * p + q + s, Twiddle(_mm_sub_ps(a, b), wr, wi));
        }
    }
}

// Untangles the half-length transform Z of the packed signal into the real spectrum of
// both channels: E = (Z[k] + conj Z[n-k]) / 2 and O = (Z[k] - conj Z[n-k]) / 2i give
// X[k] = E + W^k O and X[k+n] = E - W^k O; the mirrored bins are their conjugates.
// z may be the lower half of out: each pair (k, n-k) is read before it is written.
void FinalStage(const float* z, float* out, int n, const float* ure, const float* uim) {
    const Vec realMask = _mm_castsi128_ps(_mm_set_epi32(0, -1, 0, -1));
    const Vec z0 = Load(z, 0);
    const Vec z0Swapped = SwapReIm(z0);
    Store(out, 0, _mm_and_ps(_mm_add_ps(z0, z0Swapped), realMask));
    Store(out, n, _mm_and_ps(_mm_sub_ps(z0, z0Swapped), realMask));
    const Vec middle = Load(z, n / 2);
    Store(out, n / 2, Conj(middle));
    Store(out, n + n / 2, middle);
    const Vec half = _mm_set1_ps(0.5f);
    for (int k = 1; k < n / 2; ++k) {
        const Vec a = Load(z, k);
        const Vec b = Conj(Load(z, n - k));
        const Vec e = _mm_mul_ps(_mm_add_ps(a, b), half);
        const Vec t = Twiddle(_mm_sub_ps(a, b), Load(ure, k), Load(uim, k));
        const Vec upper = _mm_add_ps(e, t);
        const Vec lower = _mm_sub_ps(e, t);
        Store(out, k, upper);
        Store(out, n + k, lower);
        Store(out, n - k, Conj(lower));
        Store(out, 2 * n - k, Conj(upper));
    }
}

} // namespace

void KernelSse2(SpectrumFrame* data, int m, const SizeTables& tables) {
    float* raw = &data->leftReal;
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

} // namespace quorvane::fft_detail
