// Stage switches that depend on more than their own setting.

#include "pipeline/StageSwitches.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// The derivation's inputs. The baseline has every stage off, unity gains and quality 1; the
// image instance starts neutral.
struct SwitchInputs {
    // The cases set s.image after this runs and expect the derivation to react, so the context is
    // built from the very instance that image refers to.
    explicit SwitchInputs(StereoImageProcessor& imageInstance)
        : image(imageInstance), context{.image = imageInstance} {
        // Gains of 1 leave the products alone: an expected 3.0 or 0.25 below comes only from what
        // the case itself sets.
        parameters.preAmplifier = parameters.postAmplifier = 1.0f;
        parameters.finalLimiterPreAmp = parameters.preLimiterRelativeVolume = 1.0f;
        // Quality decides several results by itself. At 0 the multiplex oversampling comes on, and
        // at 2 extra loudness turns the output filter off, so the baseline sits between them.
        parameters.quality = 1;
        parameters.mpxOversamplingMode = 1;
    }
    Parameters parameters;
    // Only a reference: the test body owns the instance and has to keep it alive for as long as
    // these inputs are used.
    StereoImageProcessor& image;
    SwitchContext context;
};

// One derived field and the value it must have.
struct Expectation {
    // The type of the member pointer picks the constructor, so exactly one of flag and gain is
    // set. The test relies on that to know which comparison to make.
    Expectation(const char* name, bool StageSwitches::*member, bool value)
        : field(name), flag(member), flagValue(value) {}
    Expectation(const char* name, float StageSwitches::*member, float value)
        : field(name), gain(member), gainValue(value) {}
    const char* field;
    bool StageSwitches::*flag = nullptr;
    bool flagValue = false;
    float StageSwitches::*gain = nullptr;
    float gainValue = 0.0f;
};
// The name serves twice, as text for the failure message and as the member pointer, so a misspelt
// field does not compile.
#define SWITCH_IS(name, value) Expectation(#name, &StageSwitches::name, value)

// A case changes the baseline in place and lists just the fields it is about; a field left out of
// expected is not checked.
struct SwitchCase {
    const char* name;
    std::function<void(SwitchInputs&)> configure;
    std::vector<Expectation> expected;
};

class StageSwitchDerivation : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StageSwitchDerivation, Holds) {
    // Declared before the inputs, so it is destroyed after them and their reference stays valid.
    auto image = std::make_unique<StereoImageProcessor>();
    SwitchInputs inputs(*image);
    GetParam().configure(inputs);
    const StageSwitches derived = DeriveStageSwitches(inputs.parameters, inputs.context);
    for (const Expectation& e : GetParam().expected) {
        if (e.flag != nullptr) {
            EXPECT_EQ(derived.*e.flag, e.flagValue) << e.field;
        } else {
            // Exact comparison of floats. It works because expected gains such as 0.25, 3.0 and
            // 2600.0 have exact binary values; a new case with a value like 0.1 may need a
            // tolerance.
            EXPECT_EQ(derived.*e.gain, e.gainValue) << e.field;
        }
    }
}

// Returns its own argument so that a case can go on setting fields in the same expression. These
// three flags alone give the booster an object of its own.
SwitchInputs& StereoBoost(SwitchInputs& s) {
    s.parameters.stereoEnabled = true;
    s.parameters.imageEnabled = true;
    s.parameters.stereoBoostEnabled = true;
    return s;
}

