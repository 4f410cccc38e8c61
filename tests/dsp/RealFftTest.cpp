#include "dsp/RealFft.h"

#include "dsp/RealFftTables.h"
#include "dsp/VectorOpsAvx.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using Spectrum = std::vector<std::complex<double>>;

struct StereoSpectrum {
    Spectrum left;
    Spectrum right;
};

// Direct O(N^2) DFT in double precision: the definition the transform must meet.
StereoSpectrum DirectDft(const std::vector<double>& left, const std::vector<double>& right) {
    const int size = static_cast<int>(left.size());
    std::vector<double> cosine(size);
    std::vector<double> sine(size);
    for (int j = 0; j < size; ++j) {
        cosine[j] = std::cos(2.0 * M_PI * j / size);
        sine[j] = std::sin(2.0 * M_PI * j / size);
    }
    StereoSpectrum result{Spectrum(size), Spectrum(size)};
    const double* c = cosine.data();
    const double* s = sine.data();
    const double* l = left.data();
    const double* r = right.data();
    const int mask = size - 1;
    for (int k = 0; k < size; ++k) {
        double lr = 0.0, li = 0.0, rr = 0.0, ri = 0.0;
        for (int n = 0, j = 0; n < size; ++n, j = (j + k) & mask) {
            lr += l[n] * c[j];
            li -= l[n] * s[j];
            rr += r[n] * c[j];
            ri -= r[n] * s[j];
        }
        result.left[k] = {lr, li};
        result.right[k] = {rr, ri};
    }
    return result;
}

std::vector<SpectrumFrame> NoiseFrames(int size, unsigned seed) {
    test::NoiseGenerator random(seed);
    const auto uniform = [](test::NoiseGenerator& g) { return g.Symmetric(32767.0f); };
    std::vector<SpectrumFrame> frames(size);
    for (SpectrumFrame& frame : frames) {
        frame.leftReal = uniform(random);
        frame.rightReal = 0.5f * uniform(random) + 1000.0f; // different level and a DC offset
        // The transform must ignore whatever the imaginary slots hold.
        frame.leftImag = uniform(random);
        frame.rightImag = uniform(random);
    }
    return frames;
}

// Largest bin error relative to the RMS bin magnitude of the exact spectrum, both channels.
double RelativeError(const std::vector<SpectrumFrame>& actual, const StereoSpectrum& exact) {
    double energy = 0.0;
    double worst = 0.0;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        energy += std::norm(exact.left[k]) + std::norm(exact.right[k]);
        const std::complex<double> left(actual[k].leftReal, actual[k].leftImag);
        const std::complex<double> right(actual[k].rightReal, actual[k].rightImag);
        worst = std::max({worst, std::abs(left - exact.left[k]), std::abs(right - exact.right[k])});
    }
    const double rms = std::sqrt(energy / (2.0 * static_cast<double>(actual.size())));
    return worst / rms;
}

using Transform = void (*)(SpectrumFrame*, int);

struct TransformCase {
    std::string name;
    Transform transform;
};

class RealFftSizes : public ::testing::TestWithParam<std::tuple<TransformCase, int>> {};

TEST_P(RealFftSizes, MatchesDirectDftOnNoise) {
    const auto& [transformCase, m] = GetParam();
    const int size = 1 << m;
    std::vector<SpectrumFrame> frames = NoiseFrames(size, 1000u + static_cast<unsigned>(m));
    std::vector<double> left(size);
    std::vector<double> right(size);
    for (int n = 0; n < size; ++n) {
        left[n] = frames[n].leftReal;
        right[n] = frames[n].rightReal;
    }
    // Both transforms are checked against the same exact spectrum, computed once per size.
    static std::map<int, StereoSpectrum> exactBySize;
    if (exactBySize.count(m) == 0) {
        exactBySize[m] = DirectDft(left, right);
    }
    const StereoSpectrum& exact = exactBySize[m];
    transformCase.transform(frames.data(), m);
    // Float rounding grows with the number of passes: the worst of 16384 bins stays near 6e-7
    // of the RMS bin at the largest size. A wrong index or twiddle gives errors of order 1.
    EXPECT_LT(RelativeError(frames, exact), 2e-6) << "N = " << size;
    // A real input has real bins at DC and at half the rate.
    EXPECT_EQ(frames[0].leftImag, 0.0f);
    EXPECT_EQ(frames[0].rightImag, 0.0f);
    EXPECT_EQ(frames[size / 2].leftImag, 0.0f);
    EXPECT_EQ(frames[size / 2].rightImag, 0.0f);
}

