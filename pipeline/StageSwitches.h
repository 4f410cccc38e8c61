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
    // Stereo stages (block stage)
    bool stereoActive = false;          // "Stereo" on with its azimuth correction or its image
    bool stereoDifference = false;      // output what the stereo stages change
    bool imageNeutral = true;           // the image settings leave the signal as it is
    bool imageStage = false;            // the first image instance runs
    bool imageStage2 = false;           // the image runs again, after the stereo boost
    bool reverbProtectionStage = false; // the restorers take back what the boost raised
    bool boosterStage = false;      // the stereo boost in its own object (else in the multiband's)
    bool channelDelayStage = false; // one channel delayed against the other
    // Dynamics in the block stage
    bool noiseGateStage = false;          // "Noise Gate" runs
    bool noiseGateDifference = false;     // output what the gate removes
    bool preCompressorStage = false;      // "Pre Compressor" runs
    bool preCompressorDifference = false; // output what the pre compressor removes
    bool peakRemovalStage = false;        // the look-ahead limiter after the pre compressor
    bool preCompressorDelay = false;  // a switched-off pre compressor still delays the programme
    bool multibandStage = false;      // "Multiband Compressor" runs
    bool multibandDifference = false; // output what the multiband compressor removes
    // Filters and gains
    bool blockEmphasisStage = false; // pre-emphasis in the block stage (no multiband compressor)
    bool outputFilterStage = false;  // "Output Filter" runs per value at the end
    bool steepLowpass = false;       // the output filter's edge needs a steep low-pass ahead of it
    bool preLowpassStage = false;    // that low-pass runs in the block stage itself
    float preAmpGain = 1.0f;         // "Common" / "Pre amplifier", linear
    float postAmpGain = 1.0f;        // "Common" / "Post amplifier", linear
    bool mpxOversampling = false;    // the transmitter's limiters run oversampled
    // Per-value level stages
    bool singlebandStage = false;      // "Singleband Compressor" runs
    bool singlebandDifference = false; // output what the singleband compressor removes
    bool finalLimiterStage = false; // the final limiter runs (not the extra loudness in its place)
    bool preLimiterStage = false;   // its look-ahead pre-limiter runs
    float preLimiterOutGain = 1.0f; // linear, after the pre-limiter
    float preLimiterInGain = 1.0f;  // linear, ahead of it
    // The gain ahead of the final limiter: its "Pre-amp", and where the limiter takes over the
    // extra loudness's raise (quality 2 and up, low-latency mode), times 1 + that amount.
    float limiterInputGain = 1.0f;
    bool limiterAlternate = false; // the final limiter in place of the extra loudness
    bool limiterReduced = false;   // the final limiter's reduced-CPU variant
    float extraLoudness = 0.0f;    // amount in force; 0: the extra-loudness clipper is off
    float lowClipOffset = 0.0f; // raise of the extra loudness's low-band clip levels, sample units
    bool bassProtectionStage = false;     // bass protection runs (with extra loudness only)
    bool bassTwoSteps = false;            // bass protection in two clip steps
    bool deepBassBoost = false;           // the deep-bass boost in force
    bool deepBassProtectionStage = false; // "Extra loudness - Deep bass protection"
};

StageSwitches DeriveStageSwitches(const Parameters& parameters, const SwitchContext& context);

} // namespace quorvane
