// Measured responses of the FFT band-pass filter: sines in, gain out by a least-squares fit,
// compared with the response the filter is defined to have; its high-pass and clip stage.

#include "dsp/FftBandPassFilter.h"
#include "dsp/SpectralShaping.h"
#include "support/Bits.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SignalMeasures.h"
#include "StageGains.h"
#include "support/Noise.h"

namespace quorvane {
namespace {

using test::MeasureGains;
using test::PrintTo;
using test::Stream;

using test::ChannelGains;

std::vector<float> Noise(std::size_t floats, unsigned seed) {
    return test::UniformNoise(floats, seed, 20000.0f);
}

// ---- band shaping ----

struct BandCase {
    std::string name;
    int log2Size;
    float rate;
    float upperHz;
    float rampStartHz;
    int shift;
    bool lowLatency;
};

class BandShape : public ::testing::TestWithParam<BandCase> {
protected:
    std::unique_ptr<FftBandPassFilter> MakeFilter() const {
        const BandCase& c = GetParam();
        auto filter = std::make_unique<FftBandPassFilter>();
        filter->sampleRate = c.rate;
        filter->upperHz = c.upperHz;
        filter->rampStartHz = c.rampStartHz;
        filter->SetFftSize(c.log2Size);
        filter->ConfigureBlocks(c.shift, c.lowLatency);
        return filter;
    }
};

// The defined response: gain 1 below the ramp start bin, falling linearly to 0 at the upper
// bin, 0 above. The automatic ramp is 10 bins of a 2048-point transform at 44100 Hz wide.
TEST_P(BandShape, SinesFollowTheRamp) {
    const BandCase& c = GetParam();
    const double size = 1 << c.log2Size;
    const double binHz = c.rate / size;
    const int upperBin = static_cast<int>(c.upperHz / binHz);
    const int rampBin =
        c.rampStartHz >= 0.0f
            ? static_cast<int>(c.rampStartHz / binHz)
            : static_cast<int>(upperBin -
                               std::max(2, static_cast<int>(10 * size / 2048)) * 44100.0 / c.rate);
    const double nyquistBin = size / 2;
    const auto expected = [&](double bin) {
        if (bin <= rampBin) {
            return 1.0;
        }
        if (bin >= upperBin) {
            return 0.0;
        }
        return 1.0 - (bin - rampBin) / (upperBin - rampBin);
    };
    std::vector<double> bins = {3.5, rampBin / 2.0, rampBin - 5.0};
    if (upperBin - rampBin >= 8) {
        for (double share : {0.25, 0.5, 0.75}) {
            const double bin = rampBin + share * (upperBin - rampBin);
            if (bin < nyquistBin - 2.0) {
                bins.push_back(bin);
            }
        }
    }
    for (double bin : {upperBin + 5.0, upperBin + 40.0, 0.93 * nyquistBin}) {
        if (bin < nyquistBin - 2.0) {
            bins.push_back(bin);
        }
    }
    for (double bin : bins) {
        auto filter = MakeFilter();
        const ChannelGains gain = MeasureGains(*filter, bin * binHz, c.lowLatency);
        const double target = expected(bin);
        // Pass band and stop band are flat to 1e-3 five bins from an edge (a brick wall three
        // bins away still shows 2e-3 of window leakage); inside the ramp the leakage averages
        // the linear slope over a few bins, which holds the gain within 0.03 of the line.
        const double tolerance = (target == 0.0 || target == 1.0) ? 1e-3 : 0.03;
        EXPECT_NEAR(gain.left, target, tolerance) << bin * binHz << " Hz (bin " << bin << ")";
        EXPECT_NEAR(gain.right, target, tolerance) << bin * binHz << " Hz (bin " << bin << ")";
    }
}

const BandCase kBandCases[] = {
    {"Default2048At44100", 11, 44100.0f, 15000.0f, -1.0f, 0, false},
    {"N8192At48000", 13, 48000.0f, 15000.0f, -1.0f, 0, false},
    {"N512GivenRampShift1", 9, 44100.0f, 8000.0f, 6000.0f, 1, false},
    {"N4096At88200Chunked", 12, 88200.0f, 20000.0f, 17000.0f, 2, true},
    {"N1024At48000ChunkedAutoRamp", 10, 48000.0f, 5000.0f, -1.0f, 1, true},
    {"BrickWall", 11, 44100.0f, 10000.0f, 10000.0f, 0, false},
    // The upper edge lies beyond half the rate: only the start of the ramp shapes the band.
    {"UpperEdgeAboveNyquist", 11, 44100.0f, 22100.0f, -1.0f, 0, false},
    {"N8192At88200", 13, 88200.0f, 30000.0f, 26000.0f, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Edges, BandShape, ::testing::ValuesIn(kBandCases), test::CaseName());

// With the edge at half power (the output filter's "Lowpass filter"), the edge itself passes
// at -3 dB, the band below the automatic ramp at 1 and the band above it at 0; the ramp
// keeps its width in Hz at any size and rate.
TEST(FftBandPassFilter, HalfPowerEdgeIsTheMinus3dBPoint) {
    struct Case {
        int log2Size;
        float rate;
        float edgeHz;
    };
    for (const Case c : {Case{11, 44100.0f, 15000.0f}, Case{13, 48000.0f, 15000.0f},
                         Case{11, 44100.0f, 8000.0f}}) {
        const double width = AutomaticRampWidthHz(1 << c.log2Size);
        // The ramp's ends fall on the nearest whole bins, so the half-power point lies within
        // half a bin of the edge: 0.05 of gain on a ramp of 10 bins. A ramp width away from
        // it, pass and stop band are flat to 1e-3.
        const std::pair<double, std::pair<double, double>> points[] = {
            {c.edgeHz - 2.0 * width, {1.0, 1e-3}},
            {c.edgeHz, {std::sqrt(0.5), 0.05}},
            {c.edgeHz + 2.0 * width, {0.0, 1e-3}},
        };
        for (const auto& [hz, expected] : points) {
            FftBandPassFilter filter;
            filter.sampleRate = c.rate;
            filter.upperHz = c.edgeHz;
            filter.halfPowerEdge = true;
            filter.SetFftSize(c.log2Size);
            const ChannelGains gain = MeasureGains(filter, hz, false);
            EXPECT_NEAR(gain.left, expected.first, expected.second)
                << hz << " Hz, N = 2^" << c.log2Size << " at " << c.rate;
        }
    }
}

// The kept bins are the ones the ramp leaves nonzero: a transform may skip every bin from
// LowpassKeptBins on, and must not skip one below it.
TEST(FftBandPassFilter, KeptBinsEndWhereTheRampLeavesZero) {
    struct Edge {
        int log2Size;
        float rate;
        float upperHz;
        float rampStartHz;
    };
    const Edge edges[] = {{12, 44100.0f, 150.0f, -1.0f},      {12, 48000.0f, 75.0f, 50.0f},
                          {11, 44100.0f, 135.0f, 75.0f},      {10, 44100.0f, 625.0f, 375.0f},
                          {9, 32000.0f, 200.0f, 100.0f},      {8, 44100.0f, 30000.0f, -1.0f},
                          {11, 44100.0f, 22050.0f, 20000.0f}, {10, 44100.0f, -5.0f, -1.0f},
                          {11, 44100.0f, 1.0f, 0.0f}};
    for (const Edge& e : edges) {
        const int n = 1 << e.log2Size;
        std::vector<SpectrumFrame> bins(static_cast<std::size_t>(n), {1.0f, 1.0f, 1.0f, 1.0f});
        float meanLeft = 1.0f, meanRight = 1.0f;
        ApplyLowpassRamp(bins.data(), n, e.rate, e.upperHz, e.rampStartHz, meanLeft, meanRight);
        int lastNonzero = -1;
        for (int k = 0; k <= n / 2; ++k) {
            if (bins[static_cast<std::size_t>(k)].leftReal != 0.0f) {
                lastNonzero = k;
            }
        }
        const int kept = LowpassKeptBins(n, e.rate, e.upperHz);
        SCOPED_TRACE(testing::Message() << "N " << n << ", " << e.upperHz << " Hz");
        EXPECT_GE(kept, lastNonzero + 1);
        EXPECT_LE(kept, n / 2 + 1);
        for (int k = kept; k <= n / 2; ++k) {
            ASSERT_EQ(bins[static_cast<std::size_t>(k)].leftReal, 0.0f) << "bin " << k;
        }
    }
}

// The vector loop of the ramp gives the bits of its plain reference: a ramp inside the band,
// one reaching below DC (the carried means take its gain), an edge above Nyquist, one below
// DC, and a ramp that starts above its end.
TEST(FftBandPassFilter, LowpassRampGivesTheBitsOfItsReference) {
    struct Edge {
        int log2Size;
        float rate;
        float upperHz;
        float rampStartHz;
    };
    const Edge edges[] = {{12, 44100.0f, 150.0f, -1.0f},  {11, 44100.0f, 30.0f, -1.0f},
                          {10, 44100.0f, 625.0f, 375.0f}, {8, 44100.0f, 30000.0f, -1.0f},
                          {11, 44100.0f, 1.0f, 0.0f},     {10, 44100.0f, -5.0f, -1.0f},
                          {9, 32000.0f, 200.0f, 3000.0f}, {13, 96000.0f, 15000.0f, 14000.0f}};
    for (const Edge& e : edges) {
        const int n = 1 << e.log2Size;
        const std::vector<float> noise =
            test::UniformNoise(4 * static_cast<std::size_t>(n), 5u, 3e4f);
        std::vector<SpectrumFrame> kernel(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            const std::size_t at = 4 * static_cast<std::size_t>(k);
            kernel[static_cast<std::size_t>(k)] = {noise[at], noise[at + 1], noise[at + 2],
                                                   noise[at + 3]};
        }
        std::vector<SpectrumFrame> reference = kernel;
        float kernelMeans[2] = {0.75f, -0.5f};
        float referenceMeans[2] = {0.75f, -0.5f};
        ApplyLowpassRamp(kernel.data(), n, e.rate, e.upperHz, e.rampStartHz, kernelMeans[0],
                         kernelMeans[1]);
        ApplyLowpassRampReference(reference.data(), n, e.rate, e.upperHz, e.rampStartHz,
                                  referenceMeans[0], referenceMeans[1]);
        const auto floats = [](const std::vector<SpectrumFrame>& bins) {
            std::vector<float> values;
            for (const SpectrumFrame& bin : bins) {
                values.insert(values.end(),
                              {bin.leftReal, bin.leftImag, bin.rightReal, bin.rightImag});
            }
            return values;
        };
        const std::vector<float> a = floats(kernel);
        const std::vector<float> b = floats(reference);
        SCOPED_TRACE(testing::Message() << "N " << n << ", " << e.upperHz << " Hz");
        EXPECT_EQ(test::FirstBitDifference(a, b), a.size());
        EXPECT_EQ(test::FirstBitDifference({kernelMeans[0], kernelMeans[1]},
                                           {referenceMeans[0], referenceMeans[1]}),
                  2u);
    }
}

TEST(FftBandPassFilter, LowPassRemovesToneAtHalfTheRate) {
    auto filter = std::make_unique<FftBandPassFilter>();
    std::vector<float> input(2 * 8 * 2048);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = (i / 2) % 2 == 0 ? 10000.0f : -10000.0f;
    }
    const std::vector<float> output = Stream(*filter, input, false);
    double worst = 0.0;
    for (std::size_t t = 4 * 2048; t < output.size(); ++t) {
        worst = std::max(worst, std::fabs(double{output[t]}));
    }
    // A 22050 Hz tone lives in the Nyquist bin alone; the 15 kHz low-pass must clear it.
    EXPECT_LT(worst, 1.0);
}

TEST(FftBandPassFilter, DisabledShapingIsAPureDelay) {
    auto filter = std::make_unique<FftBandPassFilter>();
    filter->upperHz = 3000.0f;
    filter->highpassOn = true;
    filter->highpassHz = 500.0f;
    filter->enabled = false;
    const std::vector<float> input = Noise(2 * 8 * 2048, 21u);
    const std::vector<float> output = Stream(*filter, input, false);
    double worst = 0.0;
    for (std::size_t t = 4096; t < output.size(); ++t) {
        worst = std::max(worst, std::fabs(double{output[t]} - input[t - 4096]));
    }
    EXPECT_LT(worst, 0.1);
}

// ---- high-pass ----

// Gain of the fourth-order Butterworth high-pass at hz for an edge at edgeHz.
double ButterworthHighpassGain(double hz, double edgeHz) {
    const double r = std::pow(hz / edgeHz, 4.0);
    return r / std::sqrt(1.0 + r * r);
}

struct HighpassCase {
    std::string name;
    int log2Size;
    float rate;
    bool chunks; // the chunked layout of the block stage, else value by value
};

class Highpass : public ::testing::TestWithParam<HighpassCase> {
protected:
    // The output filter as the pipeline sets it up: low-pass at 20 kHz, high-pass at 20 Hz.
    std::unique_ptr<FftBandPassFilter> MakeFilter() const {
        const HighpassCase& c = GetParam();
        auto filter = std::make_unique<FftBandPassFilter>();
        filter->sampleRate = c.rate;
        filter->SetFftSize(c.log2Size);
        filter->ConfigureBlocks(1, c.chunks);
        filter->upperHz = 20000.0f;
        filter->highpassOn = true;
        filter->highpassHz = 20.0f;
        return filter;
    }

