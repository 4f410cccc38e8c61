/*
 * Runs stereo real transforms by handing each call to a kernel chosen at run time, along with the
 * precomputed twiddles for its size. One table object, built on first use, holds the twiddles of
 * all sizes and the kernel pointers, and every entry point except the reference goes through it.
 * The public wrappers check only the size exponent, then pass their other arguments on unchanged.
 * A slow double-precision transform at the end shares none of this state.
 */
#include "dsp/RealFft.h"

#include "dsp/RealFftTables.h"
#include "dsp/VectorOpsAvx.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace quorvane {
namespace {

using fft_detail::PassTwiddles;
using fft_detail::SizeTables;

// Owns the twiddles of all sizes in one buffer, with sizes holding raw pointers into it. A move
// keeps the buffer and so the pointers; a copy would still point into the source's storage.
// Entries of sizes below kMinFftLog2 are never filled.
struct Tables {
    std::vector<float> storage;
    SizeTables sizes[kMaxFftLog2 + 1];
    // The five kernel pointers start at the baseline versions and are replaced together, so the
    // forward and inverse routines come from the same family.
    fft_detail::ForwardKernel forward = fft_detail::VectorKernel;
    fft_detail::InverseKernel inverse = fft_detail::InverseVectorKernel;
    fft_detail::InverseBoundedKernel inverseBounded = fft_detail::InverseVectorKernelBounded;
    fft_detail::FrameKernel frameForward = fft_detail::VectorKernelOfFrame;
    fft_detail::PrunedKernel prunedForward = fft_detail::VectorKernelBelow;
};

// Appends W^index of a transform of the given length in the two-vector form of
// PassTwiddles; the angle is reduced and evaluated in extended precision.
void AppendTwiddle(std::vector<float>& re, std::vector<float>& im, long double cosine,
                   long double sine) {
    const float c = static_cast<float>(cosine);
    const float s = static_cast<float>(sine);
    // Each twiddle becomes four floats c c c c and four floats -s s -s s. For values stored as
    // real, imaginary pairs, x * re plus pair-swapped x * im is then the complex product: (a, b)
    // gives (ac - bs, bc + as).
    for (int lane = 0; lane < 2; ++lane) {
        re.push_back(c);
        re.push_back(c);
        im.push_back(-s);
        im.push_back(s);
    }
}

// The L suffix matters: without it the literal would be rounded to double before the angles are
// computed.
constexpr long double kTwoPi = 6.283185307179586476925286766559L;

Tables BuildTables() {
    Tables tables;
    // Offsets first: the pointers are set once the storage stops growing.
    struct Pending {
        int size;
        int pass; // -1: final stage
        std::size_t reOffset;
        std::size_t imOffset;
    };
    // Storage may reallocate at every insert, which would invalidate pointers taken earlier, so
    // positions are kept as offsets until all sizes are in.
    std::vector<Pending> pending;
    std::vector<float>& storage = tables.storage;
    for (int m = kMinFftLog2; m <= kMaxFftLog2; ++m) {
        SizeTables& size = tables.sizes[m];
        const int n = 1 << (m - 1); // complex points of the packed transform
        int log2Remaining = m - 1;
        int length = n;
        int stride = 1;
        // length * stride stays equal to n through the passes. For m = 4, n is 8: a radix-2 pass
        // of length 8 and stride 1, then a radix-4 pass of length 4 and stride 2.
        while (length > 1) {
            // One radix-2 pass first when the exponent is odd, radix 4 after that.
            const int radix = (log2Remaining % 2 == 1) ? 2 : 4;
            // Appends a pass by bumping passCount, so passes sit in execution order and the count
            // has to start at zero.
            PassTwiddles& pass = size.passes[size.passCount++];
            pass.length = length;
            pass.radix = radix;
            pass.stride = stride;
            const int groups = length / radix;
            std::vector<float> re;
            std::vector<float> im;
            // Twiddles lie grouped by j, so W^(j * p) is entry (j - 1) * groups + p. Factor j = 0
            // is always 1 and is not stored.
            for (int j = 1; j < radix; ++j) {
                for (int p = 0; p < groups; ++p) {
                    const long long index = static_cast<long long>(j) * p % length;
                    const long double angle =
                        kTwoPi * static_cast<long double>(index) / static_cast<long double>(length);
                    // The negated sine makes this exp(-i * angle), the forward direction.
                    AppendTwiddle(re, im, std::cos(angle), -std::sin(angle));
                }
            }
            // Both offsets are taken before the inserts below: real parts go in first, imaginary
            // parts directly after them.
            pending.push_back({m, size.passCount - 1, storage.size(), storage.size() + re.size()});
            storage.insert(storage.end(), re.begin(), re.end());
            storage.insert(storage.end(), im.begin(), im.end());
            length /= radix;
            stride *= radix;
            log2Remaining -= radix == 2 ? 1 : 2;
        }
        // U_k = -i/2 * exp(-2 pi i k / N) for k in [0, N/4].
        std::vector<float> re;
        std::vector<float> im;
        const int fullSize = 2 * n;
        // The upper bound is inclusive because bins k and n - k are handled as a pair and k = n /
        // 2 is its own partner. That gives n / 2 + 1 entries, two of them for m = 2.
        for (int k = 0; k <= n / 2; ++k) {
            const long double angle =
                kTwoPi * static_cast<long double>(k) / static_cast<long double>(fullSize);
            const long double c = std::cos(angle);
            const long double s = -std::sin(angle);
            // -i/2 * (c + i s) = s/2 - i c/2
            AppendTwiddle(re, im, 0.5L * s, -0.5L * c);
        }
        pending.push_back({m, -1, storage.size(), storage.size() + re.size()});
        storage.insert(storage.end(), re.begin(), re.end());
        storage.insert(storage.end(), im.begin(), im.end());
    }
#if QUORVANE_VECTORS_AVX
    // Needs both a build with the AVX kernels compiled in and a processor that reports AVX at run
    // time.
    if (simd::CpuHasAvx()) {
        tables.forward = fft_detail::AvxKernel;
        tables.inverse = fft_detail::InverseAvxKernel;
        tables.inverseBounded = fft_detail::InverseAvxKernelBounded;
        tables.frameForward = fft_detail::AvxKernelOfFrame;
        tables.prunedForward = fft_detail::AvxKernelBelow;
    }
#endif
    // Storage has its final size from here on, so addresses into it stay valid.
    for (const Pending& entry : pending) {
        SizeTables& size = tables.sizes[entry.size];
        const float* re = storage.data() + entry.reOffset;
        const float* im = storage.data() + entry.imOffset;
        if (entry.pass < 0) {
            size.finalRe = re;
            size.finalIm = im;
        } else {
            size.passes[entry.pass].re = re;
            size.passes[entry.pass].im = im;
        }
    }
    return tables;
}

const Tables& GetTables() {
    // Built on first use; the initialisation of a function-local static is thread-safe and
    // the tables are never written afterwards.
    static const Tables tables = BuildTables();
    return tables;
}

} // namespace

