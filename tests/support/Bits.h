#pragma once

// Bit-for-bit comparison of two runs of floats, for tests that hold a fast path to the path
// it replaces: a -0 and a 0 differ, as they may in what follows.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::test {

// Index of the first value whose bits differ, or a.size() when every value agrees; b must be
// at least as long as a.
inline std::size_t FirstBitDifference(const std::vector<float>& a, const std::vector<float>& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), [](float x, float y) {
        return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
    });
    return static_cast<std::size_t>(at.first - a.begin());
}

} // namespace quorvane::test