const TransformCase kTransforms[] = {{"RealFft", RealFft}, {"Reference", RealFftReference}};

INSTANTIATE_TEST_SUITE_P(AllSizes, RealFftSizes,
                         ::testing::Combine(::testing::ValuesIn(kTransforms),
                                            ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_N" +
                                    std::to_string(1 << std::get<1>(info.param));
                         });

TEST(RealFft, ConstantGoesToDcOnly) {
    for (int m : {2, 7, 13}) {
        const int size = 1 << m;
        const double n = size;
        std::vector<SpectrumFrame> frames(size, SpectrumFrame{1234.5f, 7.0f, -20.0f, 3.0f});
        RealFft(frames.data(), m);
        EXPECT_NEAR(frames[0].leftReal, 1234.5 * n, 1e-6 * 1234.5 * n);
        EXPECT_NEAR(frames[0].rightReal, -20.0 * n, 1e-6 * 20.0 * n);
        double leak = 0.0;
        for (int k = 1; k < size; ++k) {
            leak = std::max(
                {leak, std::fabs(double{frames[k].leftReal}), std::fabs(double{frames[k].leftImag}),
                 std::fabs(double{frames[k].rightReal}), std::fabs(double{frames[k].rightImag})});
        }
        // Exact in principle; float twiddles leave a few epsilons of the DC value.
        EXPECT_LT(leak, 1e-6 * 1234.5 * n) << "N = " << size;
    }
}

TEST(RealFft, ImpulseIsFlat) {
    for (int m : {2, 3, 10, 13}) {
        const int size = 1 << m;
        std::vector<SpectrumFrame> frames(size);
        frames[0].leftReal = 1.0f;
        frames[0].rightReal = -1.0f;
        RealFft(frames.data(), m);
        for (int k = 0; k < size; ++k) {
            ASSERT_NEAR(frames[k].leftReal, 1.0f, 1e-6f) << "N = " << size << " bin " << k;
            ASSERT_NEAR(frames[k].leftImag, 0.0f, 1e-6f) << "N = " << size << " bin " << k;
            ASSERT_NEAR(frames[k].rightReal, -1.0f, 1e-6f) << "N = " << size << " bin " << k;
            ASSERT_NEAR(frames[k].rightImag, 0.0f, 1e-6f) << "N = " << size << " bin " << k;
        }
    }
}

TEST(RealFft, InverseThroughSameRoutineRestoresSignal) {
    for (int m : {4, 13}) {
        const int size = 1 << m;
        const std::vector<SpectrumFrame> input = NoiseFrames(size, 77u);
        std::vector<SpectrumFrame> frames = input;
        RealFft(frames.data(), m);
        for (SpectrumFrame& bin : frames) {
            bin.leftReal += bin.leftImag;
            bin.rightReal += bin.rightImag;
        }
        RealFft(frames.data(), m);
        double worst = 0.0;
        for (int n = 0; n < size; ++n) {
            const double left = (double{frames[n].leftReal} + frames[n].leftImag) / size;
            const double right = (double{frames[n].rightReal} + frames[n].rightImag) / size;
            worst = std::max({worst, std::fabs(left - input[n].leftReal),
                              std::fabs(right - input[n].rightReal)});
        }
        // Full scale is 32767; two transforms in float keep the error below 0.05 of a step.
        EXPECT_LT(worst, 0.05) << "N = " << size;
    }
}

// ---- the inverse for real signals ----

struct StereoSignal {
    std::vector<double> left;
    std::vector<double> right;
};

