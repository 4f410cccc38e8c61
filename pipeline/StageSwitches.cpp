#include "pipeline/StageSwitches.h"

#include <cmath>

#include "settings/SettingsRecord.h"

namespace quorvane {

namespace {

// Raises of the extra loudness's low-band clip levels (24000, 25500 and 28000 sample units
// unraised; "Allow extra lows" adds to them), in sample units: when it stands in for the
// reduced-CPU final limiter, which then does not run, and when the bass protection, which
// holds the bass ahead of it, runs.
constexpr float kLowsRaiseForReducedLimiter = 2500.0f;
constexpr float kLowsRaiseForBassProtection = 500.0f;

} // namespace

StageSwitches DeriveStageSwitches(const Parameters& parameters, const SwitchContext& context) {
    StageSwitches switches;
    const StereoImageProcessor& image = context.image;
    const bool lowLatency = parameters.lowLatency;
    const int quality = parameters.quality;
    const float extraLoudness = parameters.extraLoudness;

    switches.stereoActive =
        parameters.stereoEnabled && (parameters.azimuthEnabled || parameters.imageEnabled);
    switches.stereoDifference = parameters.stereoDifference;
    // An image that changes nothing need not run a second time after the boost.
    switches.imageNeutral = std::fabs(image.extraPhase) < 0.01f && image.phaseAmplifier > 0.991f &&
                            image.phaseAmplifier < 1.009f && image.maxAngle >= 0.999f &&
                            image.maxSeparation >= 0.999f && !image.centerBass &&
                            image.widthAmplifier >= 0.99f && image.widthAmplifier <= 1.01f &&
                            std::fabs(image.monoStereo) < 0.01f;
    switches.imageStage2 = switches.stereoActive && parameters.imageEnabled &&
                           parameters.stereoBoostEnabled && !lowLatency && !switches.imageNeutral;
    switches.imageStage =
        switches.stereoActive && !(switches.imageStage2 && image.azimuthLimit <= 0.0f);

    switches.preCompressorStage = parameters.preCompressorEnabled;
    switches.preCompressorDifference = parameters.preCompressorDifference;
    switches.peakRemovalStage = parameters.removeRemainingLoudPeaks;
    switches.preCompressorDelay = parameters.preCompressorDelay;
    switches.multibandStage = parameters.multibandEnabled;
    switches.multibandDifference = parameters.multibandDifference;

    switches.reverbProtectionStage = parameters.stereoEnabled && parameters.stereoBoostEnabled &&
                                     parameters.reverbProtectionEnabled && !lowLatency;
    // Without its own object the boost is done inside the multiband compressor.
    switches.boosterStage =
        parameters.stereoEnabled && parameters.stereoBoostEnabled &&
        !(parameters.multibandEnabled && !switches.imageStage2 && !switches.reverbProtectionStage);
    switches.blockEmphasisStage = parameters.preEmphasis && !parameters.multibandEnabled;
    switches.singlebandStage = parameters.singlebandEnabled;
    switches.singlebandDifference = parameters.singlebandDifference;
    switches.channelDelayStage = parameters.stereoEnabled && parameters.azimuthEnabled &&
                                 std::fabs(context.channelDelay) > kChannelDelayThreshold;
    switches.noiseGateStage = parameters.noiseGateEnabled;
    switches.noiseGateDifference = parameters.noiseGateDifference;
    switches.outputFilterStage =
        parameters.outputFilterEnabled && (extraLoudness == 0.0f || quality <= 1);
    switches.steepLowpass = parameters.outputFilterEnabled && parameters.preEmphasis &&
                            context.outputLowpassHz > 10000.0f;
    switches.preLowpassStage = switches.steepLowpass && !parameters.multibandEnabled && quality < 2;
    switches.preAmpGain = parameters.preAmplifier;
    switches.postAmpGain = parameters.postAmplifier;
    switches.mpxOversampling = parameters.mpxOversamplingMode == 2 ||
                               (parameters.mpxOversamplingMode == 1 && quality < 2 &&
                                (quality == 0 || (context.fmActive && context.directOutputOn)));

    switches.finalLimiterStage = parameters.finalLimiterEnabled &&
                                 !(extraLoudness <= 0.0f && parameters.finalLimiterReducedCpu);
    switches.preLimiterStage = parameters.finalLimiterEnabled &&
                               (parameters.preLimiterEnabled || parameters.finalLimiterReducedCpu);
    if (!lowLatency && quality < 2) {
        switches.limiterInputGain = parameters.finalLimiterPreAmp;
        switches.limiterAlternate = false;
        switches.limiterReduced = parameters.finalLimiterReducedCpu;
        switches.extraLoudness = extraLoudness;
    } else {
        switches.extraLoudness = 0.0f;
        switches.limiterInputGain = (extraLoudness + 1.0f) * parameters.finalLimiterPreAmp;
        if (extraLoudness <= 0.0f) {
            switches.limiterAlternate = false;
            switches.limiterReduced = parameters.finalLimiterReducedCpu;
            switches.extraLoudness = extraLoudness;
        } else {
            switches.limiterAlternate = true;
            switches.limiterReduced = false;
            if (!parameters.preLimiterEnabled) {
                switches.preLimiterStage = false;
            }
        }
    }
    switches.lowClipOffset = parameters.allowExtraLows;
    if (switches.finalLimiterStage && switches.extraLoudness > 0.0f && switches.limiterReduced) {
        switches.finalLimiterStage = false;
        switches.extraLoudness = parameters.finalLimiterPreAmp * switches.extraLoudness;
        switches.lowClipOffset = parameters.allowExtraLows + kLowsRaiseForReducedLimiter;
    }
    // The pre-limiter's gains follow the final limiter that really runs, so they are set only
    // once the reduced variant may have switched it off. Ahead of a final limiter the
    // pre-limiter holds its peaks at the relative volume, leaving the limiter the rest; without
    // one it applies the limiter's pre-amp and holds them at full scale itself.
    if (switches.finalLimiterStage) {
        switches.preLimiterOutGain =
            parameters.preLimiterRelativeVolume / parameters.finalLimiterPreAmp;
        switches.preLimiterInGain =
            parameters.finalLimiterPreAmp / parameters.preLimiterRelativeVolume;
    } else {
        switches.preLimiterOutGain = 1.0f;
        switches.preLimiterInGain = parameters.finalLimiterPreAmp;
    }
    switches.bassProtectionStage = parameters.bassProtectionEnabled && extraLoudness > 0.0f;
    switches.bassTwoSteps = parameters.bassProtectionTwoSteps && parameters.bassProtectionEnabled &&
                            !lowLatency && quality <= 0;
    switches.deepBassBoost = parameters.bassProtectionEnabled &&
                             parameters.bassProtectionDeepBassBoost > 0.0f && !lowLatency;
    if (switches.bassProtectionStage) {
        switches.lowClipOffset += kLowsRaiseForBassProtection;
    }
    switches.deepBassProtectionStage =
        parameters.deepBassProtectionEnabled && extraLoudness > 0.0f && !lowLatency;
    return switches;
}

} // namespace quorvane
