// The extra-loudness clipper's own analyses: the periodic-peak detector of the high band with
// its clip level and loudness compensation, the mixing gain, and the fold of the top band.

#include "pipeline/ExtraLoudnessClipper.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

constexpr int kValuesPerAnalysis = 64; // a channel's values between two high-band analyses

// A high band of small noise with peaks every `period` frames (0: none).
void FillHighBand(ExtraLoudnessClipper& xl, int period, float peak) {
    unsigned state = 99u;
    for (int i = 0; i < ExtraLoudnessClipper::kAheadFrames; ++i) {
        state = state * 1664525u + 1013904223u;
        float v = static_cast<float>(static_cast<int>(state >> 20) - 2048) * 0.2f; // within ±410
        if (period > 0 && i % period == 5) {
            v = (i / period) % 2 ? peak : -peak;
        }
        xl.highRing[0][static_cast<std::size_t>(i)] = v;
    }
}

// Runs analyses of channel 0 with the clip level and gain moving in between as they do per value.
void Analyze(ExtraLoudnessClipper& xl, int analyses) {
    for (int k = 0; k < analyses; ++k) {
        xl.AnalyzeHighBand(0);
        for (int v = 0; v < kValuesPerAnalysis; ++v) {
            xl.highClip[0] += xl.highClipStep[0];
            xl.highGain[0] += xl.highGainStep[0];
        }
    }
}

struct PeriodicCase {
    const char* name;
    float lowMidEnvelope;
    float expectedClip;
};

class ExtraLoudnessHighBand : public ::testing::TestWithParam<PeriodicCase> {};

// A beat in the high band drives its clip level towards 29000 minus the low and middle bands'
// envelope, never below 3000, and the gain gives back the level the clip takes.
TEST_P(ExtraLoudnessHighBand, PeriodicPeaksLowerTheClipLevel) {
    const PeriodicCase& c = GetParam();
    auto xl = std::make_unique<ExtraLoudnessClipper>();
    FillHighBand(*xl, 32, 30000.0f);
    xl->lowMidEnvelope[0] = c.lowMidEnvelope;
    // Four periodic analyses are not yet enough: the hysteresis waits for the fifth.
    Analyze(*xl, 4);
    EXPECT_FALSE(xl->periodic[0]);
    EXPECT_GE(xl->highClip[0], 31999.0f);
    Analyze(*xl, 1);
    EXPECT_TRUE(xl->periodic[0]);
    Analyze(*xl, 400);
    EXPECT_NEAR(xl->highClip[0], c.expectedClip, 50.0f);
    // 32 peaks of 30000 among small noise: the clipped ring is that much quieter.
    double total = 0.0;
    double kept = 0.0;
    for (const float v : xl->highRing[0]) {
        total += std::fabs(v);
        kept += std::min(std::fabs(v), c.expectedClip);
    }
    EXPECT_NEAR(xl->highGain[0], total / kept, 0.01 * total / kept);
}

INSTANTIATE_TEST_SUITE_P(Envelopes, ExtraLoudnessHighBand,
                         ::testing::Values(PeriodicCase{"QuietLowBands", 10000.0f, 19000.0f},
                                           PeriodicCase{"LoudLowBands", 28000.0f, 3000.0f},
                                           PeriodicCase{"LowBandsAboveTheLimit", 40000.0f,
                                                        3000.0f}),
                         test::CaseName());

// Peaks without a period, or none, let the clip level recover towards 32000, 2000 above it per
// analysis, and never beyond; the hysteresis then clears the periodic flag.
TEST(ExtraLoudnessHighBandTest, WithoutPeriodicPeaksTheClipLevelRecoversTo32000) {
    auto xl = std::make_unique<ExtraLoudnessClipper>();
    FillHighBand(*xl, 32, 30000.0f);
    xl->lowMidEnvelope[0] = 10000.0f;
    Analyze(*xl, 200);
    ASSERT_TRUE(xl->periodic[0]);
    ASSERT_NEAR(xl->highClip[0], 19000.0f, 50.0f);
    FillHighBand(*xl, 0, 0.0f);
    // The flag holds through 16 more analyses, then clears on the 21st from the top.
    Analyze(*xl, 20);
    EXPECT_TRUE(xl->periodic[0]);
    Analyze(*xl, 1);
    EXPECT_FALSE(xl->periodic[0]);
    xl->AnalyzeHighBand(0);
    EXPECT_NEAR(xl->highClipStep[0] * 128.0f, 2000.0f, 1.0f);
    Analyze(*xl, 400);
    EXPECT_NEAR(xl->highClip[0], 32000.0f, 1.0f);
    EXPECT_LE(xl->highClip[0], 32000.0f);
    // Nothing above the clip: the gain settles at 1.
    EXPECT_NEAR(xl->highGain[0], 1.0f, 1e-3f);
}

