#include "pipeline/TwoBandLookaheadLimiter.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr int kRingMask = TwoBandLookaheadLimiter::kInputRingFrames - 1;

int EvenWithin(int value, int low, int high) {
    return std::clamp(value, low, high) & ~1;
}

} // namespace

TwoBandLookaheadLimiter::TwoBandLookaheadLimiter()
    : lowPartRing(2 * kMaxWindowLength, 0.0f), highPartRing(2 * kMaxWindowLength, 0.0f) {
    Configure();
}

void TwoBandLookaheadLimiter::Configure() {
    windowLength = EvenWithin(windowLength, 8, kMaxWindowLength);
    analysisStep = EvenWithin(analysisStep, 2, windowLength / 2 - 2);
    smoothWidth = std::clamp(smoothWidth, 8, 256) / 8 * 8;
    // The kernel reaches W/2 frames on both sides of the split's centre, all within the ring.
    splitDelay = EvenWithin(splitDelay, smoothWidth, 2 * (kInputRingFrames - smoothWidth));
    latency = windowLength / 2 + analysisStep + splitDelay;

    const int halfWindow = windowLength / 2;
    if (halfWindow != configuredHalfWindow || smoothWidth != configuredWidth) {
        configuredHalfWindow = halfWindow;
        configuredWidth = smoothWidth;
        ClearRings();
    }
}

void TwoBandLookaheadLimiter::ClearRings() {
    for (auto& frame : inputRing) {
        frame = {0.0f, 0.0f};
    }
    inputPos = {0, 0};
    smoothSum = {0.0f, 0.0f};
    writePos = 0;
    stepCounter = -1;
    std::fill(lowPartRing.begin(), lowPartRing.end(), 0.0f);
    std::fill(highPartRing.begin(), highPartRing.end(), 0.0f);
}

inline float TwoBandLookaheadLimiter::Step(float x, int c, float lowScale) {
    const int p = (inputPos[static_cast<std::size_t>(c)] + 1) & kRingMask;
    inputPos[static_cast<std::size_t>(c)] = p;
    const int q = p - splitDelay / 2;
    const auto in = [&](int k) { return inputRing[static_cast<std::size_t>(k & kRingMask)][c]; };

    // Four boxes of 2 * W/8, 2 * W/4, 2 * 3W/8 and 2 * W/2 frames around q, each moved on by one
    // frame: their sum over 2.5 W frames, read before the new value goes in.
    const int w = smoothWidth;
    float& sum = smoothSum[static_cast<std::size_t>(c)];
    sum -= in(q - w / 2);
    sum -= in(q - w / 4);
    sum -= in(q - 3 * w / 8);
    sum -= in(q - w / 8);
    sum += in(q + w / 8);
    sum += in(q + w / 4);
    sum += in(q + 3 * w / 8);
    sum += in(q + w / 2);
    const float low = sum * lowScale;
    inputRing[static_cast<std::size_t>(p)][c] = x;
    const float high = in(q)-low;

    const int ringLength = 2 * windowLength;
    lowPartRing[static_cast<std::size_t>(writePos)] = low;
    highPartRing[static_cast<std::size_t>(writePos)] = high;

    if (++stepCounter >= analysisStep) {
        stepCounter = 0;
    }
    if (analysisStep != lastStep) {
        lastStep = analysisStep;
        stepCounter = 0;
    }
    if (stepCounter == 0) {
        Analyze();
    }

    // Neither level keeps falling while it is below the floor that the frames still to come set.
    const auto follow = [](float& level, float& step, float floor) {
        if (level < floor && step < 0.0f) {
            step = 0.0f;
        } else {
            level += step;
        }
    };
    const auto ch = static_cast<std::size_t>(c);
    follow(lowLevel[ch], lowLevelStep[ch], lowFloor[ch]);
    follow(highLevel[ch], highLevelStep[ch], highFloor[ch]);

    int out = writePos - windowLength / 2 - analysisStep;
    if (out < 0) {
        out += ringLength;
    }
    const float lo = lowPartRing[static_cast<std::size_t>(out)];
    const float hi = highPartRing[static_cast<std::size_t>(out)];
    if (++writePos >= ringLength) {
        writePos = 0;
    }
    const float gainLow = std::min(1.0f, kLowLimit / (lowLevel[ch] + 1.0f));
    const float gainHigh = std::min(1.0f, highThreshold / (highLevel[ch] + 1.0f));
    return gainLow * lo + gainHigh * hi;
}

float TwoBandLookaheadLimiter::Process(float x, int c) {
    return Step(x, c & 1, 0.4f / static_cast<float>(smoothWidth));
}

void TwoBandLookaheadLimiter::ProcessBlock(float* values, int count, int firstChannel) {
    // The kernel's scale is the same for every value of the block.
    const float lowScale = 0.4f / static_cast<float>(smoothWidth);
    for (int i = 0; i < count; ++i) {
        values[i] = Step(values[i], (firstChannel + i) & 1, lowScale);
    }
}

