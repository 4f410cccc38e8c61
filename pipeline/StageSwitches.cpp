/*
 * Turns the parameters in force and the few values in SwitchContext into one StageSwitches,
 * keeping no state between calls. The image decisions come first because the reverb protection and
 * booster switches build on them. The limiter part then works in passes: it picks a provisional
 * set of limiters, folds the extra loudness into a pre-amp or keeps it apart, may swap the final
 * limiter for the pre-limiter, and only then sets the gains. Moving a step ahead of one whose
 * result it reads would make it see a default.
 */
#include "pipeline/StageSwitches.h"

#include <cmath>

#include "settings/SettingsRecord.h"

namespace quorvane {

StageSwitches DeriveStageSwitches(const Parameters& p, const SwitchContext& context) {
    StageSwitches w;
    const StereoImageProcessor& image = context.image;
    const bool ll = p.lowLatency;
    const int q = p.quality;
    const float xl = p.extraLoudness;

    w.stereoActive = p.stereoEnabled && (p.azimuthEnabled || p.imageEnabled);
    w.stereoDifference = p.stereoDifference;
    // An image that changes nothing need not run a second time after the boost.
    w.imageNeutral = std::fabs(image.extraPhase) < 0.01f && image.phaseAmplifier > 0.991f &&
                     image.phaseAmplifier < 1.009f && image.maxAngle >= 0.999f &&
                     image.maxSeparation >= 0.999f && !image.centerBass &&
                     image.widthAmplifier >= 0.99f && image.widthAmplifier <= 1.01f &&
                     std::fabs(image.monoStereo) < 0.01f;
    w.imageStage2 =
        w.stereoActive && p.imageEnabled && p.stereoBoostEnabled && !ll && !w.imageNeutral;
    // Once the second pass does the image work, the first instance runs only if it still has an
    // azimuth limit above zero.
    w.imageStage = w.stereoActive && !(w.imageStage2 && image.azimuthLimit <= 0.0f);

    w.preCompressorStage = p.preCompressorEnabled;
    w.preCompressorDifference = p.preCompressorDifference;
    w.peakRemovalStage = p.removeRemainingLoudPeaks;
    w.preCompressorDelay = p.preCompressorDelay;
    w.multibandStage = p.multibandEnabled;
    w.multibandDifference = p.multibandDifference;

    w.reverbProtectionStage =
        p.stereoEnabled && p.stereoBoostEnabled && p.reverbProtectionEnabled && !ll;
    // Without its own object the boost is done inside the multiband compressor.
    w.boosterStage = p.stereoEnabled && p.stereoBoostEnabled &&
                     !(p.multibandEnabled && !w.imageStage2 && !w.reverbProtectionStage);
    w.blockEmphasisStage = p.preEmphasis && !p.multibandEnabled;
    w.singlebandStage = p.singlebandEnabled;
    w.singlebandDifference = p.singlebandDifference;
    w.channelDelayStage = p.stereoEnabled && p.azimuthEnabled &&
                          std::fabs(context.channelDelay) > kChannelDelayThreshold;
    w.noiseGateStage = p.noiseGateEnabled;
    w.noiseGateDifference = p.noiseGateDifference;
    w.outputFilterStage = p.outputFilterEnabled && (xl == 0.0f || q <= 1);
    // Tests the setting, not outputFilterStage, so the steep low-pass can be on while that stage
    // is off.
    w.steepLowpass = p.outputFilterEnabled && p.preEmphasis && context.outputLowpassHz > 10000.0f;
    w.preLowpassStage = w.steepLowpass && !p.multibandEnabled && q < 2;
    w.preAmpGain = p.preAmplifier;
    w.postAmpGain = p.postAmplifier;
    // Mode 2 forces oversampling. Mode 1 grants it at quality 0, at quality 1 only with FM and
    // direct output both on, and from quality 2 up not at all.
    w.mpxOversampling =
        p.mpxOversamplingMode == 2 || (p.mpxOversamplingMode == 1 && q < 2 &&
                                       (q == 0 || (context.fmActive && context.directOutputOn)));

    w.finalLimiterStage = p.finalLimiterEnabled && !(xl <= 0.0f && p.finalLimiterReducedCpu);
    // The reduced variant turns the pre-limiter on even when its own setting is off, so that it
    // can stand in for the final limiter.
    w.preLimiterStage = p.finalLimiterEnabled && (p.preLimiterEnabled || p.finalLimiterReducedCpu);
    if (!ll && q < 2) {
        w.finalLimiterPreAmp = p.finalLimiterPreAmp;
        w.limiterAlternate = false;
        w.limiterReduced = p.finalLimiterReducedCpu;
        w.extraLoudness = xl;
    } else {
        w.extraLoudness = 0.0f;
        // Here extra loudness becomes plain gain: 0.5 with a pre-amp of 1.2 gives 1.8, and
        // extraLoudness stays 0.
        w.finalLimiterPreAmp = (xl + 1.0f) * p.finalLimiterPreAmp;
        if (xl <= 0.0f) {
            w.limiterAlternate = false;
            w.limiterReduced = p.finalLimiterReducedCpu;
            w.extraLoudness = xl;
        } else {
            w.limiterAlternate = true;
            w.limiterReduced = false;
            // The final limiter runs in this case, so a pre-limiter switched on only by the
            // reduced variant is dropped again.
            if (!p.preLimiterEnabled) {
                w.preLimiterStage = false;
            }
        }
    }
    w.lowClipOffset = p.allowExtraLows;
    // Reached only at normal latency and quality below 2, as the other branch leaves no positive
    // extraLoudness. The pre-limiter is already on here and takes over.
    if (w.finalLimiterStage && w.extraLoudness > 0.0f && w.limiterReduced) {
        w.finalLimiterStage = false;
        w.extraLoudness = p.finalLimiterPreAmp * w.extraLoudness;
        w.lowClipOffset = p.allowExtraLows + 2500.0f;
    }
    // The pre-limiter's gains follow the final limiter that really runs, so they are set only
    // once the reduced variant may have switched it off. Ahead of a final limiter the
    // pre-limiter holds its peaks at the relative volume, leaving the limiter the rest; without
    // one it applies the limiter's pre-amp and holds them at full scale itself.
    if (w.finalLimiterStage) {
        // With a relative volume of 0.8 and a pre-amp of 1.6, the gains are 2 in and 0.5 out; the
        // final pre-amp then lifts a full-scale peak from 0.5 to 0.8. Neither parameter may be
        // zero.
        w.preLimiterOutGain = p.preLimiterRelativeVolume / p.finalLimiterPreAmp;
        w.preLimiterInGain = p.finalLimiterPreAmp / p.preLimiterRelativeVolume;
    } else {
        w.preLimiterOutGain = 1.0f;
        w.preLimiterInGain = p.finalLimiterPreAmp;
    }
    // Reads the setting xl, since w.extraLoudness may have been folded into the pre-amp and be 0.
    w.bassProtectionStage = p.bassProtectionEnabled && xl > 0.0f;
    w.bassTwoSteps = p.bassProtectionTwoSteps && p.bassProtectionEnabled && !ll && q <= 0;
    w.deepBassBoost = p.bassProtectionEnabled && p.bassProtectionDeepBassBoost > 0.0f && !ll;
    if (w.bassProtectionStage) {
        // Adds to the offset chosen above, so together with the reduced variant the total is
        // allowExtraLows + 3000.
        w.lowClipOffset += 500.0f;
    }
    w.deepBassProtectionStage = p.deepBassProtectionEnabled && xl > 0.0f && !ll;
    return w;
}

} // namespace quorvane
