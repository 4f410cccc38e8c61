#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

// Stereo true-peak limiter for the main output: holds the output's true peak (the peak of the
// signal reconstructed between the samples, ITU-R BS.1770-4 measures it with 4x oversampling)
// at or below a ceiling. A lossy encoder or a resampler after the processor rebuilds those
// inter-sample peaks, so a sample-peak guard alone lets them clip there.
//
// The level between the samples is estimated by the 4x interpolator that the true-peak
// measurement itself uses (49 taps, 13 frames). The gain each frame needs is taken as the minimum
// over a look-ahead window of W frames, recovers exponentially, and is smoothed by a moving average
// of the same W frames, so it falls linearly over the W frames before a peak and reaches what the
// peak needs when the peak leaves. One gain for both channels keeps the stereo image.
//
// Units: values on the 16-bit scale (0 dBTP is 32768, as the 16-bit output is measured);
// the ceiling in dBTP. Latency: LatencyFrames() frames (interpolator half length plus W - 1),
// about 2 ms. Single caller; nothing is allocated after construction.

namespace quorvane {

class TruePeakLimiter {
public:
    static constexpr int kPhases = 4;       // oversampling of the peak estimate
    static constexpr int kHalfTaps = 6;     // input frames each side of a position
    static constexpr int kMaxWindow = 1024; // frames of look-ahead at the highest rates
    static constexpr float kFullScale = 32768.0f;
    static constexpr int kHistory = 2 * kHalfTaps + 1;         // interpolator input frames
    static constexpr std::size_t kPairTaps = 2 * kHistory + 2; // padded to a multiple of 4
    // Interpolator taps by history position (oldest first), each twice for the interleaved
    // channels: phase p (1..3) gives the value p/4 after frame m = newest - kHalfTaps. The
    // kernel loads them as vectors: a table of them is 16-byte aligned.
    using PairTaps = std::array<std::array<float, kPairTaps>, kPhases>;

    TruePeakLimiter();

    // Window from the rate (about 1.5 ms), the ceiling and the recovery time. A new window
    // length restarts the limiter from silence.
    void Configure(float sampleRate, float ceilingDb);
    void Reset();

    // One frame in place: the frame that entered LatencyFrames() frames earlier, limited.
    void ProcessFrame(float& left, float& right) {
        delay[0][static_cast<std::size_t>(writePos)] = left;
        delay[1][static_cast<std::size_t>(writePos)] = right;
        // The history as interleaved pairs, each written twice so that the last kHistory
        // frames always lie in one run: pairs[2 (historyPos + 1) ..] holds them oldest first.
        historyPos = historyPos + 1 == kHistory ? 0 : historyPos + 1;
        const auto at = static_cast<std::size_t>(2 * historyPos);
        pairs[at] = left;
        pairs[at + 1] = right;
        pairs[at + 2 * kHistory] = left;
        pairs[at + 2 * kHistory + 1] = right;
        // Frames whose magnitude could carry a place between the samples above the ceiling.
        const bool loud = std::max(std::fabs(left), std::fabs(right)) > loudLevel;
        loudAge = loud ? 0 : std::min(loudAge + 1, kHistory);
        // The common case: no loud frame in the history, so no place in this interval can
        // exceed the ceiling, the previous one did not either, and nothing in the window
        // needed a reduction: the gain recovers (or rests).
        if (quiet && loudAge == kHistory && previousPeak <= ceiling) {
            previousPeak = 0.0f;
            frameIndex = static_cast<int>(static_cast<std::uint32_t>(frameIndex) + 1u);
            Output(left, right, settled ? RestingGain() : Recover());
            return;
        }
        LimitFrame(left, right);
    }

    // The frames before the next one count as silence for the peak estimate (the output is
    // cut there, and a meter reading it from there sees a step from silence).
    void ForgetHistory();

    int LatencyFrames() const { return kHalfTaps + window - 1; }

    // Parameters, set by Configure
    float ceiling = kFullScale; // sample units
    int window = 64;            // W, frames
    double windowLength = 64.0; // W as the divisor of the average
    double inverseWindow = 1.0 / 64.0;
    float recovery = 0.0f; // share of the way back to unity per frame

