#pragma once

#include <algorithm>
#include <array>

// A plain delay line of up to kMaxLength floats: each step hands back the float of `length`
// steps earlier. It keeps the part of a signal that a band split does not filter in time with
// the filtered part. Sized at construction; nothing is allocated while it runs.

namespace quorvane {

struct DelayLine {
    static constexpr int kMaxLength = 16384;

    // A new length restarts the line from silence.
    void SetLength(int newLength) {
        newLength = std::clamp(newLength, 1, kMaxLength);
        if (newLength != length) {
            length = newLength;
            buffersValid = false;
        }
    }

    float Step(float x) {
        if (!buffersValid) {
            // Switched back on (or resized): start from silence.
            buffersValid = true;
            ring.fill(0.0f);
            position = 0;
        }
        const float out = ring[static_cast<std::size_t>(position)];
        ring[static_cast<std::size_t>(position)] = x;
        if (++position >= length) {
            position = 0;
        }
        return out;
    }

    int length = 1;           // floats of delay
    int position = 0;         // next slot, 0 .. length - 1
    bool buffersValid = true; // false: the ring is cleared before the next step
    std::array<float, kMaxLength> ring{};
};

} // namespace quorvane
