#pragma once

#include <memory>

// One bin of a stereo spectrum, or one stereo frame of a time signal held in the same
// buffer: the real slots carry the time samples, the imaginary slots are scratch. The four
// floats form one 16-byte vector so that the transform moves both channels together.

namespace quorvane {

struct alignas(16) SpectrumFrame {
    float leftReal = 0.0f;
    float leftImag = 0.0f;
    float rightReal = 0.0f;
    float rightImag = 0.0f;
};

static_assert(sizeof(SpectrumFrame) == 16, "a bin must be exactly one 4-float vector");

// Bins of the largest transform (2^13 frames); every spectral stage owns one such buffer.
inline constexpr int kMaxSpectrumBins = 8192;

// The zero-filled working spectrum of a stage, allocated once at construction.
inline std::unique_ptr<SpectrumFrame[]> MakeSpectrumBuffer() {
    return std::make_unique<SpectrumFrame[]>(kMaxSpectrumBins);
}

} // namespace quorvane