// Direct O(N^2) inverse in double precision of the conjugate-symmetric spectrum given by
// bins 0 .. N/2 (real parts only at 0 and N/2), times scale: the definition the inverse meets.
StereoSignal DirectInverseDft(const std::vector<SpectrumFrame>& bins, double scale) {
    const int size = static_cast<int>(bins.size());
    const int half = size / 2;
    const int mask = size - 1;
    std::vector<double> cosine(size);
    std::vector<double> sine(size);
    for (int j = 0; j < size; ++j) {
        cosine[j] = std::cos(2.0 * M_PI * j / size);
        sine[j] = std::sin(2.0 * M_PI * j / size);
    }
    StereoSignal result{std::vector<double>(size), std::vector<double>(size)};
    for (int n = 0; n < size; ++n) {
        const double sign = n % 2 == 0 ? 1.0 : -1.0;
        double left = bins[0].leftReal + sign * bins[half].leftReal;
        double right = bins[0].rightReal + sign * bins[half].rightReal;
        // Bins k and N-k together give twice the real part of X[k] exp(2 pi i k n / N).
        for (int k = 1, j = n; k < half; ++k, j = (j + n) & mask) {
            left += 2.0 * (bins[k].leftReal * cosine[j] - bins[k].leftImag * sine[j]);
            right += 2.0 * (bins[k].rightReal * cosine[j] - bins[k].rightImag * sine[j]);
        }
        result.left[n] = scale * left;
        result.right[n] = scale * right;
    }
    return result;
}

// Random bins 0 .. N/2 of two different channels; everything the inverse must ignore (the
// imaginary parts at 0 and N/2, the whole upper half) holds large values.
std::vector<SpectrumFrame> RandomHalfSpectrum(int size, unsigned seed) {
    test::NoiseGenerator random(seed);
    const auto uniform = [](test::NoiseGenerator& g) { return g.Symmetric(1.0f); };
    std::vector<SpectrumFrame> bins(size);
    const float level = 32767.0f * std::sqrt(static_cast<float>(size));
    for (int k = 0; k < size; ++k) {
        bins[k] = {level * uniform(random), level * uniform(random),
                   0.25f * level * uniform(random), 0.25f * level * uniform(random)};
    }
    for (int k = size / 2 + 1; k < size; ++k) {
        bins[k] = {1e9f, -1e9f, 1e9f, -1e9f};
    }
    bins[0].leftImag = 1e9f;
    bins[size / 2].rightImag = -1e9f;
    return bins;
}

// Largest sample error relative to the RMS of the exact signal, both channels.
double RelativeSignalError(const std::vector<SpectrumFrame>& actual, const StereoSignal& exact) {
    double energy = 0.0;
    double worst = 0.0;
    for (std::size_t n = 0; n < actual.size(); ++n) {
        energy += exact.left[n] * exact.left[n] + exact.right[n] * exact.right[n];
        worst = std::max({worst, std::fabs(actual[n].leftReal - exact.left[n]),
                          std::fabs(actual[n].rightReal - exact.right[n])});
    }
    return worst / std::sqrt(energy / (2.0 * static_cast<double>(actual.size())));
}

class InverseRealFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(InverseRealFftSizes, MatchesDirectInverseOnRandomSpectrum) {
    const int m = GetParam();
    const int size = 1 << m;
    std::vector<SpectrumFrame> bins = RandomHalfSpectrum(size, 2000u + static_cast<unsigned>(m));
    // The scale of a synthesis decimated by 2: 1 / (2 N).
    const double scale = 0.5 / size;
    const StereoSignal exact = DirectInverseDft(bins, scale);
    InverseRealFft(bins.data(), m, static_cast<float>(scale));
    // As for the forward transform: float rounding of a few passes stays below 1e-6 of the
    // RMS sample; a wrong index, twiddle or sign gives errors of order 1.
    EXPECT_LT(RelativeSignalError(bins, exact), 2e-6) << "N = " << size;
    for (int n = 0; n < size; ++n) {
        ASSERT_EQ(bins[n].leftImag, 0.0f) << "N = " << size << " frame " << n;
        ASSERT_EQ(bins[n].rightImag, 0.0f) << "N = " << size << " frame " << n;
    }
}

