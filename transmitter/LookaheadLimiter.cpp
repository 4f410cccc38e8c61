#include "transmitter/LookaheadLimiter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace quorvane {

namespace {

// Largest power of two not above n, for n >= 1.
int floorPowerOfTwo(int n) {
    return static_cast<int>(std::bit_floor(static_cast<unsigned>(n)));
}

} // namespace

LookaheadLimiter::LookaheadLimiter(int maxTotalLength)
    : maxDelayPairs(floorPowerOfTwo(std::max(maxTotalLength / 2, kMinBlocksAhead))) {
    delayRing.assign(static_cast<std::size_t>(2 * maxDelayPairs), 0.0f);
    configure();
}

void LookaheadLimiter::configure() {
    // The delay ring is addressed with a mask, so its length must be a power of two; the
    // block must divide it into whole blocks, or the block due out would not be the one the
    // ramp was planned for.
    const int pairs = floorPowerOfTwo(std::clamp(totalLength / 2, kMinBlocksAhead, maxDelayPairs));
    const int requestedBlock = std::clamp(blockLength, 1, pairs);
    const int ahead =
        floorPowerOfTwo(std::clamp(pairs / requestedBlock, kMinBlocksAhead, kMaxBlocksAhead));
    totalLength = 2 * pairs;
    blockLength = pairs / ahead;

    reportedLatency = enabled ? totalLength : 0;
    invBlock = 1.0f / static_cast<float>(blockLength);
    blocksAhead = ahead;
    invBlocksAhead = 1.0f / static_cast<float>(ahead);

    if (pairs == delayPairs) {
        return; // same delay: the signal and the ramps run on
    }
    delayPairs = pairs;
    delayMask = pairs - 1;
    std::fill_n(delayRing.begin(), 2 * pairs, 0.0f);
    blockCounter = -1;
    writeIndex = 0;
    levelIndex = 0;
    for (auto& levels : blockLevels) {
        levels.fill(0.0f);
    }
    reduction = {};
    reductionStep = {};
}

void LookaheadLimiter::processPairs(float* values, int pairs) {
    // The running state in locals; finishBlock works on the members, so they are written
    // back before it and read again after it.
    double reductionLeft = reduction[0];
    double reductionRight = reduction[1];
    double stepLeft = reductionStep[0];
    double stepRight = reductionStep[1];
    int write = writeIndex;
    int counter = blockCounter;
    const int length = blockLength;
    const int mask = delayMask;
    const bool reductionOut = returnReduction;
    float* const ring = delayRing.data();
    const auto finish = [&] {
        reduction = {reductionLeft, reductionRight};
        writeIndex = write;
        blockCounter = counter;
        finishBlock();
        counter = blockCounter;
        reductionLeft = reduction[0];
        reductionRight = reduction[1];
        stepLeft = reductionStep[0];
        stepRight = reductionStep[1];
    };
    // The gain and the limited value exactly as process forms them.
    const auto limit = [reductionOut](float delayed, double r) {
        const double gain = r == 0.0 ? 1.0 : kFullScale / (kFullScale + r);
        const double limited = gain * delayed;
        return static_cast<float>(reductionOut ? delayed - limited : limited);
    };
    for (int p = 0; p < pairs; ++p) {
        float* slot = ring + 2 * write;
        const float delayedLeft = slot[0];
        slot[0] = values[2 * p];
        if (counter >= length) {
            finish(); // only after a shorter block length was configured mid-block
        }
        reductionLeft += stepLeft;
        values[2 * p] = limit(delayedLeft, reductionLeft);

        const float delayedRight = slot[1];
        slot[1] = values[2 * p + 1];
        if (++counter >= length) {
            finish();
        }
        reductionRight += stepRight;
        values[2 * p + 1] = limit(delayedRight, reductionRight);
        write = (write + 1) & mask;
    }
    reduction = {reductionLeft, reductionRight};
    writeIndex = write;
    blockCounter = counter;
}

