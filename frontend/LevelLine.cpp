#include "frontend/LevelLine.h"

#include "dsp/MultibandDynamics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace quorvane {
namespace {

constexpr const char* kFullBlock = "\xE2\x96\x88";      // both channels reach here
constexpr const char* kUpperHalfBlock = "\xE2\x96\x80"; // the left channel only
constexpr const char* kLowerHalfBlock = "\xE2\x96\x84"; // the right channel only
constexpr const char* kHorizontalLine = "\xE2\x94\x80"; // neither
constexpr std::size_t kBarBytes = 3;
static_assert(21 + 10 * (1 + 4 * kBarBytes) + 2 * (1 + 7 * kBarBytes) + 2 <= kLevelLineBytes);

// Appends `width` bar characters for the left and right lengths (in characters).
char* AppendBar(char* out, float left, float right, int width) {
    for (int p = 0; p < width; ++p) {
        const float position = static_cast<float>(p);
        const bool leftReaches = position < left;
        const bool rightReaches = position < right;
        const char* glyph = leftReaches && rightReaches ? kFullBlock
                            : leftReaches               ? kUpperHalfBlock
                            : rightReaches              ? kLowerHalfBlock
                                                        : kHorizontalLine;
        std::memcpy(out, glyph, kBarBytes);
        out += kBarBytes;
    }
    return out;
}

} // namespace

std::size_t FormatLevelLine(std::int64_t count, const LevelReadings& readings, LevelLineEnd end,
                            char* line) {
    constexpr int kBandBarWidth = 4;
    constexpr int kPeakBarWidth = 7;
    // 4.25 so that a band at its ceiling fills all four characters with a margin; the 0.01
    // keeps a band with a zero ceiling finite.
    constexpr float kBandScale = 4.25f;
    constexpr float kPeakScale = 7.5f / 32768.0f;

    int length = std::snprintf(line, kLevelLineBytes, "%10" PRId64 "K", count >> 10);
    char* out = line + length;
    const MultibandDynamics& bands = *readings.bands;
    for (int b = 1; b <= MultibandDynamics::kMaxBands; ++b) {
        *out++ = ' ';
        const float k = 1.0f / (bands.maxGain[b] + 0.01f);
        out = AppendBar(out, (bands.gain[b][0] + 0.01f) * k * kBandScale,
                        (bands.gain[b][1] + 0.01f) * k * kBandScale, kBandBarWidth);
    }
    *out++ = ' ';
    out = AppendBar(out, readings.inputPeak[0] * kPeakScale, readings.inputPeak[1] * kPeakScale,
                    kPeakBarWidth);
    *out++ = ' ';
    out = AppendBar(out, readings.outputPeak[0] * kPeakScale, readings.outputPeak[1] * kPeakScale,
                    kPeakBarWidth);
    *out++ = end == LevelLineEnd::CarriageReturn ? '\r' : '\n';
    *out = '\0';
    return static_cast<std::size_t>(out - line);
}

} // namespace quorvane