TEST_P(InverseRealFftSizes, AgreesWithIdentityThroughReference) {
    // The Hartley-style identity through the plain forward reference, in the form the
    // synthesis used before the inverse existed: mirror, Re + Im in, (Re + Im) / N out.
    const int m = GetParam();
    const int size = 1 << m;
    const std::vector<SpectrumFrame> input =
        RandomHalfSpectrum(size, 3000u + static_cast<unsigned>(m));
    std::vector<SpectrumFrame> identity = input;
    identity[0].leftImag = identity[0].rightImag = 0.0f;
    identity[size / 2].leftImag = identity[size / 2].rightImag = 0.0f;
    for (int k = size / 2 + 1; k < size; ++k) {
        const SpectrumFrame& partner = identity[size - k];
        identity[k].leftReal = partner.leftReal - partner.leftImag;
        identity[k].rightReal = partner.rightReal - partner.rightImag;
    }
    for (int k = 0; k <= size / 2; ++k) {
        identity[k].leftReal += identity[k].leftImag;
        identity[k].rightReal += identity[k].rightImag;
    }
    RealFftReference(identity.data(), m);
    StereoSignal expected{std::vector<double>(size), std::vector<double>(size)};
    for (int n = 0; n < size; ++n) {
        expected.left[n] = (double{identity[n].leftReal} + identity[n].leftImag) / size;
        expected.right[n] = (double{identity[n].rightReal} + identity[n].rightImag) / size;
    }
    std::vector<SpectrumFrame> bins = input;
    InverseRealFft(bins.data(), m, 1.0f / static_cast<float>(size));
    // The reference rounds to float once per bin, so the bound is that of the direct test.
    EXPECT_LT(RelativeSignalError(bins, expected), 2e-6) << "N = " << size;
}

TEST_P(InverseRealFftSizes, UndoesForwardTransform) {
    const int m = GetParam();
    const int size = 1 << m;
    const std::vector<SpectrumFrame> input = NoiseFrames(size, 4000u + static_cast<unsigned>(m));
    std::vector<SpectrumFrame> frames = input;
    RealFft(frames.data(), m);
    InverseRealFft(frames.data(), m, 1.0f / static_cast<float>(size));
    double worst = 0.0;
    for (int n = 0; n < size; ++n) {
        worst = std::max({worst, std::fabs(double{frames[n].leftReal} - input[n].leftReal),
                          std::fabs(double{frames[n].rightReal} - input[n].rightReal)});
    }
    // Full scale is 32767; two float transforms keep the error below 0.05 of a step.
    EXPECT_LT(worst, 0.05) << "N = " << size;
}

INSTANTIATE_TEST_SUITE_P(AllSizes, InverseRealFftSizes,
                         ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1), [](const auto& info) {
                             std::string name = "N";
                             name += std::to_string(1 << info.param);
                             return name;
                         });

// ---- the AVX kernel against the 4-float kernel ----

// Inputs for the bit-for-bit comparison: programme levels, values so small that the
// passes work on denormals, and an impulse whose spectrum is full of exact (signed) zeros.
struct KernelInput {
    std::string name;
    float level; // factor on noise of full scale 32767; 0: an impulse of 1 at frame 3
};

const KernelInput kKernelInputs[] = {{"Programme", 1.0f}, {"Denormal", 1e-41f}, {"Impulse", 0.0f}};

[[maybe_unused]] std::vector<SpectrumFrame> KernelFrames(int size, const KernelInput& input,
                                                         unsigned seed) {
    std::vector<SpectrumFrame> frames = NoiseFrames(size, seed);
    for (SpectrumFrame& frame : frames) {
        if (input.level == 0.0f) {
            frame.leftReal = frame.rightReal = 0.0f; // the imaginary slots keep their noise
        } else {
            frame.leftReal *= input.level;
            frame.rightReal *= input.level;
        }
    }
    if (input.level == 0.0f) {
        frames[3].leftReal = 1.0f;
        frames[3].rightReal = -1.0f;
    }
    return frames;
}

// The first frame where the two buffers differ in any bit, or -1.
int FirstDifferentFrame(const std::vector<SpectrumFrame>& a, const std::vector<SpectrumFrame>& b) {
    for (std::size_t n = 0; n < a.size(); ++n) {
        const float x[4] = {a[n].leftReal, a[n].leftImag, a[n].rightReal, a[n].rightImag};
        const float y[4] = {b[n].leftReal, b[n].leftImag, b[n].rightReal, b[n].rightImag};
        for (int slot = 0; slot < 4; ++slot) {
            if (std::bit_cast<std::uint32_t>(x[slot]) != std::bit_cast<std::uint32_t>(y[slot])) {
                return static_cast<int>(n);
            }
        }
    }
    return -1;
}

class KernelAgreement : public ::testing::TestWithParam<std::tuple<KernelInput, int>> {
protected:
    void SetUp() override {
        if (!simd::CpuHasAvx()) {
            GTEST_SKIP() << "this processor or build has no AVX kernel";
        }
    }
};