    // The gain of the frame that left last (for meters and tests).
    float lastGain = 1.0f;

    const PairTaps& InterpolatorTaps() const { return pairTaps; }
    // The peak estimate of the interval from frame m to m + 1 of the interleaved history h
    // (kHistory frames oldest first, then one more pair that only meets zero taps): the
    // largest magnitude of both ends and of the three places between them, both channels.
    // The kernel sums each phase in two lanes per channel (even and odd frames);
    // IntervalPeakReference does the same sums value by value, so both agree bit for bit.
    static float IntervalPeak(const PairTaps& taps, const float* h);
    static float IntervalPeakReference(const PairTaps& taps, const float* h);
    // The sum in double of `count` gains (at most kMaxWindow, each within [0, 1]) in order, as
    // the average's periodic refresh takes it: four lanes where that is exact, the plain
    // order otherwise; SumOfGainsReference always adds them in order. Both agree bit for bit.
    static double SumOfGains(const float* ring, int count);
    static double SumOfGainsReference(const float* ring, int count);

private:
    // The frame already in the history and the delay: its peak estimate, gain and output.
    void LimitFrame(float& left, float& right);
    // The released gain after the minimum `lowest`, into the average: the gain.
    float AddReleased(float lowest);
    // The average of the ring, averageSum / W rounded to float as the division rounds it.
    float AverageGain() const;
    // The gain of a frame while quiet: the recovery towards unity.
    float Recover();
    // The gain of a frame at rest: the average holds W equal values and cannot move.
    float RestingGain() {
        if (++averagePos >= window) {
            RefreshAtRest();
        }
        return settledGain;
    }
    // The periodic refresh of the average while at rest.
    void RefreshAtRest();
    // The sum of the average ring, as adding it up in order gives it.
    double RingSum() const;
    // The frame that entered LatencyFrames() frames ago leaves with `gain`.
    void Output(float& left, float& right, float gain) {
        lastGain = gain;
        const int readPos = (writePos - LatencyFrames()) & kRingMask;
        left = delay[0][static_cast<std::size_t>(readPos)] * gain;
        right = delay[1][static_cast<std::size_t>(readPos)] * gain;
        writePos = (writePos + 1) & kRingMask;
    }

    static constexpr int kRing = 2048; // power of two above kHalfTaps + kMaxWindow
    static constexpr int kRingMask = kRing - 1;

    static constexpr int kMinCapacity = 2048; // power of two above kMaxWindow
    static constexpr int kMinMask = kMinCapacity - 1;

    alignas(16) PairTaps pairTaps{};
    float largestTapSum = 0.0f; // of |taps| over one phase
    float loudLevel = 0.0f;     // ceiling / largestTapSum: quieter frames cannot exceed it

    // Running state
    std::array<float, 4 * kHistory + 2> pairs{}; // interleaved history, written twice
    int historyPos = 0;
    int loudAge = kHistory; // frames since the last one above loudLevel, at most kHistory
    std::array<std::array<float, kRing>, 2> delay{}; // audio delay, per channel
    int writePos = 0;
    float previousPeak = 0.0f; // estimate of the interval before the newest one
    // Sliding minimum of the needed gain over the last W frames (a deque of candidates).
    std::array<float, kMinCapacity> minValue{};
    std::array<int, kMinCapacity> minIndex{};
    int minHead = 0;
    int minCount = 0;
    int frameIndex = 0;
    float released = 1.0f; // the minimum after the recovery
    // Moving average of the released gain over the last W frames.
    std::array<float, kMaxWindow> averageRing{};
    int averagePos = 0;
    double averageSum = 0.0;
    // Quiet: the last W frames needed no reduction, so the sliding minimum is 1 until the
    // next need. At rest: quiet, and the released gain stood still over W frames, so each
    // frame until the next need leaves the gain machinery as it is.
    int needOnes = 0;         // frames in a row with nothing to reduce, at most W
    int sameReleased = 0;     // frames in a row with an unchanged released gain, at most W
    bool quiet = false;       // needOnes has reached W
    bool settled = false;     // at rest: sameReleased has reached W as well
    float settledGain = 1.0f; // the gain while at rest
    int configuredWindow = 0;
    float configuredRate = 0.0f;
};

} // namespace quorvane
