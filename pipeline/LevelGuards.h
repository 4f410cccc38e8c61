#pragma once

// The value folds and the last guard that the level stages share.

namespace quorvane {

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