    // `seconds` of the stereo signal value(frame, channel) through a fresh filter; the output
    // from one second on (latency and the high-pass's own settling long past).
    std::vector<float> Settled(double seconds,
                               const std::function<double(double t, int channel)>& value) const {
        auto filter = MakeFilter();
        const double rate = GetParam().rate;
        const std::size_t frames = static_cast<std::size_t>(seconds * rate) / 32 * 32;
        std::vector<float> input(2 * frames);
        for (std::size_t p = 0; p < frames; ++p) {
            for (int c = 0; c < 2; ++c) {
                input[2 * p + c] = static_cast<float>(value(static_cast<double>(p) / rate, c));
            }
        }
        const std::vector<float> output = Stream(*filter, input, GetParam().chunks);
        const std::size_t from = static_cast<std::size_t>(rate);
        return std::vector<float>(output.begin() + static_cast<std::ptrdiff_t>(2 * from),
                                  output.end());
    }
};

// A 1 kHz tone at -20 dBFS, alone on the left and riding on a DC offset on the right: what
// comes out below 30 Hz is what the high-pass added itself (a staircase at the block rate
// would land there) or failed to remove. It must lie 90 dB under the tone, and the tone
// passes at unity gain.
TEST_P(Highpass, RemovesDcAndAddsNothingBelowTheEdge) {
    const HighpassCase& c = GetParam();
    const std::vector<float> output = Settled(2.5, [](double t, int channel) {
        return 3277.0 * std::sin(2.0 * M_PI * 1000.0 * t + channel) + (channel == 0 ? 0.0 : 2000.0);
    });
    for (int channel = 0; channel < 2; ++channel) {
        const std::vector<double> signal = test::Channel(output, channel, 0, output.size() / 2);
        const std::vector<double> power = test::PowerSpectrum(signal, 16384);
        const double tone = test::BandPower(power, 900.0, 1100.0, c.rate);
        const double below = test::BandPower(power, 0.0, 30.0, c.rate);
        const double underDb = 10.0 * std::log10(tone / below);
        RecordProperty("infrasonic_under_tone_db_" + std::to_string(channel),
                       std::to_string(underDb));
        EXPECT_GT(underDb, 90.0) << c.name << " channel " << channel;
        EXPECT_NEAR(test::ToneAmplitude(signal, 1000.0, c.rate) / 3277.0, 1.0, 1e-3) << c.name;
    }
}

// Below and at the edge the response is the Butterworth curve: a 5 Hz tone is 48 dB down,
// the edge itself 3 dB.
TEST_P(Highpass, ToneGainsFollowTheButterworthCurve) {
    const HighpassCase& c = GetParam();
    for (const double hz : {5.0, 10.0, 20.0, 40.0}) {
        const std::vector<float> output = Settled(3.0, [hz](double t, int channel) {
            return 10000.0 * std::sin(2.0 * M_PI * hz * t + 0.5 * channel);
        });
        const std::vector<double> left = test::Channel(output, 0, 0, output.size() / 2);
        const double gainDb = 20.0 * std::log10(test::ToneAmplitude(left, hz, c.rate) / 10000.0);
        EXPECT_NEAR(gainDb, 20.0 * std::log10(ButterworthHighpassGain(hz, 20.0)), 0.1)
            << c.name << " at " << hz << " Hz";
    }
}

// A value beyond any level would stay in the high-pass's recursive state for good: a few
// blocks after a non-finite input value the output is finite again and the tone passes.
TEST(FftBandPassFilter, HighPassLeavesNoTraceOfANonFiniteValue) {
    auto filter = std::make_unique<FftBandPassFilter>();
    filter->highpassOn = true;
    filter->highpassHz = 20.0f;
    const int frames = 40000;
    std::vector<float> input(2 * frames);
    for (int p = 0; p < frames; ++p) {
        input[2 * p] = input[2 * p + 1] =
            static_cast<float>(10000.0 * std::sin(2.0 * M_PI * 1000.0 * p / 44100.0));
    }
    input[2 * 10000] = std::nanf("");
    const std::vector<float> output = Stream(*filter, input, false);
    const std::vector<double> settled = test::Channel(output, 0, 20000, frames - 20000);
    for (const double v : settled) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_NEAR(test::ToneAmplitude(settled, 1000.0, 44100.0), 10000.0, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Highpass,
                         ::testing::ValuesIn(std::vector<HighpassCase>{
                             {"N512At44100", 9, 44100.0f, false},
                             {"N1024At48000", 10, 48000.0f, false},
                             {"N2048At44100", 11, 44100.0f, false},
                             {"N2048At48000", 11, 48000.0f, false},
                             {"N2048ChunksAt44100", 11, 44100.0f, true},
                             {"N4096At44100", 12, 44100.0f, false},
                             {"N8192At44100", 13, 44100.0f, false},
                             {"N8192At48000", 13, 48000.0f, false},
                         }),
                         test::CaseName());

// ---- clip stage ----

// First Fourier coefficient (harmonic h) of clip(drive * sin, level), by quadrature.
double ClippedHarmonic(double drive, double level, int harmonic) {
    const int steps = 200000;
    double sum = 0.0;
    for (int i = 0; i < steps; ++i) {
        const double theta = 2.0 * M_PI * (i + 0.5) / steps;
        sum += std::clamp(drive * std::sin(theta), -level, level) * std::sin(harmonic * theta);
    }
    return 2.0 * sum / steps;
}

// A 1 kHz sine at twice the clip level through a 5 kHz band: the clip stage raises the
// frame by its compensation gain (2, the limit, for this much clipping), clips it, and the
// band limit keeps the clipping products inside the band: the 3rd harmonic is there at its
// analysed level, the 7th, 9th and 11th are gone.
TEST(FftBandPassFilter, ClipStageKeepsItsProductsInTheBand) {
    const auto makeFilter = [] {
        auto filter = std::make_unique<FftBandPassFilter>();
        filter->upperHz = 5000.0f;
        filter->clipLevel = 5000.0f;
        return filter;
    };
    // Left 10000 sin (twice the level), right 5000 cos (at the level): per channel
    // r = 0.34 and r = 0, so gains 2 and 1.
    const double leftFundamental = ClippedHarmonic(2.0 * 10000.0, 5000.0, 1) / 10000.0;
    auto filter = makeFilter();
    const ChannelGains fundamental = MeasureGains(*filter, 1000.0, false);
    EXPECT_NEAR(fundamental.left, leftFundamental, 0.01);
    EXPECT_NEAR(fundamental.right, 1.0, 1e-3); // nothing to clip, no compensation

    // Harmonics: measure the output of the same 1 kHz input at 3 and 7 kHz.
    auto harmonicFilter = makeFilter();
    const int frames = 44100 + 6 * 2048;
    std::vector<float> input(2 * frames);
    for (int p = 0; p < frames; ++p) {
        input[2 * p] = static_cast<float>(10000.0 * std::sin(2.0 * M_PI * 1000.0 * p / 44100.0));
        input[2 * p + 1] = 0.0f;
    }
    const std::vector<float> output = Stream(*harmonicFilter, input, false);
    const auto amplitudeAt = [&](double hz) {
        double s = 0.0, c = 0.0;
        const int count = 44100; // one second at the end: whole periods of every harmonic
        const int start = frames - count;
        for (int p = start; p < frames; ++p) {
            const double phase = 2.0 * M_PI * hz * p / 44100.0;
            s += output[2 * static_cast<std::size_t>(p)] * std::sin(phase);
            c += output[2 * static_cast<std::size_t>(p)] * std::cos(phase);
        }
        return 2.0 * std::hypot(s, c) / count;
    };
    const double third = std::fabs(ClippedHarmonic(20000.0, 5000.0, 3));
    EXPECT_NEAR(amplitudeAt(3000.0), third, 0.02 * third);
    for (double hz : {7000.0, 9000.0, 11000.0}) {
        // The plain clipped sine has about 500 to 1000 here.
        EXPECT_LT(amplitudeAt(hz), 1.0) << hz << " Hz";
    }
}

// ---- shared analysis ----

// A leader and two followers that take its analysis, driven as the level stages drive them
// (each filter takes a span of floats, the leader first), against unlinked twins that get the
// same floats, settings and events: every follower must give its twin's output bit for bit,
// whether it took the leader's analysis or had to make its own.
enum class GroupEvent {
    none,
    restartFollower,     // the first follower's stream alone restarts inside a block
    restartLeader,       // the leader's alone
    restartAll,          // every stream restarts at the same float
    followerNewSize,     // the first follower gets another transform size
    allNewOverlap,       // every filter gets another overlap
    followerBandOff,     // the first follower leaves its band untouched: it needs every bin
    followerWider,       // the second follower's band grows beyond the leader's
    followerBypassed,    // the first follower is switched off for two blocks, then on again
    followerInvalidated, // the first follower restarts from silence at its next block
    leaderClips,         // the leader's clip stage comes on
};

struct ShareCase {
    std::string name;
    GroupEvent event;
    int span;              // floats per call
    bool firstSharesAtEnd; // the followers take the leader's analysis in their last block
    bool secondSharesAtEnd;
    // Silence over the block of the event, so that a restarted store is all that tells the
    // follower's frame from the leader's.
    bool quietEventBlock = false;
    // Silence over the block before as well: a follower restarted inside the quiet stretch
    // then meets a leader frame that is silent, store and all, while its own block already
    // holds the programme again, so only the block itself tells the two apart.
    bool quietBlockBefore = false;
};

class SharedAnalysis : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SharedAnalysis, FollowersMatchUnlinkedTwins) {
    const ShareCase& c = GetParam();
    using Group = std::array<std::unique_ptr<FftBandPassFilter>, 3>;
    const auto makeGroup = [](bool linked) {
        Group g;
        const float uppers[3] = {5000.0f, 135.0f, 2000.0f};
        for (std::size_t k = 0; k < g.size(); ++k) {
            g[k] = std::make_unique<FftBandPassFilter>();
            g[k]->upperHz = uppers[k];
            g[k]->SetFftSize(11);
            g[k]->ConfigureBlocks(1, false);
        }
        if (linked) {
            g[1]->FollowAnalysisOf(*g[0]);
            g[2]->FollowAnalysisOf(*g[0]);
        }
        return g;
    };
    Group shared = makeGroup(true);
    Group twins = makeGroup(false);
    const int hop = shared[0]->hopFloats;
    const int eventFloat = 4 * hop + 1000; // inside a block, on a frame boundary
    const int bypassEnd = eventFloat + 2 * hop;
    const auto apply = [&](Group& g) {
        const auto restart = [](FftBandPassFilter& f) { f.ConfigureBlocks(f.overlapShift, false); };
        switch (c.event) {
        case GroupEvent::none:
        case GroupEvent::followerBypassed:
            break;
        case GroupEvent::restartFollower:
            restart(*g[1]);
            break;
        case GroupEvent::restartLeader:
            restart(*g[0]);
            break;
        case GroupEvent::restartAll:
            for (auto& f : g) {
                restart(*f);
            }
            break;
        case GroupEvent::followerNewSize:
            g[1]->SetFftSize(10);
            break;
        case GroupEvent::allNewOverlap:
            for (auto& f : g) {
                f->ConfigureBlocks(0, false);
            }
            break;
        case GroupEvent::followerBandOff:
            g[1]->enabled = false;
            break;
        case GroupEvent::followerWider:
            g[2]->upperHz = 8000.0f;
            break;
        case GroupEvent::followerInvalidated:
            g[1]->buffersValid = false;
            break;
        case GroupEvent::leaderClips:
            g[0]->clipLevel = 3000.0f;
            break;
        }
    };

