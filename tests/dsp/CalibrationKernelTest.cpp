// The calibration filter's complex gain on the bins, vector kernel against its plain
// reference, bit for bit: noise bins of programme level and of denormal level, under a curve
// of random gains and phases, over a half spectrum of odd length.

#include "dsp/CalibrationFilter.h"
#include "support/Bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quorvane {
namespace {

std::vector<float> Flat(const SpectrumFrame* bins, int count) {
    std::vector<float> values;
    for (int k = 0; k < count; ++k) {
        values.insert(values.end(),
                      {bins[k].leftReal, bins[k].leftImag, bins[k].rightReal, bins[k].rightImag});
    }
    return values;
}

TEST(CalibrationKernel, TurnBinsGivesTheReferenceBitForBit) {
    constexpr int kBins = 4097; // N / 2 + 1 of N = 8192
    std::mt19937 random(23u);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    alignas(16) static float curve[2 * kBins];
    for (int k = 0; k < kBins; ++k) {
        const float gain = 0.5f + unit(random) * 0.4f;
        const float turn = 3.14159265f * unit(random);
        curve[2 * k] = gain * std::cos(turn);
        curve[2 * k + 1] = gain * std::sin(turn);
    }
    for (const float level : {32767.0f * 64.0f, 1e-39f}) {
        auto kernel = std::make_unique<SpectrumFrame[]>(kBins);
        auto reference = std::make_unique<SpectrumFrame[]>(kBins);
        for (int k = 0; k < kBins; ++k) {
            kernel[k] = {level * unit(random), level * unit(random), level * unit(random),
                         level * unit(random)};
            reference[k] = kernel[k];
        }
        TurnBins(kernel.get(), curve, kBins);
        TurnBinsReference(reference.get(), curve, kBins);
        const std::vector<float> a = Flat(kernel.get(), kBins);
        const std::vector<float> b = Flat(reference.get(), kBins);
        EXPECT_EQ(test::FirstBitDifference(a, b), a.size()) << "level " << level;
    }
}

} // namespace
} // namespace quorvane
