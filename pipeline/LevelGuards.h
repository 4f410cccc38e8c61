#pragma once

// The value folds and the last guard that the level stages share.

#include <algorithm>

namespace quorvane {

// A value beyond full scale mirrored back at it (65535 minus the value above 32767, -65535
// minus it below -32767): 40000 becomes 25535, so a later clipper sees the overshoot as a dip
// instead of a flat top. As min and max, without branches: after the clipper pairs the
// overshoots come and go with the programme, which a branch keeps mispredicting. (Within half
// a step above full scale, where the mirror would still lie above it, the value is kept.)
inline float Fold(float value) {
    return std::max(std::min(value, 65535.0f - value), -65535.0f - value);
}

// The last guard of the level stages: anything beyond ±999999, or not a number, is not a
// signal any more and becomes silence.
inline float GuardLevel(float value) {
    return value >= -999999.0f && value <= 999999.0f ? value : 0.0f;
}

} // namespace quorvane
