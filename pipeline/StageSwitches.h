#pragma once

#include "dsp/StereoImageProcessor.h"
#include "settings/Parameters.h"

// The effective stage switches and gains that the chain runs on. Stages interact (the stereo
// boost moves between objects; low-latency mode and the quality level switch stages off), so
// a switch is seldom its own setting alone. Derived on left-channel refreshes only.

namespace quorvane {

// What the derivation reads besides the parameters in force: the values that live in
// processing objects, and the state of the outputs.
struct SwitchContext {
    const StereoImageProcessor& image; // the first image instance: azimuth limit, image steps
    float outputLowpassHz = 0.0f;      // "Output Filter" low-pass edge in force, Hz
    float channelDelay = 0.0f;         // s in force; 0 when the channel delay is disabled
    bool fmActive = false;             // "FM Transmitter" on
    bool directOutputOn = false;       // "Direct soundcard access" on, with a multiplex sink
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

StageSwitches DeriveStageSwitches(const Parameters& parameters, const SwitchContext& context);

} // namespace quorvane
