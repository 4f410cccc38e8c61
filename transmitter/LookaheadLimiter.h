#pragma once

// Stereo look-ahead peak limiter. The signal is delayed; per channel the limiter measures the
// level of each block of B pairs as it enters the delay and moves a gain reduction linearly
// across every block towards what the loudest block due out in the next few blocks needs, so
// that every peak leaves at no more than full scale without clipping. A lone peak is met by a
// linear fall of the gain over the blocks before it and a linear recovery after it.
//
// Units: sample values on the 16-bit scale (full scale 32767), interleaved left then right;
// lengths as noted per field (window and latency in interleaved values, blocks in pairs).
// Latency: totalLength / 2 pairs, that is totalLength interleaved values (reportedLatency).
// Threading: single-threaded; each instance belongs to one caller and takes no lock.
// Real-time contract: all storage is sized by the constructor. configure() and process()
// allocate nothing, take no lock and throw nothing, whatever lengths the owner writes.

#include <array>
#include <cstddef>
#include <vector>

namespace quorvane {

class LookaheadLimiter {
public:
    static constexpr float kFullScale = 32767.0f;
    static constexpr int kLevelRingSize = 64; // block levels kept per channel
    // Bounds of K, the blocks in the delay. With a single block, the ramp that carries a block
    // out would be planned before that block had been measured, and its peak would pass; more
    // than 32 do not fit the level ring (K divides a power of two, so it is one too).
    static constexpr int kMinBlocksAhead = 2;
    static constexpr int kMaxBlocksAhead = 32;
    // Room for the longest window the owners use at the lowest rates they scale for.
    static constexpr int kDefaultMaxTotalLength = 16384; // interleaved values

    // Sizes the delay ring for windows up to maxTotalLength interleaved values (rounded down
    // to a power of two, at least 4) and configures the shortest window, disabled.
    explicit LookaheadLimiter(int maxTotalLength = kDefaultMaxTotalLength);

    // Applies totalLength, blockLength and enabled. A window of a new length clears the delay
    // ring and all limiting state; a new block length alone lets the signal run on. Lengths
    // the limiter cannot run are bounded first and written back into the two fields: the
    // window to a power of two in [4, maxTotalLength()], the block so that the delay holds
    // between 2 and 32 whole blocks. Lengths that are powers of two with 2 <= L / (2 B) <= 32
    // pass unchanged.
    void configure();

    // Called with the left value (channel 0), then the right value (channel 1) of each pair;
    // other channel numbers are taken modulo 2. Returns the value that entered delayPairs
    // pairs earlier, limited (or the part removed from it, with returnReduction), and writes
    // the gain applied to it into gainOut.
    float process(float x, int channel, float& gainOut);
    float process(float x, int channel) {
        float gain;
        return process(x, channel, gain);
    }

    // `pairs` interleaved pairs (left, right) in place: values[i] becomes what
    // process(values[i], i & 1) returns, with the state kept in registers over the run.
    void processPairs(float* values, int pairs);

    int maxTotalLength() const { return 2 * maxDelayPairs; }

    // Parameters, written by the owner before configure()
    bool returnReduction = false; // return what limiting removes (input - limited) instead
    int totalLength = 0;          // L, look-ahead window, interleaved values (delay L / 2 pairs)
    int blockLength = 0;          // B, pairs per analysis block
    bool enabled = false;         // off: reportedLatency 0, the owner bypasses the limiter
    bool meanMode = false;        // block level = sqrt(2) * mean |x| instead of the peak |x|

    // Configuration, derived by configure()
    int reportedLatency = 0;     // interleaved values: L when enabled, else 0
    int delayPairs = 0;          // H = L / 2, delay ring length in pairs, a power of two
    int delayMask = 0;           // H - 1
    int blocksAhead = 0;         // K = (L / B) / 2, whole blocks in the delay
    float invBlock = 0.0f;       // 1 / B
    float invBlocksAhead = 0.0f; // 1 / K

    // Running state
    int blockCounter = -1; // pairs since the last block boundary; -1 after a reset, so that
                           // boundaries fall on the right value of pairs B, 2B, ...
    int writeIndex = 0;    // delay-ring pair, advanced after the right value
    int levelIndex = 0;    // newest entry of blockLevels
    // r and d per channel: the amount above full scale being removed, and its change per pair
    // until the next boundary; a channel whose r or d turns non-finite starts over at 0. Double,
    // because a float r summed over a ramp of 1024 pairs drifts by more than the last step of a
    // 16-bit value and lets peaks through.
    std::array<double, 2> reduction{};
    std::array<double, 2> reductionStep{};

    // Buffers
    // Per channel, the levels of the last 64 blocks, reshaped at every boundary into the
    // attack and release ramps that the reduction follows.
    std::array<std::array<float, kLevelRingSize>, 2> blockLevels{};
    std::vector<float> delayRing; // delayed values, pair-interleaved [pair][channel]

private:
    // Measures the block just completed and plans both channels' ramps for the next block.
    void finishBlock();
    void planChannel(int channel, float level);
    void RestartChannelIfBroken(int channel);

    int maxDelayPairs = 0;
};

inline float LookaheadLimiter::process(float x, int channel, float& gainOut) {
    const int c = channel & 1;
    float& slot = delayRing[static_cast<std::size_t>(2 * writeIndex + c)];
    const float delayed = slot;
    slot = x;
    blockCounter += c; // counts pairs: advances on the right value only
    if (blockCounter >= blockLength) {
        finishBlock();
    }
    reduction[c] += reductionStep[c];
    // Most of the time nothing is being removed: the gain is exactly 1 without the division.
    const double gain = reduction[c] == 0.0 ? 1.0 : kFullScale / (kFullScale + reduction[c]);
    gainOut = static_cast<float>(gain);
    writeIndex = (writeIndex + c) & delayMask;
    const double limited = gain * delayed;
    return static_cast<float>(returnReduction ? delayed - limited : limited);
}

} // namespace quorvane
