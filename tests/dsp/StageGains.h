#pragma once

// The gain of a stage at one frequency, per channel, measured by a least-squares fit.

#include "dsp/ProcessingObject.h"

#include "StageStream.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvane::test {

// In 64-float chunks, or a float at a time.
inline std::vector<float> Stream(ProcessingObject& stage, const std::vector<float>& input,
                                 bool chunks) {
    return Stream(stage, input, chunks ? Feed::chunks : Feed::pushSample);
}

struct ChannelGains {
    double left;
    double right;
};

// Stereo sine at `hz` (left 10000 sin, right 5000 cos) through the stage; the gain of each
// channel is the amplitude of a least-squares fit of sin, cos and DC to the settled output
// divided by the input amplitude. The fit is exact for a sinusoid of known frequency, so
// the gain is measured to far better than the tolerances below.
inline ChannelGains MeasureGains(ProcessingObject& stage, double hz, bool chunks) {
    const int n = stage.fftSize;
    const int delayFrames = (chunks ? stage.latencyFloats : 2 * n) / 2;
    const int settle = delayFrames + 2 * n;
    const int frames = settle + std::max(4 * n, 8192);
    std::vector<float> input(2 * static_cast<std::size_t>(frames));
    const double rate = stage.sampleRate;
    for (int p = 0; p < frames; ++p) {
        const double phase = 2.0 * M_PI * hz * p / rate;
        input[2 * p] = static_cast<float>(10000.0 * std::sin(phase));
        input[2 * p + 1] = static_cast<float>(5000.0 * std::cos(phase));
    }
    const std::vector<float> output = Stream(stage, input, chunks);
    double gains[2];
    for (int channel = 0; channel < 2; ++channel) {
        double normal[3][3] = {};
        double right[3] = {};
        for (int p = settle; p < frames; ++p) {
            const double phase = 2.0 * M_PI * hz * (p - delayFrames) / rate;
            const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
            const double y = output[2 * static_cast<std::size_t>(p) + channel];
            for (int i = 0; i < 3; ++i) {
                right[i] += basis[i] * y;
                for (int j = 0; j < 3; ++j) {
                    normal[i][j] += basis[i] * basis[j];
                }
            }
        }
        const auto det = [](const double m[3][3]) {
            return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                   m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                   m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        };
        double solution[2];
        for (int column = 0; column < 2; ++column) {
            double m[3][3];
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    m[i][j] = j == column ? right[i] : normal[i][j];
                }
            }
            solution[column] = det(m) / det(normal);
        }
        gains[channel] = std::hypot(solution[0], solution[1]) / (channel == 0 ? 10000.0 : 5000.0);
    }
    return {gains[0], gains[1]};
}

} // namespace quorvane::test