// Too many events in the window (a dense high band) is not a beat.
TEST(ExtraLoudnessHighBandTest, DensePeaksAreNotPeriodic) {
    auto xl = std::make_unique<ExtraLoudnessClipper>();
    FillHighBand(*xl, 16, 30000.0f); // 64 events
    xl->lowMidEnvelope[0] = 10000.0f;
    Analyze(*xl, 50);
    EXPECT_FALSE(xl->periodic[0]);
    EXPECT_EQ(xl->periodicCount[0], -16);
}

// The mixing gain stays at 1 while the bands' sum stays within full scale, and rises when it
// overshoots with a strong high band.
TEST(ExtraLoudnessMixTest, GainFollowsTheOvershootOfTheSum) {
    auto xl = std::make_unique<ExtraLoudnessClipper>();
    for (int i = 0; i < ExtraLoudnessClipper::kMixFrames; ++i) {
        const float s = std::sin(static_cast<float>(i) * 0.3f);
        xl->mixSumRing[0][static_cast<std::size_t>(i)] = 12000.0f * s;
        xl->mixHighRing[0][static_cast<std::size_t>(i)] = 8000.0f * s;
    }
    xl->AnalyzeMix(0);
    EXPECT_NEAR(xl->mixGainStep[0], 0.0f, 1e-6f);
    for (int i = 0; i < ExtraLoudnessClipper::kMixFrames; ++i) {
        const float s = std::sin(static_cast<float>(i) * 0.3f);
        xl->mixSumRing[0][static_cast<std::size_t>(i)] = 25000.0f * s;
        xl->mixHighRing[0][static_cast<std::size_t>(i)] = 25000.0f * s;
    }
    xl->AnalyzeMix(0);
    EXPECT_GT(xl->mixGainStep[0] * 128.0f, 0.5f);
}

// The walk of the peak detector as it reads: a hold counter set to 7 by each peak entry and
// counting down on the others; a peak entry with the counter at 0 is a new event.
int ReferencePeakEvents(const float* magnitudes, float threshold, std::array<int, 128>& histogram) {
    int events = 0;
    int hold = 0;
    int distance = 0;
    for (int i = 0; i < ExtraLoudnessClipper::kAheadFrames; ++i, ++distance) {
        if (magnitudes[i] > threshold) {
            if (hold == 0) {
                ++events;
                if (distance < 128) {
                    ++histogram[static_cast<std::size_t>(distance)];
                }
                distance = 0;
            }
            hold = 7;
        } else if (hold > 0) {
            --hold;
        }
    }
    return events;
}

// The bit-mask detector against the walk, on rings with runs of peaks of every length and
// gap, across the 64-entry words, and on the edge cases of an oldest entry above the
// threshold and a ring of peaks only.
TEST(ExtraLoudnessPeakEvents, MatchTheWalkOfTheHoldCounter) {
    unsigned state = 5u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int trial = 0; trial < 300; ++trial) {
        float magnitudes[ExtraLoudnessClipper::kAheadFrames];
        const unsigned density = 1 + next() % 40; // one peak in `density` entries on average
        for (float& m : magnitudes) {
            m = next() % density == 0 ? 20000.0f + static_cast<float>(next() % 1000)
                                      : static_cast<float>(next() % 9000);
        }
        if (trial == 1) {
            magnitudes[0] = 30000.0f;
        }
        if (trial == 2) {
            for (float& m : magnitudes) {
                m = 25000.0f;
            }
        }
        std::array<int, 128> expected{};
        std::array<int, 128> actual{};
        const int expectedEvents = ReferencePeakEvents(magnitudes, 10000.0f, expected);
        ASSERT_EQ(ExtraLoudnessClipper::PeakEvents(magnitudes, 10000.0f, actual), expectedEvents)
            << trial;
        ASSERT_EQ(actual, expected) << trial;
    }
}

