#pragma once

#include "dsp/ProcessingObject.h"

// Two spectral clipper objects used as one stereo stage: each object carries one channel, the
// processed value in its left slot and the reference (the same moment before the clipping)
// in its right slot; the second object assembles both limited channels and is the only one
// read. Latency: lat(first) interleaved values (2N for the per-sample layout). The first
// object must complete its blocks before the second, which the left-first call order gives.

namespace quorvane {

struct ClipperPair {
    ProcessingObject* first = nullptr;  // carries the left channel, analyses only
    ProcessingObject* second = nullptr; // carries the right channel and outputs both

    // One value of channel c and its reference in; the pair's output of this moment out.
    float Process(float value, float reference, int c) const {
        ProcessingObject* own = c == 0 ? first : second;
        own->PushSampleGated(value, true);
        own->PushSampleGated(reference, true);
        float out = 0.0f;
        second->PullSample(out, false);
        return out;
    }

    int Latency() const { return first->latencyFloats; }
};

// A value beyond full scale mirrored back at it: 40000 becomes 25535, so a later clipper sees
// the overshoot as a dip instead of a flat top.
inline float Fold(float value) {
    if (value > 32767.0f) {
        return 65535.0f - value;
    }
    if (value < -32767.0f) {
        return -65535.0f - value;
    }
    return value;
}

// The last guard of the level stages: anything beyond ±999999, or not a number, is not a
// signal any more and becomes silence.
inline float GuardLevel(float value) {
    return value >= -999999.0f && value <= 999999.0f ? value : 0.0f;
}

} // namespace quorvane
