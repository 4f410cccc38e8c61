#include "pipeline/StageSwitches.h"

#include <cmath>

#include "settings/SettingsRecord.h"

namespace quorvane {

StageSwitches DeriveStageSwitches(const SwitchSettings& s) {
    StageSwitches w;
    const bool ll = s.lowLatency;
    const int q = s.quality;
    const float xl = s.extraLoudness;

    w.stereoActive = s.stereoEnabled && (s.azimuthEnabled || s.imageEnabled);
    w.stereoDifference = s.stereoDifference;
    // An image that changes nothing need not run a second time after the boost.
    w.imageNeutral = std::fabs(s.extraPhaseShift) < 0.01f && s.imagePhaseAmplifier > 0.991f &&
                     s.imagePhaseAmplifier < 1.009f && s.imageMaximumAngle >= 0.999f &&
                     s.imageMaximumSeparation >= 0.999f && !s.centerBass &&
                     s.imageWidthAmplifier >= 0.99f && s.imageWidthAmplifier <= 1.01f &&
                     std::fabs(s.monoOrStereo) < 0.01f;
    w.imageStage2 = w.stereoActive && s.imageEnabled && s.boostEnabled && !ll && !w.imageNeutral;
    w.imageStage = w.stereoActive && !(w.imageStage2 && s.azimuthLimit <= 0.0f);

    w.preCompressorStage = s.preCompressorEnabled;
    w.preCompressorDifference = s.preCompressorDifference;
    w.peakRemovalStage = s.preCompressorPeaks;
    w.preCompressorDelay = s.preCompressorDelay;
    w.multibandStage = s.multibandEnabled;
    w.multibandDifference = s.multibandDifference;

    w.reverbProtectionStage = s.stereoEnabled && s.boostEnabled && s.reverbProtectionEnabled && !ll;
    // Without its own object the boost is done inside the multiband compressor.
    w.boosterStage = s.stereoEnabled && s.boostEnabled &&
                     !(s.multibandEnabled && !w.imageStage2 && !w.reverbProtectionStage);
    w.blockEmphasisStage = s.preEmphasis && !s.multibandEnabled;
    w.singlebandStage = s.singlebandEnabled;
    w.singlebandDifference = s.singlebandDifference;
    w.channelDelayStage =
        s.stereoEnabled && s.azimuthEnabled && std::fabs(s.channelDelay) > kChannelDelayThreshold;
    w.noiseGateStage = s.noiseGateEnabled;
    w.noiseGateDifference = s.noiseGateDifference;
    w.outputFilterStage = s.outputFilterEnabled && (xl == 0.0f || q <= 1);
    w.steepLowpass = s.outputFilterEnabled && s.preEmphasis && s.outputLowpassHz > 10000.0f;
    w.preLowpassStage = w.steepLowpass && !s.multibandEnabled && q < 2;
    w.preAmpGain = s.preAmplifier;
    w.postAmpGain = s.postAmplifier;
    w.mpxOversampling =
        s.mpxOversamplingMode == 2 ||
        (s.mpxOversamplingMode == 1 && q < 2 && (q == 0 || (s.fmEnabled && s.directSoundcard)));

    w.finalLimiterStage = s.finalLimiterEnabled && !(xl <= 0.0f && s.finalLimiterReduced);
    w.preLimiterStage = s.finalLimiterEnabled && (s.preLimiterEnabled || s.finalLimiterReduced);
    if (!ll && q < 2) {
        w.finalLimiterPreAmp = s.finalLimiterPreAmp;
        w.limiterAlternate = false;
        w.limiterReduced = s.finalLimiterReduced;
        w.extraLoudness = xl;
    } else {
        w.extraLoudness = 0.0f;
        w.finalLimiterPreAmp = (xl + 1.0f) * s.finalLimiterPreAmp;
        if (xl <= 0.0f) {
            w.limiterAlternate = false;
            w.limiterReduced = s.finalLimiterReduced;
            w.extraLoudness = xl;
        } else {
            w.limiterAlternate = true;
            w.limiterReduced = false;
            if (!s.preLimiterEnabled) {
                w.preLimiterStage = false;
            }
        }
    }
    w.lowClipOffset = s.allowExtraLows;
    if (w.finalLimiterStage && w.extraLoudness > 0.0f && w.limiterReduced) {
        w.finalLimiterStage = false;
        w.extraLoudness = s.finalLimiterPreAmp * w.extraLoudness;
        w.lowClipOffset = s.allowExtraLows + 2500.0f;
    }
    // The pre-limiter's gains follow the final limiter that really runs, so they are set only
    // once the reduced variant may have switched it off. Ahead of a final limiter the
    // pre-limiter holds its peaks at the relative volume, leaving the limiter the rest; without
    // one it applies the limiter's pre-amp and holds them at full scale itself.
    if (w.finalLimiterStage) {
        w.preLimiterOutGain = s.preLimiterRelativeVolume / s.finalLimiterPreAmp;
        w.preLimiterInGain = s.finalLimiterPreAmp / s.preLimiterRelativeVolume;
    } else {
        w.preLimiterOutGain = 1.0f;
        w.preLimiterInGain = s.finalLimiterPreAmp;
    }
    w.bassProtectionStage = s.bassProtection && xl > 0.0f;
    w.bassTwoSteps = s.bassProtectionTwoSteps && s.bassProtection && !ll && q <= 0;
    w.deepBassBoost = s.bassProtection && s.deepBassBoost > 0.0f && !ll;
    if (w.bassProtectionStage) {
        w.lowClipOffset += 500.0f;
    }
    w.deepBassProtectionStage = s.deepBassProtection && xl > 0.0f && !ll;
    return w;
}

} // namespace quorvane
