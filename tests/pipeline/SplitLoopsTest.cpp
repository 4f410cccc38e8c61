// The final limiter's band-split loops held bit for bit to their plain references: the loops
// SplitBands runs and the build's vector path, on lengths around the vector widths and on
// values around every clip level, far beyond full scale, and not numbers. A value that is not
// a number has to come out as one, of either sign: the compiler may fold a negation into a
// product (0.5 * -x as x * -0.5), which keeps the sign of a NaN where the vector path flips
// it, and the limiter's last guard makes silence of any NaN.

#include "pipeline/FinalLimiter.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quorvane {
namespace {

using final_limiter_detail::SplitLoops;
using test::PrintTo;

struct LoopCase {
    const char* name;
    int count;
    float amplitude;
    bool notNumbers; // a NaN and infinities among the values
};

// One value, lengths around the 4- and 8-float vectors, the longest block; values about the
// clip levels (22000 .. 34000) and far beyond them.
const LoopCase kLoopCases[] = {
    {"OneValue", 1, 40000.0f, false},
    {"Seven", 7, 40000.0f, false},
    {"Nine", 9, 40000.0f, false},
    {"Block", kLevelBlock, 40000.0f, false},
    {"OddBlock", kLevelBlock - 1, 40000.0f, false},
    {"Overload", kLevelBlock, 400000.0f, false},
    {"Quiet", 13, 2000.0f, false},
    {"NotNumbers", kLevelBlock, 40000.0f, true},
};

struct LoopOutputs {
    std::vector<float> w, h, r;
};

LoopOutputs RunLoops(const SplitLoops& loops, const std::vector<std::vector<float>>& in,
                     int count) {
    LoopOutputs out{std::vector<float>(in[0].size()), std::vector<float>(in[0].size()),
                    std::vector<float>(in[0].size())};
    loops.lowBand(in[0].data(), in[1].data(), out.w.data(), count, 24000.0f);
    loops.highBand(in[2].data(), in[3].data(), out.h.data(), count);
    // The sum of the bands as SplitBands takes it, after the smoothing filters.
    loops.sumBands(in[4].data(), in[3].data(), in[5].data(), out.r.data(), count);
    return out;
}

// The values with every NaN as the one quiet NaN, for the bit comparison.
std::vector<float> NaNsAlike(std::vector<float> values) {
    for (float& v : values) {
        v = std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : v;
    }
    return values;
}

class SplitLoopsKernel : public ::testing::TestWithParam<LoopCase> {};

TEST_P(SplitLoopsKernel, MatchTheReference) {
    const LoopCase& c = GetParam();
    std::vector<std::vector<float>> in;
    for (int k = 0; k < 6; ++k) {
        in.push_back(test::UniformNoise(static_cast<std::size_t>(c.count), 71 + k, c.amplitude));
    }
    if (c.notNumbers) {
        for (auto& values : in) {
            values[3] = std::numeric_limits<float>::quiet_NaN();
            values[10] = std::numeric_limits<float>::infinity();
            values[c.count - 1] = -std::numeric_limits<float>::infinity();
        }
        in[1][20] = std::numeric_limits<float>::quiet_NaN(); // the low band alone
    }
    const LoopOutputs expected = RunLoops(final_limiter_detail::ReferenceSplitLoops(), in, c.count);
    const struct {
        const char* name;
        const SplitLoops& loops;
    } kernels[] = {{"picked", final_limiter_detail::PickedSplitLoops()},
                   {"vector path", final_limiter_detail::VectorSplitLoops()}};
    for (const auto& kernel : kernels) {
        const LoopOutputs got = RunLoops(kernel.loops, in, c.count);
        EXPECT_EQ(test::FirstBitDifference(NaNsAlike(got.w), NaNsAlike(expected.w)),
                  expected.w.size())
            << kernel.name << ": low band";
        EXPECT_EQ(test::FirstBitDifference(NaNsAlike(got.h), NaNsAlike(expected.h)),
                  expected.h.size())
            << kernel.name << ": high band";
        EXPECT_EQ(test::FirstBitDifference(NaNsAlike(got.r), NaNsAlike(expected.r)),
                  expected.r.size())
            << kernel.name << ": sum";
    }
}

INSTANTIATE_TEST_SUITE_P(Values, SplitLoopsKernel, ::testing::ValuesIn(kLoopCases),
                         test::CaseName());

} // namespace
} // namespace quorvane
