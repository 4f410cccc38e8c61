#include "pipeline/TwoBandLookaheadLimiter.h"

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

float TwoBandLookaheadLimiter::Process(float x, int c) {
    c &= 1;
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
    const float low = sum * (0.4f / static_cast<float>(w));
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

void TwoBandLookaheadLimiter::Analyze() {
    const int halfWindow = windowLength / 2; // frames in the window
    const int ringLength = 2 * windowLength;
    const int s = analysisStep;
    // The window ends with the current frame; its left value sits at the even position.
    const int frameStart = writePos & ~1;
    const int rise = (halfWindow - s) / 2; // R: the frame output on this call
    const int flat = s / 2;                // F
    const float riseInverse = 1.0f / static_cast<float>(rise);

    // Both channels in one pass over the window, each frame's left and right values side by
    // side; separate running sums per channel and per parity keep the additions independent.
    float peak[2] = {kLowLimit, kLowLimit};
    float weightedLanes[2][2] = {};
    float futurePeakOf[2] = {};
    float futureLanes[2][2] = {};
    int position = frameStart - windowLength;
    if (position < 0) {
        position += ringLength;
    }
    const float* lows = lowPartRing.data();
    const float* highs = highPartRing.data();
    for (int j = 0; j < halfWindow; ++j) {
        float weight = 1.0f;
        if (j < rise) {
            weight = static_cast<float>(j) * riseInverse;
        } else if (j >= rise + 2 * flat) {
            weight = 1.0f - static_cast<float>(j - rise - 2 * flat) * riseInverse;
        }
        const bool future = j >= rise + flat;
        for (int c = 0; c < 2; ++c) {
            const float low = std::fabs(lows[position + c]);
            const float high = std::fabs(highs[position + c]);
            peak[c] = std::max(peak[c], weight * low);
            weightedLanes[c][j & 1] += weight * high;
            if (future) {
                futurePeakOf[c] = std::max(futurePeakOf[c], low);
                futureLanes[c][j & 1] += high;
            }
        }
        position += 2;
        if (position >= ringLength) {
            position -= ringLength;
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
