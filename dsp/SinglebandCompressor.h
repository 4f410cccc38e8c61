#pragma once

// Wide-band automatic gain control run once per value, both channels sharing one gain.
// Loud values pull the gain towards the level that keeps them at full scale; between loud
// passages the gain recovers towards maximumVolume with a speed that itself ramps up, so a
// fresh reduction restarts the recovery gently. Latency 0; single-threaded.

namespace quorvane {

struct SinglebandCompressor {
    // Parameters (written by the apply step)
    float maximumVolume = 1.5f;   // gain ceiling the recovery heads for, linear
    float attackSpeed = 0.00015f; // recovery coefficient per value (Ka)
    float decaySpeed = 0.015f;    // reduction coefficient per value (Kd)
    float aboveTopLimiter = 0.0f; // detection offset and make-up, fraction of full scale

    // Running state; a gain or ramp that turns non-finite starts over from 1
    float gain = 1.0f;     // current gain G
    float recovery = 1.0f; // recovery ramp R, 0..1
    int target = 32767;    // full-scale target T
    float floor = 0.0f;    // lowest gain a reduction may reach
    float rampRate = 2.0f; // growth of R per value, before the attack factor
    float lastIn = 0.0f;   // last input value
    float lastOut = 0.0f;  // last output value
    bool active = false;   // the stage ran on the last call

    // Restores the starting state and the built-in parameter defaults.
    void Reset() { *this = SinglebandCompressor{}; }

    void Compress(float x, bool enable);
};

} // namespace quorvane
