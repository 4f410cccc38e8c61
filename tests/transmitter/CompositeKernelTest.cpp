// The composite's vector kernels against their plain references, bit for bit, on random
// programme, phases and symbols, for every combination of encoder parts and for runs whose
// length leaves a tail of one pair.

#include "transmitter/CompositeKernel.h"

#include "support/Bits.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

struct ShareCase {
    const char* name;
    bool stereo;
    bool subcarrier;
    bool pilot;
    bool rds;
};

const ShareCase kShareCases[] = {
    {"Mono", false, false, false, false},        {"MonoWithPilotAndRds", false, false, true, true},
    {"StereoSumOnly", true, false, true, false}, {"Stereo", true, true, true, false},
    {"StereoWithRds", true, true, true, true},   {"StereoWithoutPilot", true, true, false, true},
};

class ComposeRunKernel : public testing::TestWithParam<ShareCase> {};

TEST_P(ComposeRunKernel, GivesTheReferenceBitForBit) {
    const ShareCase& c = GetParam();
    CompositeShares shares;
    shares.audioGain = 0.81f;
    shares.pilotShare = 9.0f * 327.67f;
    shares.rdsScale = 0.045f;
    shares.stereo = c.stereo;
    shares.subcarrier = c.subcarrier;
    shares.pilot = c.pilot;
    shares.rds = c.rds;
    std::mt19937 random(7u);
    std::uniform_real_distribution<float> programme(-40000.0f, 40000.0f);
    std::uniform_real_distribution<float> phase(0.0f, 6.2831855f);
    std::uniform_real_distribution<float> symbol(-37000.0f, 37000.0f);
    // 2 x 61 values: whole vectors and a tail of one pair.
    for (const int count : {2, 8, 122}) {
        std::vector<float> x(static_cast<std::size_t>(count));
        std::vector<float> sine(x.size());
        std::vector<float> carrier(x.size());
        std::vector<float> symbols(x.size());
        for (int i = 0; i < count; i += 2) {
            x[i] = programme(random);
            x[i + 1] = programme(random);
            const float phi = phase(random);
            sine[i] = sine[i + 1] = std::sin(phi);
            carrier[i] = carrier[i + 1] = std::sin(2.0f * phi);
            symbols[i] = symbols[i + 1] = symbol(random);
        }
        // Silence of either sign, where an added +0 of a part that is off shows.
        x[0] = -0.0f;
        x[1] = -0.0f;
        std::vector<float> kernel(x.size());
        std::vector<float> reference(x.size());
        ComposeRun(x.data(), sine.data(), carrier.data(), symbols.data(), shares, kernel.data(),
                   count);
        ComposeRunReference(x.data(), sine.data(), carrier.data(), symbols.data(), shares,
                            reference.data(), count);
        EXPECT_EQ(test::FirstBitDifference(kernel, reference), kernel.size())
            << c.name << ", " << count << " values";
        if (c.stereo) {
            // Both values of a pair carry the pair's one composite.
            for (int i = 0; i < count; i += 2) {
                ASSERT_EQ(kernel[i], kernel[i + 1]) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, ComposeRunKernel, testing::ValuesIn(kShareCases), test::CaseName());

// The direct output's bound: inside it the scaled value, beyond it full scale minus one on
// either side, not a number passed on; the kernel as its reference, tail included.
TEST(BoundDirectRunKernel, BoundsAsTheReferenceDoes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> composite = {0.0f,      -0.0f,     32766.5f, 32767.0f, 32767.5f,
                                          -32766.0f, -32766.5f, 1e9f,     -1e9f,    inf,
                                          -inf,      nan,       1234.5f};
    const float volume = 1.0f;
    std::vector<float> kernel(composite.size());
    std::vector<float> reference(composite.size());
    const int count = static_cast<int>(composite.size());
    BoundDirectRun(composite.data(), volume, kernel.data(), count);
    BoundDirectRunReference(composite.data(), volume, reference.data(), count);
    EXPECT_EQ(test::FirstBitDifference(kernel, reference), kernel.size());
    for (int i = 0; i < count; ++i) {
        if (std::isnan(composite[i])) {
            EXPECT_TRUE(std::isnan(kernel[i]));
        } else {
            EXPECT_LE(kernel[i], 32767.0f) << i;
            EXPECT_GE(kernel[i], -32766.0f) << i;
        }
    }
    EXPECT_EQ(kernel[4], 32766.0f);  // just beyond full scale
    EXPECT_EQ(kernel[3], 32767.0f);  // full scale itself passes
    EXPECT_EQ(kernel[6], -32766.0f); // below the bound on the negative side
    EXPECT_EQ(kernel[12], 1234.5f);

    // A volume scales before the bound.
    std::mt19937 random(3u);
    std::uniform_real_distribution<float> level(-60000.0f, 60000.0f);
    std::vector<float> noise(101);
    for (float& v : noise) {
        v = level(random);
    }
    std::vector<float> scaled(noise.size());
    std::vector<float> scaledReference(noise.size());
    BoundDirectRun(noise.data(), 0.7f, scaled.data(), 101);
    BoundDirectRunReference(noise.data(), 0.7f, scaledReference.data(), 101);
    EXPECT_EQ(test::FirstBitDifference(scaled, scaledReference), scaled.size());
}

} // namespace
} // namespace quorvane
