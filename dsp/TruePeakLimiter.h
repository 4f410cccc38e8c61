#pragma once

#include <array>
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

    TruePeakLimiter();

    // Window from the rate (about 1.5 ms), the ceiling and the recovery time. A new window
    // length restarts the limiter from silence.
    void Configure(float sampleRate, float ceilingDb);
    void Reset();

    // One frame in place: the frame that entered LatencyFrames() frames earlier, limited.
    void ProcessFrame(float& left, float& right);

    // The frames before the next one count as silence for the peak estimate (the output is
    // cut there, and a meter reading it from there sees a step from silence).
    void ForgetHistory();

    int LatencyFrames() const { return kHalfTaps + window - 1; }

    // Parameters, set by Configure
    float ceiling = kFullScale; // sample units
    int window = 64;            // W, frames
    float recovery = 0.0f;      // share of the way back to unity per frame

    // The gain of the frame that left last (for meters and tests).
    float lastGain = 1.0f;

private:
    static constexpr int kHistory = 2 * kHalfTaps + 1; // interpolator input frames
    static constexpr int kRing = 2048;                 // power of two above kHalfTaps + kMaxWindow
    static constexpr int kRingMask = kRing - 1;

    static constexpr std::size_t kPairTaps = 2 * kHistory + 2; // padded to a multiple of 4
    static constexpr int kMinCapacity = 2048;                  // power of two above kMaxWindow
    static constexpr int kMinMask = kMinCapacity - 1;

    // Interpolator taps by history position (oldest first), each twice for the interleaved
    // channels: phase p (1..3) gives the value p/4 after frame m = newest - kHalfTaps.
    alignas(16) std::array<std::array<float, kPairTaps>, kPhases> pairTaps{};
    float largestTapSum = 0.0f; // of |taps| over one phase
    float loudLevel = 0.0f;     // ceiling / largestTapSum: quieter frames cannot exceed it

    // Running state
    std::array<float, 4 * kHistory + 2> pairs{}; // interleaved history, written twice
    int historyPos = 0;
    std::array<std::uint8_t, kHistory> loudFlags{}; // frames of the history above loudLevel
    int loudCount = 0;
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
    // At rest: the last W frames needed no reduction and the released gain stood still, so
    // each frame until the next need leaves the gain machinery as it is.
    int needOnes = 0;         // frames in a row with nothing to reduce, at most W
    int sameReleased = 0;     // frames in a row with an unchanged released gain, at most W
    bool settled = false;     // both have reached W
    float settledGain = 1.0f; // the gain while at rest
    int configuredWindow = 0;
    float configuredRate = 0.0f;
};

} // namespace quorvane