#if QUORVANE_VECTORS_AVX
TEST_P(KernelAgreement, ForwardGivesTheSameBits) {
    const auto& [input, m] = GetParam();
    const int size = 1 << m;
    std::vector<SpectrumFrame> vector = KernelFrames(size, input, 5000u + static_cast<unsigned>(m));
    std::vector<SpectrumFrame> avx = vector;
    fft_detail::VectorKernel(vector.data(), m, fft_detail::TablesForSize(m));
    fft_detail::AvxKernel(avx.data(), m, fft_detail::TablesForSize(m));
    EXPECT_EQ(FirstDifferentFrame(vector, avx), -1) << input.name << ", N = " << size;
}

TEST_P(KernelAgreement, InverseGivesTheSameBits) {
    const auto& [input, m] = GetParam();
    const int size = 1 << m;
    // A spectrum of the input, so the inverse sees realistic bins (and the impulse's zeros),
    // with large values in everything it must ignore.
    std::vector<SpectrumFrame> vector = KernelFrames(size, input, 6000u + static_cast<unsigned>(m));
    fft_detail::VectorKernel(vector.data(), m, fft_detail::TablesForSize(m));
    vector[0].leftImag = 1e9f;
    vector[size / 2].rightImag = -1e9f;
    for (int k = size / 2 + 1; k < size; ++k) {
        vector[k] = {1e9f, -1e9f, 1e9f, -1e9f};
    }
    std::vector<SpectrumFrame> avx = vector;
    // 1/N undoes the forward transform; 1/(2N) is the scale of a decimated synthesis.
    const float scale = (m % 2 == 0 ? 1.0f : 0.5f) / static_cast<float>(size);
    fft_detail::InverseVectorKernel(vector.data(), m, fft_detail::TablesForSize(m), scale);
    fft_detail::InverseAvxKernel(avx.data(), m, fft_detail::TablesForSize(m), scale);
    EXPECT_EQ(FirstDifferentFrame(vector, avx), -1) << input.name << ", N = " << size;
}
#endif

INSTANTIATE_TEST_SUITE_P(AllSizes, KernelAgreement,
                         ::testing::Combine(::testing::ValuesIn(kKernelInputs),
                                            ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_N" +
                                    std::to_string(1 << std::get<1>(info.param));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KernelAgreement);

// ---- the inverse of a low-pass band, zero from a bin up to N/2 ----

// Each kernel's bounded inverse against its full inverse. The bounded one may leave +0 where
// the full one gives -0 (it skips butterflies of zeros), so zeros are compared without sign;
// every other bit must agree.
struct BoundedKernel {
    std::string name;
    fft_detail::InverseKernel full;
    fft_detail::InverseBoundedKernel bounded;
    bool needsAvx;
};

const BoundedKernel kBoundedKernels[] = {
    {"Vector", fft_detail::InverseVectorKernel, fft_detail::InverseVectorKernelBounded, false},
#if QUORVANE_VECTORS_AVX
    {"Avx", fft_detail::InverseAvxKernel, fft_detail::InverseAvxKernelBounded, true},
#endif
};

// Kept bins as offset + N * fraction, bounded to [0, N/2 + 1]: the narrow low-passes of the
// band filters, the limits where pruning stops paying, and bounds that keep everything.
struct KeptBound {
    std::string name;
    int offset;
    double fraction;
};

const KeptBound kKeptBounds[] = {
    {"Nothing", 0, 0.0},          {"DcOnly", 1, 0.0},
    {"TwoBins", 2, 0.0},          {"ThreeBins", 3, 0.0},
    {"SeventeenBins", 17, 0.0},   {"Eighth", 0, 0.125},
    {"QuarterLessOne", -1, 0.25}, {"Quarter", 0, 0.25},
    {"QuarterAndOne", 1, 0.25},   {"Half", 0, 0.5},
    {"HalfAndNyquist", 1, 0.5},
};

// The bits of every slot, -0 taken as +0.
std::vector<std::uint32_t> SignlessZeroBits(const std::vector<SpectrumFrame>& frames) {
    std::vector<std::uint32_t> bits;
    for (const SpectrumFrame& frame : frames) {
        for (const float value :
             {frame.leftReal, frame.leftImag, frame.rightReal, frame.rightImag}) {
            bits.push_back(value == 0.0f ? 0u : std::bit_cast<std::uint32_t>(value));
        }
    }
    return bits;
}

class BoundedInverse : public ::testing::TestWithParam<std::tuple<BoundedKernel, KeptBound, int>> {
};

TEST_P(BoundedInverse, GivesTheFullInverseBits) {
    const auto& [kernel, bound, m] = GetParam();
    if (kernel.needsAvx && !simd::CpuHasAvx()) {
        GTEST_SKIP() << "this processor has no AVX";
    }
    const int size = 1 << m;
    const int kept =
        std::clamp(bound.offset + static_cast<int>(size * bound.fraction), 0, size / 2 + 1);
    std::vector<SpectrumFrame> full = NoiseFrames(size, 8000u + static_cast<unsigned>(m));
    fft_detail::VectorKernel(full.data(), m, fft_detail::TablesForSize(m));
    for (int k = kept; k <= size / 2; ++k) {
        full[k] = {0.0f, 0.0f, 0.0f, 0.0f};
    }
    for (int k = size / 2 + 1; k < size; ++k) {
        full[k] = {1e9f, -1e9f, 1e9f, -1e9f}; // implied by symmetry: never read
    }
    std::vector<SpectrumFrame> bounded = full;
    const float scale = 1.0f / static_cast<float>(size);
    // The full inverse runs first, so the bounded one finds a work area full of stale points.
    kernel.full(full.data(), m, fft_detail::TablesForSize(m), scale);
    kernel.bounded(bounded.data(), m, fft_detail::TablesForSize(m), scale, kept);
    const std::vector<std::uint32_t> expected = SignlessZeroBits(full);
    const std::vector<std::uint32_t> actual = SignlessZeroBits(bounded);
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin());
    EXPECT_TRUE(mismatch.first == expected.end())
        << "N = " << size << ", kept " << kept << ": first difference at frame "
        << (mismatch.first - expected.begin()) / 4;
}

