#pragma once

#include "dsp/KWeighting.h"

#include <array>

// Slow loudness control: moves a gain, applied by the pipeline ahead of the final limiter, so
// that the integrated loudness of the output settles at a target. Loudness is measured as
// ITU-R BS.1770 does: K-weighting, 400 ms blocks every 100 ms, the mean square of both
// channels, blocks below -70 LUFS and blocks more than 10 LU below the running loudness left
// out, so pauses and the noise floor between words hold the gain instead of raising it.
//
// The gain follows the loudness of the programme where the gain acts (measured there, before
// it): a plain mean of the gated blocks over the first seconds, then an exponential mean of
// about 30 s, so a passage keeps its dynamics. The stages after the gain add or take away
// loudness of their own (the limiters give back less than the gain adds at high drive): the
// ratio of the output's unweighted mean square over the square of the gain to the
// programme's at the gain corrects the gain (within 6 dB); output blocks more than 10 LU
// below the target are pauses. The gain falls at most 1 dB and rises at most 0.5 dB per
// second once settled (10 and 3 dB per second in the first 3 s: a programme that starts
// quietly is not met at full drive when it turns loud), within -24 dB and +18 dB, and the
// pipeline glides it per value (about 20 ms).
//
// Units: values on the 16-bit scale (full scale 32768 as the output is measured), loudness in
// LUFS, gain linear. No latency. Single caller; nothing is allocated after construction.

namespace quorvane {

class LoudnessControl {
public:
    LoudnessControl();

    // The K-weighting for the rate where the gain acts and for the output's rate, and the
    // target; a new rate restarts the measurement.
    void Configure(float gainRate, float outputRate, float targetLufs);
    void Reset();

    // One value (channels alternating, left first) where the gain acts, before it.
    void MeasureInput(float value, int channel);
    // `count` such values, channels alternating from firstChannel: both channels' weighting
    // filters side by side in two lanes. MeasureInputBlockReference takes the same values
    // one at a time through MeasureInput; both leave the same state, bit for bit.
    void MeasureInputBlock(const float* values, int count, int firstChannel);
    void MeasureInputBlockReference(const float* values, int count, int firstChannel);
    // One output frame. Output frames are measured in runs, at the latest before the next
    // input value: the gain moves only there, so it moves exactly as if each frame had been
    // measured on arrival (the running state below lags by at most that run).
    void MeasureOutput(float left, float right) {
        pendingOutput[static_cast<std::size_t>(2 * pendingFrames)] = left;
        pendingOutput[static_cast<std::size_t>(2 * pendingFrames + 1)] = right;
        if (++pendingFrames == kPendingFrames) {
            MeasurePendingOutput();
        }
    }

    // The gain the pipeline should glide to, linear.
    float Gain() const { return gain; }

    // Parameters, set by Configure
    float target = -16.0f; // LUFS

    // Running state (public for tests and meters)
    float gainDb = 0.0f;         // the control's gain
    float gain = 1.0f;           // linear
    double inputPower = 0.0;     // mean of the gated block powers before the gain, 0: none yet
    double inputRawPower = 0.0;  // the same blocks unweighted
    double offsetDb = 0.0;       // output over the programme at the gain times the gain, dB
    double outputRawPower = 0.0; // mean of the gated output blocks over the square of the gain
    int outputBlocks = 0;        // gated output blocks
    float correctionDb = 0.0f;   // what the limiters after the gain take back
    int blocksCounted = 0;       // gated input blocks since the start (or a take-over)

private:
    using Biquad = KWeighting::Biquad;
    // K-weighted mean square in 400 ms blocks every 100 ms.
    struct BlockMeter {
        Biquad shelf;    // the head's high-frequency shelf, +4 dB
        Biquad highpass; // the revised low-frequency B curve, 38 Hz
        std::array<std::array<double, 2>, 2> shelfState{}; // per channel, transposed form II
        std::array<std::array<double, 2>, 2> highpassState{};
        int hopFrames = 4410;
        int hopCount = 0;
        double hopSum = 0.0;
        double rawHopSum = 0.0; // the same without the weighting
        std::array<double, 4> hopPowers{};
        std::array<double, 4> rawHopPowers{};
        int hopsSeen = 0;
        int hopPos = 0;
        float rate = 0.0f;

        void Design(float sampleRate);
        void Clear();
        double Weigh(double x, int channel);
        // Adds a frame's weighted and unweighted squares; true with the block's mean
        // squares when a block is complete.
        bool EndFrame(double squares, double rawSquares, double& block, double& rawBlock);
        // Closes the hop whose sums are complete; true with the block's mean squares when
        // a block is complete.
        bool EndHop(double& block, double& rawBlock);
    };
    static constexpr int kPendingFrames = 64;

    void UpdateGain(double block, double rawBlock);
    void MeasurePendingOutput();
    void MeasureOutputBlock(double block);

    BlockMeter inputMeter;
    BlockMeter outputMeter;
    double inputSquares = 0.0;    // the current input frame's left square
    double inputRawSquares = 0.0; // and unweighted
    int quietBlocks = 0;          // input blocks in a row between the relative gate and 20 LU below
    std::array<float, 2 * kPendingFrames> pendingOutput{}; // output frames not measured yet
    int pendingFrames = 0;
};

} // namespace quorvane
