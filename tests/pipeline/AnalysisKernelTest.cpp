// The level stages' window analyses, whose sums run as vector lanes, held bit for bit to their
// plain references on generated windows: noise, beats that make the high band periodic, levels
// far beyond full scale, silence, and entries that are not numbers or infinite.

#include "pipeline/AnalysisReferences.h"
#include "pipeline/ExtraLoudnessClipper.h"
#include "pipeline/TwoBandLookaheadLimiter.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

enum class Window { noise, beat, overload, silence, notNumbers };

// Entry i of a window of the given kind.
float WindowValue(Window kind, test::NoiseGenerator& noise, int i) {
    switch (kind) {
    case Window::noise:
        return noise.Symmetric(20000.0f);
    case Window::beat: // quiet noise with a peak every 37 entries, alternating in sign
        return i % 37 == 3 ? ((i / 37) % 2 != 0 ? 30000.0f : -30000.0f) : noise.Symmetric(800.0f);
    case Window::overload:
        return noise.Symmetric(90000.0f);
    case Window::silence:
        return 0.0f;
    case Window::notNumbers:
        if (i % 97 == 11) {
            return std::numeric_limits<float>::quiet_NaN();
        }
        if (i % 131 == 7) {
            return i % 2 != 0 ? std::numeric_limits<float>::infinity()
                              : -std::numeric_limits<float>::infinity();
        }
        return noise.Symmetric(20000.0f);
    }
    return 0.0f;
}

// The values compared, as floats (integers and flags converted exactly).
std::vector<float> ClipperAnalysisState(const ExtraLoudnessClipper& xl) {
    std::vector<float> state;
    for (int c = 0; c < 2; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        state.insert(state.end(),
                     {xl.highGainStep[ch], xl.highClipStep[ch], xl.mixGainStep[ch],
                      static_cast<float>(xl.periodicCount[ch]), xl.periodic[ch] ? 1.0f : 0.0f});
    }
    return state;
}

std::vector<float> LimiterAnalysisState(const TwoBandLookaheadLimiter& limiter) {
    std::vector<float> state;
    for (int c = 0; c < 2; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        state.insert(state.end(),
                     {limiter.lowHeld[ch], limiter.lowLevelStep[ch], limiter.lowFloor[ch],
                      limiter.highLevelStep[ch], limiter.highFloor[ch]});
    }
    return state;
}

struct ClipperCase {
    const char* name;
    Window kind;
};

const ClipperCase kClipperCases[] = {
    {"Noise", Window::noise},           {"Beat", Window::beat},
    {"Overload", Window::overload},     {"Silence", Window::silence},
    {"NotNumbers", Window::notNumbers},
};

class ClipperAnalysisKernel : public ::testing::TestWithParam<ClipperCase> {};