INSTANTIATE_TEST_SUITE_P(AllSizes, BoundedInverse,
                         ::testing::Combine(::testing::ValuesIn(kBoundedKernels),
                                            ::testing::ValuesIn(kKeptBounds),
                                            ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    std::get<1>(info.param).name + "_N" +
                                    std::to_string(1 << std::get<2>(info.param));
                         });

// RealFft and InverseRealFft run the AVX kernel exactly where the processor has AVX.
TEST(RealFft, RunsTheKernelOfThisProcessor) {
    const bool avx = simd::CpuHasAvx();
#if QUORVANE_VECTORS_AVX
    EXPECT_EQ(fft_detail::SelectedForwardKernel() == fft_detail::AvxKernel, avx);
    EXPECT_EQ(fft_detail::SelectedInverseKernel() == fft_detail::InverseAvxKernel, avx);
    EXPECT_EQ(fft_detail::SelectedInverseBoundedKernel() == fft_detail::InverseAvxKernelBounded,
              avx);
#else
    EXPECT_FALSE(avx) << "a build without the AVX kernel never reports AVX";
#endif
    EXPECT_EQ(fft_detail::SelectedForwardKernel() == fft_detail::VectorKernel, !avx);
    EXPECT_EQ(fft_detail::SelectedInverseKernel() == fft_detail::InverseVectorKernel, !avx);
    EXPECT_EQ(fft_detail::SelectedInverseBoundedKernel() == fft_detail::InverseVectorKernelBounded,
              !avx);
    const int m = 12;
    std::vector<SpectrumFrame> dispatched = NoiseFrames(1 << m, 7000u);
    std::vector<SpectrumFrame> direct = dispatched;
    RealFft(dispatched.data(), m);
    fft_detail::SelectedForwardKernel()(direct.data(), m, fft_detail::TablesForSize(m));
    EXPECT_EQ(FirstDifferentFrame(dispatched, direct), -1);
}

TEST(RealFft, SizesOutsideTheTablesLeaveDataAlone) {
    std::vector<SpectrumFrame> frames = NoiseFrames(16, 5u);
    const std::vector<SpectrumFrame> before = frames;
    RealFft(frames.data(), 1);
    RealFft(frames.data(), 14);
    InverseRealFft(frames.data(), 1, 1.0f);
    InverseRealFft(frames.data(), 14, 1.0f);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(frames[n].leftReal, before[n].leftReal);
        EXPECT_EQ(frames[n].leftImag, before[n].leftImag);
    }
}

} // namespace
} // namespace quorvane
