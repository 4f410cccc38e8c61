#include "dsp/RealFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quorvane {
namespace {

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
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-32767.0f, 32767.0f);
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
            leak = std::max({leak, std::fabs(double{frames[k].leftReal}),
                             std::fabs(double{frames[k].leftImag}),
                             std::fabs(double{frames[k].rightReal}),
                             std::fabs(double{frames[k].rightImag})});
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

TEST(RealFft, SizesOutsideTheTablesLeaveDataAlone) {
    std::vector<SpectrumFrame> frames = NoiseFrames(16, 5u);
    const std::vector<SpectrumFrame> before = frames;
    RealFft(frames.data(), 1);
    RealFft(frames.data(), 14);
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(frames[n].leftReal, before[n].leftReal);
        EXPECT_EQ(frames[n].leftImag, before[n].leftImag);
    }
}

} // namespace
} // namespace quorvane