    std::vector<float> input = Noise(static_cast<std::size_t>(16 * hop), 47u);
    if (c.quietEventBlock) {
        std::fill_n(input.begin() + 4 * hop, hop, 0.0f);
    }
    if (c.quietBlockBefore) {
        std::fill_n(input.begin() + 3 * hop, hop, 0.0f);
    }
    const int total = static_cast<int>(input.size());
    std::array<std::vector<float>, 3> sharedOut, twinOut;
    for (std::size_t k = 0; k < 3; ++k) {
        sharedOut[k].resize(input.size());
        twinOut[k].resize(input.size());
    }
    const auto run = [&](Group& g, std::array<std::vector<float>, 3>& out, int from, int count) {
        for (std::size_t k = 0; k < g.size(); ++k) {
            for (int i = from; i < from + count; ++i) {
                const bool on = !(c.event == GroupEvent::followerBypassed && k == 1 &&
                                  i >= eventFloat && i < bypassEnd);
                float x = input[static_cast<std::size_t>(i)];
                g[k]->PushSampleGated(x, on);
                g[k]->PullSample(x, false);
                out[k][static_cast<std::size_t>(i)] = x;
            }
        }
    };
    for (int from = 0; from < total;) {
        int count = std::min(c.span, total - from);
        if (from < eventFloat && from + count > eventFloat) {
            count = eventFloat - from; // the event comes between two calls
        }
        if (from == eventFloat) {
            apply(shared);
            apply(twins);
        }
        run(shared, sharedOut, from, count);
        run(twins, twinOut, from, count);
        from += count;
    }

    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t differs = test::FirstBitDifference(sharedOut[k], twinOut[k]);
        EXPECT_EQ(differs, sharedOut[k].size()) << "filter " << k << " differs from float "
                                                << differs << " on (event at " << eventFloat << ")";
    }
    // The shared path must really have run where the frames agree, or the comparison proves
    // nothing.
    EXPECT_EQ(shared[1]->analysisTaken, c.firstSharesAtEnd);
    EXPECT_EQ(shared[2]->analysisTaken, c.secondSharesAtEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SharedAnalysis,
    ::testing::ValuesIn(std::vector<ShareCase>{
        {"SteadyInSpansOf64", GroupEvent::none, 64, true, true},
        {"SteadyValueByValue", GroupEvent::none, 1, true, true},
        // Two leader blocks per call: the follower's first block meets the leader's second.
        {"SpansOfTwoBlocks", GroupEvent::none, 6208, true, true},
        {"FollowerRestartedAlone", GroupEvent::restartFollower, 64, false, true},
        {"FollowerRestartedAloneInSilence", GroupEvent::restartFollower, 64, false, true, true,
         true},
        {"LeaderRestartedAlone", GroupEvent::restartLeader, 64, false, false},
        {"AllRestartedTogether", GroupEvent::restartAll, 64, true, true},
        {"FollowerNewSize", GroupEvent::followerNewSize, 64, false, true},
        {"AllNewOverlap", GroupEvent::allNewOverlap, 64, true, true},
        {"FollowerBandOff", GroupEvent::followerBandOff, 64, false, true},
        {"FollowerWiderThanLeader", GroupEvent::followerWider, 64, true, false},
        {"FollowerBypassedTwoBlocks", GroupEvent::followerBypassed, 64, true, true},
        {"FollowerRestartsFromSilence", GroupEvent::followerInvalidated, 64, true, true},
        {"FollowerRestartsInAQuietBlock", GroupEvent::followerInvalidated, 64, true, true, true},
        {"LeaderClipStage", GroupEvent::leaderClips, 64, false, false},
    }),
    test::CaseName());

} // namespace
} // namespace quorvane