void RealFft(SpectrumFrame* data, int m) {
    // The check comes before GetTables, so a rejected size neither indexes sizes out of range nor
    // triggers the build.
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const Tables& tables = GetTables();
    tables.forward(data, m, tables.sizes[m]);
}

void RealFftOfFrame(SpectrumFrame* data, int m, const AnalysisFrame& frame, int bins) {
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const Tables& tables = GetTables();
    tables.frameForward(data, m, tables.sizes[m], frame, bins);
}

void RealFftBelow(SpectrumFrame* data, int m, int bins) {
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const Tables& tables = GetTables();
    tables.prunedForward(data, m, tables.sizes[m], bins);
}

void InverseRealFft(SpectrumFrame* data, int m, float scale) {
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const Tables& tables = GetTables();
    tables.inverse(data, m, tables.sizes[m], scale);
}

void InverseRealFftBounded(SpectrumFrame* data, int m, float scale, int keptBins) {
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const Tables& tables = GetTables();
    tables.inverseBounded(data, m, tables.sizes[m], scale, keptBins);
}

namespace fft_detail {

// Unlike the public transforms this does not check m, so the caller must keep it in [kMinFftLog2,
// kMaxFftLog2].
const SizeTables& TablesForSize(int m) {
    return GetTables().sizes[m];
}
// This and the accessors below expose the choice made at build time, and the first call to any of
// them builds the tables.
ForwardKernel SelectedForwardKernel() {
    return GetTables().forward;
}
InverseKernel SelectedInverseKernel() {
    return GetTables().inverse;
}
InverseBoundedKernel SelectedInverseBoundedKernel() {
    return GetTables().inverseBounded;
}
FrameKernel SelectedFrameKernel() {
    return GetTables().frameForward;
}
PrunedKernel SelectedPrunedKernel() {
    return GetTables().prunedForward;
}

} // namespace fft_detail

// Calling GetTables is the whole effect; repeated calls find the tables already built.
void PrepareRealFft() {
    (void)GetTables();
}

void RealFftReference(SpectrumFrame* data, int m) {
    if (m < kMinFftLog2 || m > kMaxFftLog2) {
        return;
    }
    const int size = 1 << m;
    // Works on its own double copies, allocated per call, and writes data only at the end, so the
    // input is read in full before any bin is overwritten.
    std::vector<std::complex<double>> left(size);
    std::vector<std::complex<double>> right(size);
    // Bit-reversed copy, then iterative radix-2 decimation in time.
    for (int i = 0; i < size; ++i) {
        int reversed = 0;
        for (int bit = 0; bit < m; ++bit) {
            // Bit number bit of i moves to position m - 1 - bit. With m = 3, index 3 (011) lands
            // at 6 (110).
            reversed |= ((i >> bit) & 1) << (m - 1 - bit);
        }
        left[reversed] = data[i].leftReal;
        right[reversed] = data[i].rightReal;
    }
    const double pi = 3.14159265358979323846;
    // Each round merges pairs of finished transforms of span / 2 points into one of span points,
    // so the spans must run upward from 2.
    for (int span = 2; span <= size; span *= 2) {
        for (int start = 0; start < size; start += span) {
            for (int k = 0; k < span / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, -2.0 * pi * k / span);
                for (std::vector<std::complex<double>>* channel : {&left, &right}) {
                    std::complex<double>& a = (*channel)[start + k];
                    std::complex<double>& b = (*channel)[start + k + span / 2];
                    // The product is saved first because b is overwritten next, and b is written
                    // before a because it still needs the old a.
                    const std::complex<double> t = w * b;
                    b = a - t;
                    a = a + t;
                }
            }
        }
    }
    for (int k = 0; k < size; ++k) {
        data[k].leftReal = static_cast<float>(left[k].real());
        data[k].leftImag = static_cast<float>(left[k].imag());
        data[k].rightReal = static_cast<float>(right[k].real());
        data[k].rightImag = static_cast<float>(right[k].imag());
    }
}

} // namespace quorvane
