#pragma once

// What the multiband stage's tests share: a stage at a size and layout, fixed-seed noise,
// tones, the stage driven chunk by chunk as the pipeline drives it, and the measures of a tone.

#include "dsp/MultibandDynamics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvane::multiband_test {

inline constexpr double kRate = 44100.0;
inline constexpr int kChunk = ProcessingObject::kChunkFloats;

inline std::unique_ptr<MultibandDynamics> Make(int log2Size, int layout, float rate = 44100.0f) {
    auto stage = std::make_unique<MultibandDynamics>(log2Size, layout);
    stage->sampleRate = rate;
    return stage;
}

// Uniform noise in [-1, 1) from a fixed seed (xorshift), the same on every platform.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    float Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<float>(state_ >> 8) / 8388608.0f - 1.0f;
    }

private:
    std::uint32_t state_;
};

// Interleaved stereo of whole chunks.
inline std::vector<float> Frames(int frames) {
    const int chunks = (2 * frames + kChunk - 1) / kChunk;
    return std::vector<float>(static_cast<std::size_t>(chunks) * kChunk, 0.0f);
}

inline void AddSine(std::vector<float>& signal, double hz, double left, double right,
                    int fromFrame = 0, int toFrame = -1) {
    const int frames = static_cast<int>(signal.size() / 2);
    toFrame = toFrame < 0 ? frames : toFrame;
    for (int p = fromFrame; p < toFrame; ++p) {
        const double s = std::sin(2.0 * M_PI * hz * p / kRate);
        signal[2 * p] += static_cast<float>(left * s);
        signal[2 * p + 1] += static_cast<float>(right * s);
    }
}

// The stage driven as the pipeline drives it: one chunk pushed, one pulled. `afterBlock`
// runs whenever a block was just processed, so the band buffers can be inspected.
inline std::vector<float> Stream(MultibandDynamics& stage, const std::vector<float>& input,
                                 const std::function<void()>& afterBlock = {}) {
    std::vector<float> output(input.size());
    for (std::size_t c = 0; c < input.size(); c += kChunk) {
        stage.PushChunk(&input[c]);
        if (stage.BlockFill() == 0 && afterBlock) {
            afterBlock();
        }
        float* chunk = const_cast<float*>(&input[c]);
        stage.PullChunk(chunk, false);
        std::copy(chunk, chunk + kChunk, output.begin() + static_cast<std::ptrdiff_t>(c));
    }
    return output;
}

// Amplitude of the sinusoid at `hz` in one channel over frames [from, to), by a
// least-squares fit of sin, cos and DC: exact for a steady tone of known frequency.
inline double Amplitude(const std::vector<float>& signal, int channel, double hz, int from,
                        int to) {
    double n[3][3] = {}, r[3] = {};
    for (int p = from; p < to; ++p) {
        const double phase = 2.0 * M_PI * hz * p / kRate;
        const double basis[3] = {std::sin(phase), std::cos(phase), 1.0};
        for (int i = 0; i < 3; ++i) {
            r[i] += basis[i] * signal[2 * static_cast<std::size_t>(p) + channel];
            for (int j = 0; j < 3; ++j) {
                n[i][j] += basis[i] * basis[j];
            }
        }
    }
    // Cramer's rule on the 3x3 normal equations.
    const auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(n);
    double solution[2];
    for (int column = 0; column < 2; ++column) {
        double m[3][3];
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                m[i][j] = j == column ? r[i] : n[i][j];
            }
        }
        solution[column] = det(m) / d;
    }
    return std::hypot(solution[0], solution[1]);
}

inline double Peak(const std::vector<float>& signal, int channel, int from, int to) {
    double peak = 0.0;
    for (int p = from; p < to; ++p) {
        peak = std::max(peak, std::fabs(static_cast<double>(
                                  signal[2 * static_cast<std::size_t>(p) + channel])));
    }
    return peak;
}

} // namespace quorvane::multiband_test
