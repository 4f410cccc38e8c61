// The spectral clipper's range sums, which run the three upper ranges side by side, held bit
// for bit to the range-after-range reference, for the layouts that the transform sizes and
// limits give: typical ranges, merged and empty low ranges, upper ranges of unequal and of no
// length.

#include "dsp/SpectralClipper.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;
constexpr int kRanges = SpectralClipper::kRanges;

struct RangeCase {
    const char* name;
    int edges[kRanges + 1]; // begins[r] = edges[r], ends[r] = edges[r + 1]
};

const RangeCase kCases[] = {
    {"Size4096At44100", {0, 1, 16, 32, 511, 1022, 2048}},
    {"Size128MergesTheLowRanges", {0, 1, 1, 1, 16, 32, 64}},
    {"TopBelowThePresence", {0, 1, 8, 16, 255, 300, 300}},
    {"NoUpperRanges", {0, 1, 4, 8, 8, 8, 8}},
    {"LongTopRange", {0, 1, 2, 3, 5, 6, 1500}},
};

class RangeSums : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeSums, MatchTheReference) {
    const RangeCase& c = GetParam();
    const int bins = c.edges[kRanges];
    test::NoiseGenerator noise(17);
    std::vector<float> processed(static_cast<std::size_t>(bins));
    std::vector<float> reference(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k) {
        // Magnitudes over six decades, so that the order of each sum shows in its bits.
        processed[static_cast<std::size_t>(k)] = noise.Unit() * std::exp2(noise.Uniform(0, 20));
        reference[static_cast<std::size_t>(k)] = noise.Unit() * std::exp2(noise.Uniform(0, 20));
    }
    const int* begins = c.edges;
    const int* ends = c.edges + 1;
    // Both add to what the sums hold.
    double kernelSums[2][kRanges] = {{0.5, 1, 2, 3, 4, 5}, {0.25, 1, 2, 3, 4, 5}};
    double referenceSums[2][kRanges] = {{0.5, 1, 2, 3, 4, 5}, {0.25, 1, 2, 3, 4, 5}};
    SpectralClipper::RangeSums(processed.data(), reference.data(), begins, ends, kernelSums[0],
                               kernelSums[1]);
    SpectralClipper::RangeSumsReference(processed.data(), reference.data(), begins, ends,
                                        referenceSums[0], referenceSums[1]);
    for (int slot = 0; slot < 2; ++slot) {
        for (int r = 0; r < kRanges; ++r) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(kernelSums[slot][r]),
                      std::bit_cast<std::uint64_t>(referenceSums[slot][r]))
                << "slot " << slot << ", range " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, RangeSums, ::testing::ValuesIn(kCases), test::CaseName());

} // namespace
} // namespace quorvane