// Twelve analyses of both channels, the rings refilled and the levels moved in between: the
// beat case turns periodic after five of them, so the beat's clip runs too.
TEST_P(ClipperAnalysisKernel, HighBandAndMixAnalysesMatchTheReference) {
    const ClipperCase& c = GetParam();
    test::NoiseGenerator noise(29);
    auto kernel = std::make_unique<ExtraLoudnessClipper>();
    auto reference = std::make_unique<ExtraLoudnessClipper>();
    for (int analysis = 0; analysis < 12; ++analysis) {
        for (int ch = 0; ch < 2; ++ch) {
            const auto channel = static_cast<std::size_t>(ch);
            for (int i = 0; i < ExtraLoudnessClipper::kAheadFrames; ++i) {
                kernel->highRing[channel][static_cast<std::size_t>(i)] =
                    WindowValue(c.kind, noise, i);
            }
            for (int i = 0; i < ExtraLoudnessClipper::kMixFrames; ++i) {
                const auto at = static_cast<std::size_t>(i);
                kernel->mixSumRing[channel][at] = WindowValue(c.kind, noise, i);
                kernel->mixHighRing[channel][at] = 0.5f * WindowValue(c.kind, noise, i);
            }
            kernel->lowMidEnvelope[channel] = noise.Uniform(0.0f, 30000.0f);
            kernel->highClip[channel] = noise.Uniform(3000.0f, 32000.0f);
            kernel->highGain[channel] = noise.Uniform(0.5f, 2.0f);
            kernel->mixGain[channel] = noise.Uniform(0.5f, 2.0f);
        }
        kernel->aheadPos = static_cast<int>(noise.Below(ExtraLoudnessClipper::kAheadFrames));
        *reference = *kernel;
        for (int ch = 0; ch < 2; ++ch) {
            kernel->AnalyzeHighBand(ch);
            kernel->AnalyzeMix(ch);
            AnalyzeHighBandReference(*reference, ch);
            AnalyzeMixReference(*reference, ch);
        }
        const std::vector<float> expected = ClipperAnalysisState(*reference);
        ASSERT_EQ(test::FirstBitDifference(ClipperAnalysisState(*kernel), expected),
                  expected.size())
            << "analysis " << analysis;
    }
    if (c.kind == Window::beat) {
        EXPECT_TRUE(kernel->periodic[0]) << "the beat's clip was not reached";
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, ClipperAnalysisKernel, ::testing::ValuesIn(kClipperCases),
                         test::CaseName());

struct LimiterCase {
    const char* name;
    int windowLength; // N
    int analysisStep; // S
    int writePos;     // where the window ends in the part rings
    Window kind;
};

// Odd and even half windows; window starts on a pair of frames and between two, which
// straddles the end of the ring.
const LimiterCase kLimiterCases[] = {
    {"ChainLengths", 2048, 256, 0, Window::noise},
    {"StraddlingTheRingEnd", 2048, 256, 2, Window::noise},
    {"OddHalfWindow", 38, 6, 6, Window::noise},
    {"OddHalfWindowStraddling", 38, 6, 4, Window::overload},
    {"ShortestWindow", 8, 2, 3, Window::noise},
    {"LongestWindow", TwoBandLookaheadLimiter::kMaxWindowLength, 1000, 9000, Window::noise},
    {"Silence", 512, 64, 130, Window::silence},
    {"NotNumbers", 1024, 128, 514, Window::notNumbers},
};

class LimiterAnalysisKernel : public ::testing::TestWithParam<LimiterCase> {};

TEST_P(LimiterAnalysisKernel, WindowAnalysisMatchesTheReference) {
    const LimiterCase& c = GetParam();
    test::NoiseGenerator noise(31);
    auto kernel = std::make_unique<TwoBandLookaheadLimiter>();
    kernel->windowLength = c.windowLength;
    kernel->analysisStep = c.analysisStep;
    kernel->Configure();
    ASSERT_EQ(kernel->windowLength, c.windowLength);
    ASSERT_EQ(kernel->analysisStep, c.analysisStep);
    const int ringLength = 2 * c.windowLength;
    for (int i = 0; i < ringLength; ++i) {
        kernel->lowPartRing[static_cast<std::size_t>(i)] = WindowValue(c.kind, noise, i);
        kernel->highPartRing[static_cast<std::size_t>(i)] = WindowValue(c.kind, noise, i);
    }
    kernel->writePos = c.writePos % ringLength;
    for (int ch = 0; ch < 2; ++ch) {
        const auto channel = static_cast<std::size_t>(ch);
        kernel->lowHeld[channel] = noise.Uniform(0.0f, 200000.0f);
        kernel->lowLevel[channel] = noise.Uniform(0.0f, 200000.0f);
        kernel->highLevel[channel] = noise.Uniform(0.0f, 60000.0f);
    }
    auto reference = std::make_unique<TwoBandLookaheadLimiter>(*kernel);
    kernel->Analyze();
    AnalyzeReference(*reference);
    const std::vector<float> expected = LimiterAnalysisState(*reference);
    EXPECT_EQ(test::FirstBitDifference(LimiterAnalysisState(*kernel), expected), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Windows, LimiterAnalysisKernel, ::testing::ValuesIn(kLimiterCases),
                         test::CaseName());

} // namespace
} // namespace quorvane
