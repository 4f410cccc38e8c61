#include "transmitter/LookaheadLimiter.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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

namespace {

// Both channels' r, d and gains side by side: one vector operation does what process does
// for the left and the right value, lane by lane with the same IEEE arithmetic.
using DoublePair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

// Pairs that complete no block, with r and d of both channels in one vector. The gain is
// kFullScale / (kFullScale + r) throughout: at r == 0 that is exactly 1, as process has it.
template <bool ReductionOut>
void LimitPairs(float* values, int pairs, float* ring, int& write, int mask, DoublePair& r,
                DoublePair step) {
    const DoublePair fullScale = {LookaheadLimiter::kFullScale, LookaheadLimiter::kFullScale};
    int w = write;
    DoublePair reduction = r;
    for (int p = 0; p < pairs; ++p) {
        float* const slot = ring + 2 * w;
        const DoublePair wide = {slot[0], slot[1]};
        slot[0] = values[2 * p];
        slot[1] = values[2 * p + 1];
        reduction += step;
        const DoublePair gain = fullScale / (fullScale + reduction);
        const DoublePair limited = gain * wide;
        const FloatPair out =
            __builtin_convertvector(ReductionOut ? wide - limited : limited, FloatPair);
        std::memcpy(values + 2 * p, &out, sizeof out);
        w = (w + 1) & mask;
    }
    write = w;
    r = reduction;
}

} // namespace

void LookaheadLimiter::processPairs(float* values, int pairs) {
    // The running state in locals; finishBlock works on the members, so they are written
    // back before it and read again after it.
    DoublePair r = {reduction[0], reduction[1]};
    DoublePair step = {reductionStep[0], reductionStep[1]};
    int write = writeIndex;
    int counter = blockCounter;
    const int length = blockLength;
    const int mask = delayMask;
    const bool reductionOut = returnReduction;
    float* const ring = delayRing.data();
    const auto finish = [&] {
        reduction = {r[0], r[1]};
        writeIndex = write;
        blockCounter = counter;
        finishBlock();
        counter = blockCounter;
        r = DoublePair{reduction[0], reduction[1]};
        step = DoublePair{reductionStep[0], reductionStep[1]};
    };
    // The gain and the limited value exactly as process forms them.
    const auto limit = [reductionOut](float delayed, double reductionNow) {
        const double gain = reductionNow == 0.0 ? 1.0 : kFullScale / (kFullScale + reductionNow);
        const double limited = gain * delayed;
        return static_cast<float>(reductionOut ? delayed - limited : limited);
    };
    // One pair value by value, for the pairs where a block boundary falls.
    const auto onePair = [&](float* pair) {
        float* slot = ring + 2 * write;
        const float delayedLeft = slot[0];
        slot[0] = pair[0];
        if (counter >= length) {
            finish(); // only after a shorter block length was configured mid-block
        }
        r[0] += step[0];
        pair[0] = limit(delayedLeft, r[0]);

        const float delayedRight = slot[1];
        slot[1] = pair[1];
        if (++counter >= length) {
            finish();
        }
        r[1] += step[1];
        pair[1] = limit(delayedRight, r[1]);
        write = (write + 1) & mask;
    };
    int p = 0;
    while (p < pairs) {
        if (counter >= length) {
            onePair(values + 2 * p);
            ++p;
            continue;
        }
        // The pairs before the one whose right value completes the block.
        const int run = std::min(pairs - p, length - 1 - counter);
        if (reductionOut) {
            LimitPairs<true>(values + 2 * p, run, ring, write, mask, r, step);
        } else {
            LimitPairs<false>(values + 2 * p, run, ring, write, mask, r, step);
        }
        counter += run;
        p += run;
        if (p < pairs) {
            onePair(values + 2 * p);
            ++p;
        }
    }
    reduction = {r[0], r[1]};
    writeIndex = write;
    blockCounter = counter;
}

void LookaheadLimiter::finishBlock() {
    blockCounter = 0;
    // The block just completed is the B pairs before the current one.
    float level[2] = {0.0f, 0.0f};
    const float* const ring = delayRing.data();
    const int mask = delayMask;
    const int newest = writeIndex;
    if (meanMode) {
        // sqrt(2) times the mean magnitude is the peak of a sine with that mean, near enough.
        for (int back = 1; back <= blockLength; ++back) {
            const float* pair = ring + 2 * ((newest - back) & mask);
            level[0] += std::fabs(pair[0]);
            level[1] += std::fabs(pair[1]);
        }
        level[0] *= std::numbers::sqrt2_v<float> * invBlock;
        level[1] *= std::numbers::sqrt2_v<float> * invBlock;
    } else {
        // The largest magnitude does not depend on the order the pairs are looked at in, so
        // the block is read forwards, in at most two pieces of the ring, two pairs a vector.
        // Max keeps the level where a value is NaN, as std::max(level, NaN) does.
        using namespace simd;
        Float4 peaks = Zero();
        int from = (newest - blockLength) & mask;
        int left = blockLength;
        while (left > 0) {
            const int piece = std::min(left, delayPairs - from);
            const float* values = ring + 2 * from;
            int i = 0;
            for (; i + 2 <= piece; i += 2) {
                peaks = Max(Abs(LoadUnaligned(values + 2 * i)), peaks);
            }
            if (i < piece) {
                level[0] = std::max(level[0], std::fabs(values[2 * i]));
                level[1] = std::max(level[1], std::fabs(values[2 * i + 1]));
            }
            left -= piece;
            from = 0;
        }
        float lanes[4];
        StoreUnaligned(lanes, peaks);
        level[0] = std::max(level[0], std::max(lanes[0], lanes[2]));
        level[1] = std::max(level[1], std::max(lanes[1], lanes[3]));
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
