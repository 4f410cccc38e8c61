#pragma once

#include <array>
#include <vector>

// Slow look-ahead limiter in front of the extra-loudness clipper. Each channel is split into a
// smooth low part (a running average of 2.5 W frames) and the remaining high part; the low part
// is limited by its look-ahead peak against the fixed level 100000, the high part by its
// look-ahead mean magnitude against highThreshold. The gains move linearly between analyses of
// the window, so each value costs a constant amount apart from one window scan per S values.
//
// Units: values on the 16-bit scale, interleaved left, right (a frame is one pair); lengths as
// noted per field. Latency: `latency` interleaved values, N/2 + S + splitDelay (2304 with the
// values the chain uses). Single caller; all storage is sized at construction, so Configure and
// Process allocate nothing.

namespace quorvane {

class TwoBandLookaheadLimiter {
public:
    static constexpr int kInputRingFrames = 4096;  // per channel
    static constexpr int kMaxWindowLength = 8192;  // values: the longest window N
    static constexpr float kLowLimit = 100000.0f;  // level of the low part's limiting
    static constexpr float kHighScale = 1.4142f;   // mean magnitude to peak-like level
    static constexpr float kLowHeldFall = 4000.0f; // largest fall of the low target per analysis

    TwoBandLookaheadLimiter();

    // Applies the four lengths (bounded first and written back: N even in [8, kMaxWindowLength],
    // S even in [2, N/2 - 2], W a multiple of 8 in [8, 256], the split delay even, at least W
    // and within the input ring) and sets `latency`. A new N/2 or W restarts the rings and
    // positions; levels, steps, floors and held targets are never reset.
    void Configure();

    // One value of channel c (0 left, 1 right); the caller alternates, left first. Returns the
    // value of `latency` values earlier with each part scaled by its gain.
    float Process(float x, int c);
    // `count` values in place, channels alternating from firstChannel: Process for each.
    void ProcessBlock(float* values, int count, int firstChannel);

    // Empties the rings and restarts the positions (levels and their targets stay), so that a
    // limiter whose calls resume does not replay the audio it held when they stopped.
    void ClearRings();

    // Parameters, written by the owner before Configure()
    int windowLength = 32;          // N: analysis window, values (N/2 frames)
    int analysisStep = 8;           // S: values between two analyses
    int smoothWidth = 8;            // W: width parameter of the smoothing kernel, frames
    int splitDelay = 8;             // values; the split's centre lies splitDelay / 2 frames back
    float highThreshold = 32768.0f; // limit of the high part's level
    int latency = 0;                // values, set by Configure

    // Running state
    std::array<std::array<float, 2>, kInputRingFrames> inputRing{}; // [frame][channel]
    std::array<int, 2> inputPos{};       // per channel, mod kInputRingFrames
    std::array<float, 2> smoothSum{};    // per-channel running sum of the smoothing kernel
    std::vector<float> lowPartRing;      // 2N in use; left values at even, right at odd positions
    std::vector<float> highPartRing;     // likewise
    int writePos = 0;                    // position in the two part rings, mod 2N
    int stepCounter = -1;                // calls since the last analysis
    int lastStep = -1;                   // S at the last analysis
    std::array<float, 2> lowLevel{};     // per-channel level of the low part
    std::array<float, 2> lowLevelStep{}; // its increment per call of that channel
    std::array<float, 2> lowFloor{};     // the low level does not keep falling below this
    std::array<float, 2> lowHeld{};      // held target of the low level
    std::array<float, 2> highLevel{};    // per-channel level of the high part
    std::array<float, 2> highLevelStep{};
    std::array<float, 2> highFloor{};

    // The analysis of the window that ends with the current frame: both channels' targets,
    // steps and floors (public for its tests).
    void Analyze();

private:
    // Process for channel c (0 or 1), with the smoothing kernel's scale 0.4 / W.
    float Step(float x, int c, float lowScale);

    int configuredHalfWindow = -1; // N/2 and W of the last Configure
    int configuredWidth = -1;
};

} // namespace quorvane