void TwoBandLookaheadLimiter::Analyze() {
    const int halfWindow = windowLength / 2; // frames in the window
    const int ringLength = 2 * windowLength;
    const int s = analysisStep;
    // The window ends with the current frame; its left value sits at the even position.
    const int frameStart = writePos & ~1;
    const int rise = (halfWindow - s) / 2; // R: the frame output on this call
    const int flat = s / 2;                // F
    const float riseInverse = 1.0f / static_cast<float>(rise);

    // Both channels in one pass over the window, two frames per vector: lanes (left, right)
    // of an even frame, then of the odd one after it, so each lane keeps its own running sum
    // per channel and parity, added in the order of the frames. The weights rise over R
    // frames, stay at 1 for 2F and fall again; the last R + F frames are the future.
    using namespace simd;
    const float* lows = lowPartRing.data();
    const float* highs = highPartRing.data();
    int position = frameStart - windowLength;
    if (position < 0) {
        position += ringLength;
    }
    const int fallStart = rise + 2 * flat;
    const int futureStart = rise + flat;
    const Float4 one = Broadcast(1.0f);
    const Float4 riseInverseV = Broadcast(riseInverse);
    const Float4 riseV = Broadcast(static_cast<float>(rise));
    const Float4 fallStartV = Broadcast(static_cast<float>(fallStart));
    const Float4 futureStartV = Broadcast(static_cast<float>(futureStart));
    const Float4 two = Broadcast(2.0f);
    Float4 frameIndex = Make(0.0f, 0.0f, 1.0f, 1.0f); // exact: windows hold far fewer than 2^24
    Float4 peakV = Broadcast(kLowLimit);
    Float4 weightedV = Zero();
    Float4 futurePeakV = Zero();
    Float4 futureV = Zero();
    const int pairs = halfWindow / 2;
    for (int k = 0; k < pairs; ++k) {
        Float4 low;
        Float4 high;
        int next = position + 4;
        if (next <= ringLength) {
            low = LoadUnaligned(lows + position);
            high = LoadUnaligned(highs + position);
        } else {
            // The pair straddles the end of the ring: its odd frame is the first one.
            low = LoadHighPair(LoadPair(lows + position), lows);
            high = LoadHighPair(LoadPair(highs + position), highs);
            next -= ringLength;
        }
        position = next == ringLength ? 0 : next;
        low = Abs(low);
        high = Abs(high);
        const Float4 rising = Mul(frameIndex, riseInverseV);
        const Float4 falling = Sub(one, Mul(Sub(frameIndex, fallStartV), riseInverseV));
        const Float4 weight = Select(LessThan(frameIndex, riseV), rising,
                                     Select(GreaterOrEqual(frameIndex, fallStartV), falling, one));
        // Max(x, level): a value that is not a number leaves the level, as a comparison would.
        peakV = Max(Mul(weight, low), peakV);
        weightedV = Add(weightedV, Mul(weight, high));
        // The frames before the future add +0, which leaves the (never negative) sums as they are.
        const Float4 future = GreaterOrEqual(frameIndex, futureStartV);
        futurePeakV = Max(And(future, low), futurePeakV);
        futureV = Add(futureV, And(future, high));
        frameIndex = Add(frameIndex, two);
    }
    alignas(16) float peakLanes[4];
    alignas(16) float weightedLane[4];
    alignas(16) float futurePeakLanes[4];
    alignas(16) float futureLane[4];
    Store(peakLanes, peakV);
    Store(weightedLane, weightedV);
    Store(futurePeakLanes, futurePeakV);
    Store(futureLane, futureV);
    float peak[2];
    float weightedLanes[2][2];
    float futurePeakOf[2];
    float futureLanes[2][2];
    for (int c = 0; c < 2; ++c) {
        peak[c] = std::max(peakLanes[c], peakLanes[c + 2]);
        futurePeakOf[c] = std::max(futurePeakLanes[c], futurePeakLanes[c + 2]);
        weightedLanes[c][0] = weightedLane[c];
        weightedLanes[c][1] = weightedLane[c + 2];
        futureLanes[c][0] = futureLane[c];
        futureLanes[c][1] = futureLane[c + 2];
    }
    if (halfWindow % 2 != 0) {
        // The last, even, frame of an odd window.
        const int j = halfWindow - 1;
        float weight = 1.0f;
        if (j < rise) {
            weight = static_cast<float>(j) * riseInverse;
        } else if (j >= fallStart) {
            weight = 1.0f - static_cast<float>(j - fallStart) * riseInverse;
        }
        for (int c = 0; c < 2; ++c) {
            const float low = std::fabs(lows[position + c]);
            const float high = std::fabs(highs[position + c]);
            peak[c] = std::max(peak[c], weight * low);
            weightedLanes[c][0] += weight * high;
            if (j >= futureStart) {
                futurePeakOf[c] = std::max(futurePeakOf[c], low);
                futureLanes[c][0] += high;
            }
        }
    }

    for (int c = 0; c < 2; ++c) {
        const float weightedHigh = weightedLanes[c][0] + weightedLanes[c][1];
        const float futureHigh = futureLanes[c][0] + futureLanes[c][1];
        const float futurePeak = futurePeakOf[c];
        const auto ch = static_cast<std::size_t>(c);
        const float target = std::max(peak[c] + 1.0f, lowHeld[ch] - kLowHeldFall);
        lowHeld[ch] = target;
        const float perCall = 2.0f / static_cast<float>(s); // the channel's calls until the next
        lowLevelStep[ch] = (target - lowLevel[ch]) * perCall;
        lowFloor[ch] = futurePeak;
        highLevelStep[ch] =
            (weightedHigh * kHighScale / static_cast<float>(s) + 1.0f - highLevel[ch]) * perCall;
        highFloor[ch] = futureHigh * kHighScale / static_cast<float>(s);
    }
}

} // namespace quorvane
