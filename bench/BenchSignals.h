#pragma once

// The test signals the dsp benchmarks share: seeded noise on the 16-bit scale, and stereo
// frames of it for the transforms.

#include "dsp/SpectrumFrame.h"

#include <cstddef>
#include <random>
#include <vector>

namespace quorvane::bench {

inline std::vector<float> Noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-32767.0f, 32767.0f);
    std::vector<float> values(count);
    for (float& value : values) {
        value = uniform(random);
    }
    return values;
}

inline std::vector<SpectrumFrame> NoiseFrames(int size) {
    const std::vector<float> values = Noise(2 * static_cast<std::size_t>(size), 1u);
    std::vector<SpectrumFrame> frames(size);
    for (int n = 0; n < size; ++n) {
        frames[n].leftReal = values[2 * n];
        frames[n].rightReal = values[2 * n + 1];
    }
    return frames;
}

} // namespace quorvane::bench
