// Stage switches that depend on more than their own setting.

#include "pipeline/StageSwitches.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane {
namespace {

struct SwitchCase {
    const char* name;
    std::function<void(SwitchSettings&)> configure;
    std::function<bool(const StageSwitches&)> holds;
};

class StageSwitchDerivation : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(StageSwitchDerivation, Holds) {
    SwitchSettings settings;
    GetParam().configure(settings);
    EXPECT_TRUE(GetParam().holds(DeriveStageSwitches(settings)));
}

SwitchSettings& StereoBoost(SwitchSettings& s) {
    s.stereoEnabled = true;
    s.imageEnabled = true;
    s.boostEnabled = true;
    return s;
}

const SwitchCase kCases[] = {
    {"OutputFilterOnByDefaultQuality", [](SwitchSettings& s) { s.outputFilterEnabled = true; },
     [](const StageSwitches& w) { return w.outputFilterStage; }},
    {"OutputFilterOffWithExtraLoudnessAtQualityTwo",
     [](SwitchSettings& s) {
         s.outputFilterEnabled = true;
         s.quality = 2;
         s.extraLoudness = 0.5f;
     },
     [](const StageSwitches& w) { return !w.outputFilterStage; }},
    {"OutputFilterStaysWithoutExtraLoudnessAtQualityTwo",
     [](SwitchSettings& s) {
         s.outputFilterEnabled = true;
         s.quality = 2;
     },
     [](const StageSwitches& w) { return w.outputFilterStage; }},
    {"LowLatencyDropsDeepBassStages",
     [](SwitchSettings& s) {
         s.lowLatency = true;
         s.quality = 0;
         s.extraLoudness = 0.3f;
         s.bassProtection = true;
         s.bassProtectionTwoSteps = true;
         s.deepBassBoost = 1.0f;
         s.deepBassProtection = true;
     },
     [](const StageSwitches& w) {
         return w.bassProtectionStage && !w.bassTwoSteps && !w.deepBassBoost &&
                !w.deepBassProtectionStage;
     }},
    {"BoostInsideMultibandWhenItRuns",
     [](SwitchSettings& s) { StereoBoost(s).multibandEnabled = true; },
     [](const StageSwitches& w) { return !w.boosterStage && w.imageStage; }},
    {"BoostOwnObjectWithoutMultiband", [](SwitchSettings& s) { StereoBoost(s); },
     [](const StageSwitches& w) { return w.boosterStage; }},
    {"BoostOwnObjectForReverbProtection",
     [](SwitchSettings& s) {
         StereoBoost(s).multibandEnabled = true;
         s.reverbProtectionEnabled = true;
     },
     [](const StageSwitches& w) { return w.boosterStage && w.reverbProtectionStage; }},
    {"BoostOwnObjectWhenTheImageFollowsIt",
     [](SwitchSettings& s) {
         StereoBoost(s).multibandEnabled = true;
         s.imageWidthAmplifier = 1.5f;
     },
     [](const StageSwitches& w) { return w.boosterStage && w.imageStage2 && !w.imageStage; }},
    {"AzimuthLimitKeepsTheFirstImageObject",
     [](SwitchSettings& s) {
         StereoBoost(s).imageWidthAmplifier = 1.5f;
         s.azimuthLimit = 0.5f;
     },
     [](const StageSwitches& w) { return w.imageStage2 && w.imageStage; }},
    {"ShortChannelDelayIsNone",
     [](SwitchSettings& s) {
         s.stereoEnabled = s.azimuthEnabled = true;
         s.channelDelay = -0.001f;
     },
     [](const StageSwitches& w) { return !w.channelDelayStage; }},
    {"ChannelDelayNeedsAzimuth",
     [](SwitchSettings& s) {
         s.stereoEnabled = true;
         s.channelDelay = 0.01f;
     },
     [](const StageSwitches& w) { return !w.channelDelayStage; }},
    {"ChannelDelayRuns",
     [](SwitchSettings& s) {
         s.stereoEnabled = s.azimuthEnabled = true;
         s.channelDelay = -0.01f;
     },
     [](const StageSwitches& w) { return w.channelDelayStage; }},
    {"PreLowpassOnlyWithoutMultiband",
     [](SwitchSettings& s) {
         s.outputFilterEnabled = s.preEmphasis = true;
         s.outputLowpassHz = 15000.0f;
     },
     [](const StageSwitches& w) {
         return w.steepLowpass && w.preLowpassStage && w.blockEmphasisStage;
     }},
    {"ReducedLimiterWithExtraLoudnessBecomesClipper",
     [](SwitchSettings& s) {
         s.finalLimiterEnabled = s.finalLimiterReduced = true;
         s.extraLoudness = 0.5f;
         s.finalLimiterPreAmp = 2.0f;
         s.allowExtraLows = 100.0f;
     },
     [](const StageSwitches& w) {
         return !w.finalLimiterStage && w.extraLoudness == 1.0f && w.lowClipOffset == 2600.0f &&
                w.preLimiterStage;
     }},
    {"LimiterAlternateAtQualityTwo",
     [](SwitchSettings& s) {
         s.finalLimiterEnabled = true;
         s.quality = 2;
         s.extraLoudness = 0.5f;
         s.finalLimiterPreAmp = 2.0f;
     },
     [](const StageSwitches& w) {
         return w.limiterAlternate && w.extraLoudness == 0.0f && w.finalLimiterPreAmp == 3.0f &&
                !w.preLimiterStage;
     }},
    {"PreLimiterGainsWithFinalLimiter",
     [](SwitchSettings& s) {
         s.finalLimiterEnabled = s.preLimiterEnabled = true;
         s.extraLoudness = 0.5f;
         s.preLimiterRelativeVolume = 0.5f;
         s.finalLimiterPreAmp = 2.0f;
     },
     [](const StageSwitches& w) {
         return w.preLimiterOutGain == 0.25f && w.preLimiterInGain == 4.0f;
     }},
    // The reduced variant hands the limiting to the pre-limiter: it must hold full scale
    // itself, not the relative volume it leaves a final limiter that no longer runs.
    {"ReducedLimiterWithExtraLoudnessGivesThePreLimiterFullScale",
     [](SwitchSettings& s) {
         s.finalLimiterEnabled = s.finalLimiterReduced = s.preLimiterEnabled = true;
         s.extraLoudness = 0.5f;
         s.preLimiterRelativeVolume = 1.75f;
         s.finalLimiterPreAmp = 2.0f;
     },
     [](const StageSwitches& w) {
         return !w.finalLimiterStage && w.preLimiterStage && w.preLimiterOutGain == 1.0f &&
                w.preLimiterInGain == 2.0f;
     }},
    {"MpxOversamplingFollowsQuality", [](SwitchSettings& s) { s.quality = 0; },
     [](const StageSwitches& w) { return w.mpxOversampling; }},
    {"MpxOversamplingNotAtQualityOneWithoutSoundcard", [](SwitchSettings&) {},
     [](const StageSwitches& w) { return !w.mpxOversampling; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, StageSwitchDerivation, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane
