// The true-peak limiter on signals whose peaks lie between the samples: a tone at a quarter
// of the rate sampled 45 degrees off its crests has its samples 3 dB under its true peak, so
// a sample-peak guard passes it untouched while a meter that reconstructs the waveform reads
// the full crest.

#include "dsp/TruePeakLimiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvane {
namespace {

constexpr float kRate = 44100.0f;

// The true peak of interleaved stereo as the measurement of ITU-R BS.1770-4 defines it (the
// 49-tap, 4x interpolator), in double precision: the plain reference of the limiter's own
// vector sweep.
double TruePeak(const std::vector<float>& stereo) {
    constexpr int kTaps = 49;
    double h[kTaps];
    for (int j = 0; j < kTaps; ++j) {
        const double m = j - (kTaps - 1) / 2.0;
        const double x = m * M_PI / 4.0;
        h[j] = (std::fabs(m) < 1e-12 ? 1.0 : std::sin(x) / x) * 0.5 *
               (1.0 - std::cos(2.0 * M_PI * j / (kTaps - 1)));
    }
    const std::size_t frames = stereo.size() / 2;
    double peak = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t n = 12; n < frames; ++n) {
            for (int p = 0; p < 4; ++p) {
                double y = 0.0;
                for (int j = p; j < kTaps; j += 4) {
                    y += h[j] * stereo[2 * (n - static_cast<std::size_t>((j - p) / 4)) + c];
                }
                peak = std::max(peak, std::fabs(y));
            }
        }
    }
    return 20.0 * std::log10(peak / 32768.0);
}

std::vector<float> Limit(TruePeakLimiter& limiter, const std::vector<float>& input) {
    std::vector<float> output(input);
    for (std::size_t i = 0; i + 1 < output.size(); i += 2) {
        limiter.ProcessFrame(output[i], output[i + 1]);
    }
    return output;
}

// Quarter-rate tone, crest `crestDb` dBTP, in bursts of 0.2 s with 0.3 s of a quiet tone
// between them, on both channels (the right one slightly quieter).
std::vector<float> QuarterRateBursts(double crestDb, int bursts) {
    const double crest = 32768.0 * std::pow(10.0, crestDb / 20.0);
    std::vector<float> stereo;
    for (int b = 0; b < bursts; ++b) {
        for (int f = 0; f < 22050; ++f) {
            const double level = f < 8820 ? crest : 0.1 * crest;
            const double v = level * std::sin(M_PI / 2.0 * f + M_PI / 4.0);
            stereo.push_back(static_cast<float>(v));
            stereo.push_back(static_cast<float>(0.9 * v));
        }
    }
    return stereo;
}

TEST(TruePeakLimiter, HoldsPeaksBetweenTheSamplesAtTheCeiling) {
    for (const double ceiling : {-0.1, -1.0, -6.0}) {
        TruePeakLimiter limiter;
        limiter.Configure(kRate, static_cast<float>(ceiling));
        // Samples at crest - 3 dB: under the ceiling for a sample-peak guard.
        const std::vector<float> input = QuarterRateBursts(ceiling + 2.0, 4);
        ASSERT_GT(TruePeak(input), ceiling + 1.9);
        const std::vector<float> output = Limit(limiter, input);
        EXPECT_LE(TruePeak(output), ceiling) << "ceiling " << ceiling;
        // A ceiling, not a gain: within a few tenths of a dB of it.
        EXPECT_GT(TruePeak(output), ceiling - 0.3) << "ceiling " << ceiling;
    }
}

// The quiet tone after a burst leaves as it came once the gain has recovered (within 1 % after
// four time constants of 50 ms), delayed by exactly the reported latency.
TEST(TruePeakLimiter, RecoversAndDelaysByItsLatency) {
    TruePeakLimiter limiter;
    limiter.Configure(kRate, -0.1f);
    const std::vector<float> input = QuarterRateBursts(1.0, 2);
    const std::vector<float> output = Limit(limiter, input);
    const auto latency = static_cast<std::size_t>(limiter.LatencyFrames());
    EXPECT_EQ(latency, 66u + 6u - 1u);
    // The second quiet stretch from 0.2 s after its start: far past the recovery.
    for (std::size_t f = 22050 + 8820 + 8820; f < 44100 - latency; ++f) {
        for (std::size_t c = 0; c < 2; ++c) {
            const float in = input[2 * f + c];
            ASSERT_NEAR(output[2 * (f + latency) + c], in, 0.01f * std::fabs(in) + 0.01f)
                << "frame " << f;
        }
    }
}

// Once recovered, the limiter is transparent: a quiet tone long after a burst leaves exactly
// as it came, at a gain of exactly 1, not a hair under it.
TEST(TruePeakLimiter, GivesTheGainBackWhole) {
    TruePeakLimiter limiter;
    limiter.Configure(kRate, -0.1f);
    std::vector<float> input = QuarterRateBursts(1.0, 1);
    input.resize(2 * 3 * 44100);
    for (std::size_t f = 22050; f < input.size() / 2; ++f) {
        const auto v = static_cast<float>(1000.0 * std::sin(0.01 * static_cast<double>(f)));
        input[2 * f] = v;
        input[2 * f + 1] = 0.5f * v;
    }
    const std::vector<float> output = Limit(limiter, input);
    ASSERT_LT(TruePeak(output), 0.0);
    EXPECT_EQ(limiter.lastGain, 1.0f);
    const auto latency = static_cast<std::size_t>(limiter.LatencyFrames());
    std::size_t changed = 0;
    for (std::size_t f = 2 * 44100; f + latency < input.size() / 2; ++f) {
        for (std::size_t c = 0; c < 2; ++c) {
            changed += output[2 * (f + latency) + c] != input[2 * f + c] ? 1u : 0u;
        }
    }
    EXPECT_EQ(changed, 0u) << "values changed after the gain has recovered";
}

} // namespace
} // namespace quorvane