TEST(ExtraLoudnessTopFoldTest, FoldsBeyond31000AndStaysAwayFromZero) {
    struct Case {
        float in;
        float out;
    };
    for (const Case& c :
         {Case{40000.0f, 22000.0f}, Case{-40000.0f, -22000.0f}, Case{31000.0f, 31000.0f},
          Case{-5000.0f, -5000.0f}, Case{60000.0f, 10000.0f}, Case{-90000.0f, -10000.0f}}) {
        EXPECT_EQ(ExtraLoudnessClipper::FoldTop(c.in), c.out) << c.in;
    }
}

// ---- shared analyses ----

// The clipper's filters and pairs, configured as the chain configures them.
struct ClipperRig {
    std::array<std::unique_ptr<FftBandPassFilter>, 8> filters;
    std::array<std::unique_ptr<SpectralClipper>, 10> pairObjects;
    std::unique_ptr<ExtraLoudnessClipper> xl = std::make_unique<ExtraLoudnessClipper>();
    int quality;

    ClipperRig(int q, bool shareAnalyses) : quality(q) {
        for (auto& f : filters) {
            f = std::make_unique<FftBandPassFilter>();
        }
        for (auto& o : pairObjects) {
            o = std::make_unique<SpectralClipper>(11);
        }
        FftBandPassFilter** roles[8] = {&xl->topSplit,    &xl->bassA,     &xl->bassB,
                                        &xl->bassC,       &xl->bassD,     &xl->highSmooth,
                                        &xl->highSmooth2, &xl->topLowpass};
        for (std::size_t i = 0; i < filters.size(); ++i) {
            *roles[i] = filters[i].get();
        }
        for (std::size_t i = 0; i < xl->clipPairs.size(); ++i) {
            xl->clipPairs[i] = ClipperPair{pairObjects[2 * i].get(), pairObjects[2 * i + 1].get()};
        }
        if (shareAnalyses) {
            xl->ShareAnalyses();
        }
        xl->ConfigureBlocks(q);
        xl->ConfigureSizes();
        ExtraLoudnessConfig s;
        s.amount = 2.0f;
        s.quality = q;
        xl->Configure(s, 44100.0f);
    }
};

struct ShareCase {
    const char* name;
    int quality;
};

using test::PrintTo;

class ExtraLoudnessSharedAnalyses : public ::testing::TestWithParam<ShareCase> {};

// bassA takes bassB's analysis: the output
// must stay, bit for bit, that of a clipper whose filters analyse on their own, with the stage
// switched off and on again (every stream restarts) and blocks of changing length.
TEST_P(ExtraLoudnessSharedAnalyses, OutputEqualsFiltersOnTheirOwn) {
    const ShareCase& c = GetParam();
    ClipperRig shared(c.quality, true);
    ClipperRig own(c.quality, false);
    const std::vector<float> input = test::UniformNoise(200000, 9u, 30000.0f);
    std::vector<float> sharedOut(input), ownOut(input);
    constexpr int kCounts[] = {64, 64, 1, 37, 64, 26};
    std::size_t at = 0;
    for (int block = 0; at < input.size(); ++block) {
        const bool on = block < 2000 || block >= 2100;
        const int count = std::min<int>(kCounts[block % 6], static_cast<int>(input.size() - at));
        for (ClipperRig* rig : {&shared, &own}) {
            rig->xl->FollowSwitches(on, rig->quality);
            if (on) {
                std::vector<float>& out = rig == &shared ? sharedOut : ownOut;
                rig->xl->ProcessBlock(out.data() + at, count, static_cast<int>(at & 1));
            }
        }
        at += static_cast<std::size_t>(count);
    }
    const std::size_t differs = test::FirstBitDifference(sharedOut, ownOut);
    EXPECT_EQ(differs, sharedOut.size()) << "from value " << differs;
    EXPECT_TRUE(shared.xl->bassA->analysisTaken);
}

INSTANTIATE_TEST_SUITE_P(Qualities, ExtraLoudnessSharedAnalyses,
                         ::testing::Values(ShareCase{"Quality0", 0}, ShareCase{"Quality1", 1}),
                         test::CaseName());

} // namespace
} // namespace quorvane
