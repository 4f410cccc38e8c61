#pragma once

// The effective stage switches and gains that the chain runs on. Stages interact (the stereo
// boost moves between objects; low-latency mode and the quality level switch stages off), so
// a switch is seldom its own setting alone. Derived on left-channel refreshes only.

namespace quorvane {

// The settings the derivation reads, after the apply step.
struct SwitchSettings {
    // "Stereo"
    bool stereoEnabled = false;
    bool azimuthEnabled = false;
    bool imageEnabled = false;
    bool stereoDifference = false;
    bool boostEnabled = false;
    bool reverbProtectionEnabled = false;
    float extraPhaseShift = 0.0f;        // fraction of 180 degrees
    float imagePhaseAmplifier = 1.0f;    // linear
    float imageMaximumAngle = 1.0f;      // fraction of 180 degrees
    float imageMaximumSeparation = 1.0f; // fraction
    bool centerBass = false;
    float imageWidthAmplifier = 1.0f; // linear
    float monoOrStereo = 0.0f;        // -1 mono only .. +1 stereo only
    float azimuthLimit = 0.0f;        // azimuth correction limit
    // "Common"
    bool lowLatency = false;
    float extraLoudness = 0.0f; // "Extra loudness" minus 1
    float preAmplifier = 1.0f;  // linear
    float postAmplifier = 1.0f; // linear
    bool bassProtection = false;
    bool bassProtectionTwoSteps = false;
    float deepBassBoost = 0.0f;
    bool deepBassProtection = false;
    float allowExtraLows = 0.0f; // sample units
    // "Quorvane Configuration"
    int quality = 1; // 0, 1, 2, ...: higher is cheaper
    // "Pre Compressor"
    bool preCompressorEnabled = false;
    bool preCompressorDifference = false;
    bool preCompressorDelay = false;
    bool preCompressorPeaks = false;
    // "Multiband Compressor"
    bool multibandEnabled = false;
    bool multibandDifference = false;
    bool multibandHighQuality = false;
    // "Singleband Compressor"
    bool singlebandEnabled = false;
    bool singlebandDifference = false;
    // "Noise Gate"
    bool noiseGateEnabled = false;
    bool noiseGateDifference = false;
    // "Output Filter"
    bool outputFilterEnabled = false;
    float outputLowpassHz = 0.0f; // "Lowpass filter" edge, Hz
    // "FM Transmitter"
    bool fmEnabled = false;
    bool preEmphasis = false; // "Pre-emphasize" with a time of 50 or 75 us
    bool outputPreEmphasized = false;
    int mpxOversamplingMode = 1; // 0 never, 1 follow quality, 2 always
    // "Direct soundcard access"
    bool directSoundcard = false;
    // "Final Limiter"
    bool finalLimiterEnabled = false;
    bool finalLimiterDifference = false;
    bool finalLimiterReduced = false;
    bool preLimiterEnabled = false;
    float preLimiterRelativeVolume = 1.0f; // linear
    float finalLimiterPreAmp = 1.0f;       // linear
    // "Channel Delay": seconds, 0 when the delay is disabled
    float channelDelay = 0.0f;
};

struct StageSwitches {
    bool stereoActive = false;
    bool stereoDifference = false;
    bool imageNeutral = true;
    bool imageStage = false;
    bool imageStage2 = false;
    bool preCompressorStage = false;
    bool preCompressorDifference = false;
    bool peakRemovalStage = false;
    bool preCompressorDelay = false;
    bool multibandStage = false;
    bool multibandDifference = false;
    bool reverbProtectionStage = false;
    bool boosterStage = false;
    bool blockEmphasisStage = false;
    bool singlebandStage = false;
    bool singlebandDifference = false;
    bool channelDelayStage = false;
    bool noiseGateStage = false;
    bool noiseGateDifference = false;
    bool outputFilterStage = false;
    bool steepLowpass = false;
    bool preLowpassStage = false;
    float preAmpGain = 1.0f;
    float postAmpGain = 1.0f;
    bool mpxOversampling = false;
    bool finalLimiterStage = false;
    bool preLimiterStage = false;
    float preLimiterOutGain = 1.0f;
    float preLimiterInGain = 1.0f;
    float finalLimiterPreAmp = 1.0f;
    bool limiterAlternate = false;
    bool limiterReduced = false;
    float extraLoudness = 0.0f;
    float lowClipOffset = 0.0f; // sample units
    bool bassProtectionStage = false;
    bool bassTwoSteps = false;
    bool deepBassBoost = false;
    bool deepBassProtectionStage = false;
};

StageSwitches DeriveStageSwitches(const SwitchSettings& settings);

} // namespace quorvane
