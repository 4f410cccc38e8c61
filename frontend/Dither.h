#pragma once

#include "dsp/VectorOps.h"

#include <cmath>
#include <cstdint>

// Conversion of processed values back to 16 bits with one LSB of rectangular dither. The
// generator starts from the same state every run, so the same input and settings always
// give the same bytes.

namespace quorvane {

class DitherSource {
public:
    // Uniform over 0..65535: the top bits of a 64-bit linear congruential generator (the
    // low bits of such a generator are poorly distributed).
    std::uint32_t Next() {
        state = state * kMultiplier + kIncrement;
        return static_cast<std::uint32_t>(state >> 48);
    }

    // The next `count` values of Next into r, in order. Four states a step apart advance four
    // steps at a time (the same generator, jumped ahead exactly in integer arithmetic), so
    // the values do not wait on one another.
    void NextRun(std::uint32_t* r, int count) {
        std::uint64_t s[kLanes];
        std::uint64_t next = state;
        for (int lane = 0; lane < kLanes; ++lane) {
            next = next * kMultiplier + kIncrement;
            s[lane] = next;
        }
        std::uint64_t last = state; // the state that gave the value handed out last
        int i = 0;
        for (; i + kLanes <= count; i += kLanes) {
            for (int lane = 0; lane < kLanes; ++lane) {
                r[i + lane] = static_cast<std::uint32_t>(s[lane] >> 48);
            }
            last = s[kLanes - 1];
            for (int lane = 0; lane < kLanes; ++lane) {
                s[lane] = s[lane] * kJumpMultiplier + kJumpIncrement;
            }
        }
        state = last;
        for (; i < count; ++i) {
            r[i] = Next();
        }
    }

private:
    static constexpr std::uint64_t kMultiplier = 6364136223846793005ULL;
    static constexpr std::uint64_t kIncrement = 1442695040888963407ULL;
    static constexpr int kLanes = 4;
    // Four steps at once: s -> A s + C with A = a^4, C = (a^3 + a^2 + a + 1) c, modulo 2^64.
    static constexpr std::uint64_t kJumpMultiplier =
        kMultiplier * kMultiplier * kMultiplier * kMultiplier;
    static constexpr std::uint64_t kJumpIncrement =
        (kMultiplier * kMultiplier * kMultiplier + kMultiplier * kMultiplier + kMultiplier + 1) *
        kIncrement;
    std::uint64_t state = 0x51A7C0DEu;
};

// x on the 16-bit scale; r uniform over 0..65535.
inline std::int16_t ConvertToPcm16(float x, std::uint32_t r) {
    double y = (static_cast<double>(x) - 0.5) + r / 65536.0;
    if (!(y >= -32768.0 && y <= 32767.0)) {
        // Clip; a broken value must not become a full-scale click.
        y = std::isnan(y) ? 0.0 : (y < 0.0 ? -32768.0 : 32767.0);
    }
    const float clipped = static_cast<float>(y);
    // Round to nearest, ties to even (the default rounding mode).
    return static_cast<std::int16_t>(simd::RoundToInt(clipped));
}

} // namespace quorvane