void LookaheadLimiter::finishBlock() {
    blockCounter = 0;
    // The block just completed is the B pairs before the current one.
    float level[2] = {0.0f, 0.0f};
    for (int back = 1; back <= blockLength; ++back) {
        const auto pair = static_cast<std::size_t>(2 * ((writeIndex - back) & delayMask));
        const float left = std::fabs(delayRing[pair]);
        const float right = std::fabs(delayRing[pair + 1]);
        if (meanMode) {
            level[0] += left;
            level[1] += right;
        } else {
            level[0] = std::max(level[0], left);
            level[1] = std::max(level[1], right);
        }
    }
    if (meanMode) {
        // sqrt(2) times the mean magnitude is the peak of a sine with that mean, near enough.
        level[0] *= std::numbers::sqrt2_v<float> * invBlock;
        level[1] *= std::numbers::sqrt2_v<float> * invBlock;
    }
    for (int c = 0; c < 2; ++c) {
        RestartChannelIfBroken(c);
        planChannel(c, level[c]);
    }
    levelIndex = (levelIndex + 1) & (kLevelRingSize - 1);
}

void LookaheadLimiter::RestartChannelIfBroken(int channel) {
    // r and d feed back on themselves block after block: one non-finite value (from a
    // non-finite input) would hold the gain at 0 or NaN for good. The channel starts over;
    // block levels that are not finite count as none.
    const auto c = static_cast<std::size_t>(channel);
    if (std::isfinite(reduction[c]) && std::isfinite(reductionStep[c])) {
        return;
    }
    reduction[c] = 0.0;
    reductionStep[c] = 0.0;
    for (float& level : blockLevels[c]) {
        if (!std::isfinite(level)) {
            level = 0.0f;
        }
    }
}

void LookaheadLimiter::planChannel(int channel, float level) {
    auto& levels = blockLevels[static_cast<std::size_t>(channel)];
    const int ahead = blocksAhead;
    // Entry base + i is the block i places after the one that has just left the delay, so
    // base + ahead is the block just measured and base + 1 the one leaving next.
    const int base = levelIndex - ahead;
    auto at = [&](int i) -> float& {
        return levels[static_cast<std::size_t>((base + i) & (kLevelRingSize - 1))];
    };
    at(ahead) = level;

    // Attack: raise the blocks ahead of the new one onto a line that rises to its level, so
    // the reduction grows linearly towards it. A block already above the line but below the
    // straight fade from full scale starts a steeper line of its own.
    if (ahead >= 2) {
        float ramp = 0.0f;
        float slope = level * invBlocksAhead;
        float ceiling = kFullScale;
        const float ceilingStep = (level - kFullScale) * invBlocksAhead;
        for (int i = 1; i < ahead; ++i) {
            ramp += slope;
            ceiling += ceilingStep;
            float& v = at(i);
            if (v <= ramp) {
                v = ramp;
            } else if (v < ceiling) {
                slope = (level - v) / static_cast<float>(ahead - i);
                ramp = v;
            }
        }
    }

    // Release: the same from the block leaving next backwards, so the reduction that block
    // needed falls away linearly over the blocks behind it.
    {
        const float leaving = at(0);
        float ramp = 0.0f;
        float slope = leaving * invBlocksAhead;
        float ceiling = kFullScale;
        const float ceilingStep = (leaving - kFullScale) * invBlocksAhead;
        for (int i = ahead - 1; i >= 1; --i) {
            ramp += slope;
            ceiling += ceilingStep;
            float& v = at(i);
            if (v <= ramp) {
                v = ramp;
            } else if (v < ceiling) {
                slope = (leaving - v) / static_cast<float>(i);
                ramp = v;
            }
        }
    }

    // Target for the end of the next block: what the next two blocks out need (the left
    // channel's ramp ends on the first pair of the second), held at the present reduction
    // while a louder block is still further ahead, so the gain does not recover in between.
    const double r = reduction[static_cast<std::size_t>(channel)];
    float target = std::max(at(1), at(2));
    const auto heldLevel = static_cast<float>(kFullScale + r);
    for (int i = ahead - 1; i >= 3; --i) {
        const float v = at(i);
        if (v > target && target < heldLevel) {
            target = std::min(v, heldLevel);
        }
    }
    reductionStep[static_cast<std::size_t>(channel)] =
        (std::max(target - kFullScale, 0.0f) - r) / static_cast<double>(blockLength);
}

} // namespace quorvane
