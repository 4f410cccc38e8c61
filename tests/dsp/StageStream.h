#pragma once

// Drives a processing object the ways the chain does, for tests that measure its output.

#include "dsp/ProcessingObject.h"

#include <algorithm>
#include <vector>

namespace quorvane::test {

enum class Feed {
    pushSample, // one float in and out per call
    gated,      // gated push with the stage enabled, then a pull
    chunks,     // 64-float chunks pushed and pulled
};

inline std::vector<float> Stream(ProcessingObject& stage, const std::vector<float>& input,
                                 Feed feed) {
    std::vector<float> output(input.size());
    if (feed == Feed::chunks) {
        for (std::size_t c = 0; c + 64 <= input.size(); c += 64) {
            stage.PushChunk(&input[c]);
            float* chunk = nullptr;
            stage.PullChunk(chunk, false);
            std::copy(chunk, chunk + 64, output.begin() + static_cast<std::ptrdiff_t>(c));
        }
        return output;
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        float x = input[i];
        if (feed == Feed::pushSample) {
            stage.PushSample(x);
        } else {
            stage.PushSampleGated(x, true);
            stage.PullSample(x, false);
        }
        output[i] = x;
    }
    return output;
}

} // namespace quorvane::test
