#pragma once

#include <cstddef>
#include <cstdint>

// One line of the level display: the count column, then per band of the multiband
// compressor its left and right gain against the band's ceiling (four bar characters), then
// the input and output peaks of both channels (seven each). In each bar character the upper
// half is the left channel and the lower half the right one. The characters are UTF-8.

namespace quorvane {

class MultibandDynamics;

// Room for the longest line: a 20-digit count column, ten bands and the two peak columns of
// three-byte bar characters, separators, the line end and the terminating zero.
inline constexpr std::size_t kLevelLineBytes = 256;

enum class LevelLineEnd {
    CarriageReturn, // a terminal: the next line overwrites this one
    LineFeed,       // a log file or pipe: one readable line per report
};

struct LevelReadings {
    const MultibandDynamics* bands; // ceilings maxGain[b] and gains gain[b][0..1], b = 1 .. 10
    float inputPeak[2];             // largest |input| per channel, 16-bit scale
    float outputPeak[2];            // largest |output| per channel, 16-bit scale
};

// Writes the line for `count` values processed into line (kLevelLineBytes) and returns
// its length in bytes, line end included.
std::size_t FormatLevelLine(std::int64_t count, const LevelReadings& readings, LevelLineEnd end,
                            char* line);

} // namespace quorvane