const SwitchCase kCases[] = {
    {"OutputFilterOnByDefaultQuality",
     [](SwitchInputs& s) { s.parameters.outputFilterEnabled = true; },
     {SWITCH_IS(outputFilterStage, true)}},
    {"OutputFilterOffWithExtraLoudnessAtQualityTwo",
     [](SwitchInputs& s) {
         // Both quality 2 and extra loudness are needed to drop the filter; the next case leaves
         // the loudness out and the filter stays.
         s.parameters.outputFilterEnabled = true;
         s.parameters.quality = 2;
         s.parameters.extraLoudness = 0.5f;
     },
     {SWITCH_IS(outputFilterStage, false)}},
    {"OutputFilterStaysWithoutExtraLoudnessAtQualityTwo",
     [](SwitchInputs& s) {
         s.parameters.outputFilterEnabled = true;
         s.parameters.quality = 2;
     },
     {SWITCH_IS(outputFilterStage, true)}},
    {"LowLatencyDropsDeepBassStages",
     [](SwitchInputs& s) {
         // Every deep bass option is asked for, so the three false results come from the low
         // latency setting. Plain bass protection has to survive it.
         s.parameters.lowLatency = true;
         s.parameters.quality = 0;
         s.parameters.extraLoudness = 0.3f;
         s.parameters.bassProtectionEnabled = true;
         s.parameters.bassProtectionTwoSteps = true;
         s.parameters.bassProtectionDeepBassBoost = 1.0f;
         s.parameters.deepBassProtectionEnabled = true;
     },
     {SWITCH_IS(bassProtectionStage, true), SWITCH_IS(bassTwoSteps, false),
      SWITCH_IS(deepBassBoost, false), SWITCH_IS(deepBassProtectionStage, false)}},
    {"BoostInsideMultibandWhenItRuns",
     [](SwitchInputs& s) { StereoBoost(s).parameters.multibandEnabled = true; },
     {SWITCH_IS(boosterStage, false), SWITCH_IS(imageStage, true)}},
    {"BoostOwnObjectWithoutMultiband",
     [](SwitchInputs& s) { StereoBoost(s); },
     {SWITCH_IS(boosterStage, true)}},
    {"BoostOwnObjectForReverbProtection",
     [](SwitchInputs& s) {
         // Multiband alone would take the boost inside, as in the case before last; reverb
         // protection brings the separate object back.
         StereoBoost(s).parameters.multibandEnabled = true;
         s.parameters.reverbProtectionEnabled = true;
     },
     {SWITCH_IS(boosterStage, true), SWITCH_IS(reverbProtectionStage, true)}},
    {"BoostOwnObjectWhenTheImageFollowsIt",
     [](SwitchInputs& s) {
         StereoBoost(s).parameters.multibandEnabled = true;
         // A width other than neutral moves the image work behind the booster: the second image
         // stage runs in place of the first.
         s.image.widthAmplifier = 1.5f;
     },
     {SWITCH_IS(boosterStage, true), SWITCH_IS(imageStage2, true), SWITCH_IS(imageStage, false)}},
    {"AzimuthLimitKeepsTheFirstImageObject",
     [](SwitchInputs& s) {
         StereoBoost(s).image.widthAmplifier = 1.5f;
         // With an azimuth limit as well, the first image stage is kept and both run.
         s.image.azimuthLimit = 0.5f;
     },
     {SWITCH_IS(imageStage2, true), SWITCH_IS(imageStage, true)}},
    {"ShortChannelDelayIsNone",
     [](SwitchInputs& s) {
         s.parameters.stereoEnabled = s.parameters.azimuthEnabled = true;
         // The delay is too short to count although both switches are on. With -0.01 in
         // ChannelDelayRuns the stage does run, so the threshold lies between the two magnitudes
         // and a negative delay is valid.
         s.context.channelDelay = -0.001f;
     },
     {SWITCH_IS(channelDelayStage, false)}},
    {"ChannelDelayNeedsAzimuth",
     [](SwitchInputs& s) {
         s.parameters.stereoEnabled = true;
         s.context.channelDelay = 0.01f;
     },
     {SWITCH_IS(channelDelayStage, false)}},
    {"ChannelDelayRuns",
     [](SwitchInputs& s) {
         s.parameters.stereoEnabled = s.parameters.azimuthEnabled = true;
         s.context.channelDelay = -0.01f;
     },
     {SWITCH_IS(channelDelayStage, true)}},
    {"PreLowpassOnlyWithoutMultiband",
     [](SwitchInputs& s) {
         // Multiband stays off from the baseline, which this case depends on.
         s.parameters.outputFilterEnabled = s.parameters.preEmphasis = true;
         s.context.outputLowpassHz = 15000.0f;
     },
     {SWITCH_IS(steepLowpass, true), SWITCH_IS(preLowpassStage, true),
      SWITCH_IS(blockEmphasisStage, true)}},
    {"ReducedLimiterWithExtraLoudnessBecomesClipper",
     [](SwitchInputs& s) {
         s.parameters.finalLimiterEnabled = s.parameters.finalLimiterReducedCpu = true;
         // The 0.5 is not kept: without the final limiter the clipper takes over with extra
         // loudness at 1.0. The pre-limiter runs too, though the case never enables it.
         s.parameters.extraLoudness = 0.5f;
         s.parameters.finalLimiterPreAmp = 2.0f;
         s.parameters.allowExtraLows = 100.0f;
     },
     {SWITCH_IS(finalLimiterStage, false), SWITCH_IS(extraLoudness, 1.0f),
      SWITCH_IS(lowClipOffset, 2600.0f), SWITCH_IS(preLimiterStage, true)}},
    {"LimiterAlternateAtQualityTwo",
     [](SwitchInputs& s) {
         s.parameters.finalLimiterEnabled = true;
         s.parameters.quality = 2;
         // The loudness moves into the gain, 2.0 * (1 + 0.5) = 3.0, and the separate extra
         // loudness becomes 0, so it is not applied twice.
         s.parameters.extraLoudness = 0.5f;
         s.parameters.finalLimiterPreAmp = 2.0f;
     },
     {SWITCH_IS(limiterAlternate, true), SWITCH_IS(extraLoudness, 0.0f),
      SWITCH_IS(limiterInputGain, 3.0f), SWITCH_IS(preLimiterStage, false)}},
    {"PreLimiterGainsWithFinalLimiter",
     [](SwitchInputs& s) {
         s.parameters.finalLimiterEnabled = s.parameters.preLimiterEnabled = true;
         s.parameters.extraLoudness = 0.5f;
         // Out is 0.5 / 2.0 = 0.25 and in is 2.0 / 0.5 = 4.0. Their product is 1, so the pair
         // changes where the pre-limiter acts but not the level after it.
         s.parameters.preLimiterRelativeVolume = 0.5f;
         s.parameters.finalLimiterPreAmp = 2.0f;
     },
     {SWITCH_IS(preLimiterOutGain, 0.25f), SWITCH_IS(preLimiterInGain, 4.0f)}},
    // The reduced variant hands the limiting to the pre-limiter: it must hold full scale
    // itself, not the relative volume it leaves a final limiter that no longer runs.
    {"ReducedLimiterWithExtraLoudnessGivesThePreLimiterFullScale",
     [](SwitchInputs& s) {
         s.parameters.finalLimiterEnabled = s.parameters.finalLimiterReducedCpu = true;
         s.parameters.preLimiterEnabled = true;
         s.parameters.extraLoudness = 0.5f;
         // Chosen so that a leak would show: the rule of the case above would give 1.75 / 2.0 =
         // 0.875 out, not 1.0, and about 1.14 in, not 2.0.
         s.parameters.preLimiterRelativeVolume = 1.75f;
         s.parameters.finalLimiterPreAmp = 2.0f;
     },
     {SWITCH_IS(finalLimiterStage, false), SWITCH_IS(preLimiterStage, true),
      SWITCH_IS(preLimiterOutGain, 1.0f), SWITCH_IS(preLimiterInGain, 2.0f)}},
    {"MpxOversamplingFollowsQuality",
     [](SwitchInputs& s) { s.parameters.quality = 0; },
     {SWITCH_IS(mpxOversampling, true)}},
    {"MpxOversamplingNotAtQualityOneWithoutSoundcard",
     [](SwitchInputs&) {},
     {SWITCH_IS(mpxOversampling, false)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StageSwitchDerivation, ::testing::ValuesIn(kCases),
                         test::CaseName());

} // namespace
} // namespace quorvane
