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
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 48);
    }

private:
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
