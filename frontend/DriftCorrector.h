#pragma once

#include "frontend/AudioDevice.h"

#include <cstdint>
#include <memory>
#include <vector>

// Carries frames made on one clock (the capture card's, which paces the run) to a playback
// device on another. No two crystals agree exactly: uncorrected, 200 ppm between them fill or
// empty a 40 ms buffer within a few minutes. An adaptive resampler (zita-resampler's
// VResampler, 32 taps a side) plays the frames at a ratio that a slow control loop sets so
// that the device's fill stays at the middle of its buffer.
//
// The loop: the fill, read from the device before every write, goes through two one-pole
// low-passes, so the steps of the device's pointer do not modulate the pitch; the ratio is
// then 1 - (kp e + ki ∫e) for the error e from the target fill, a critically damped loop
// that locks at 0.2 rad/s and narrows to 0.01 rad/s within a minute and a half, held within
// ±1000 ppm. After an xrun the device is filled to its middle again at
// once and the loop keeps its integral, the drift it had learnt.
//
// Latency: half the device buffer plus the resampler's 32 frames. Allocates at construction;
// Write allocates nothing. One caller (the live run loop).

namespace quorvane {

class DriftCorrector {
public:
    // `maxFrames`: the most frames one Write is given.
    DriftCorrector(AudioDevice& device, int maxFrames);
    ~DriftCorrector();
    DriftCorrector(const DriftCorrector&) = delete;
    DriftCorrector& operator=(const DriftCorrector&) = delete;

    // Fills the device to its middle with silence, so that it starts at the fill it keeps.
    // The first Write does it when it has not been done: once the input flows.
    bool Prime(int timeoutMs);
    // Resamples the frames to the device's clock and queues them. False when the device
    // failed for good.
    bool Write(const std::int16_t* interleaved, int frames, int timeoutMs);

    // Output frames per input frame now (1 + the correction).
    double Ratio() const { return ratio; }
    int TargetFill() const { return target; }

private:
    bool Queue(int frames, int timeoutMs);

    AudioDevice& device;
    struct Resampler;
    std::unique_ptr<Resampler> resampler;
    std::vector<float> input;            // interleaved floats for the resampler
    std::vector<float> output;           // what it made
    std::vector<std::int16_t> converted; // that as 16-bit frames
    int target = 0;                      // frames queued in the device that the loop keeps
    double smoothed[2] = {};             // the fill through the two low-passes, frames
    double integral = 0.0;               // the learnt drift (ki ∫e), a ratio
    double ratio = 1.0;
    double elapsed = 0.0; // seconds of input so far: the loop narrows with it
    std::int64_t xrunsSeen = 0;
    bool primed = false;
};

} // namespace quorvane
