#pragma once

#include <array>
#include <numbers>

#include "settings/SettingsRecord.h"

// The processing parameters in force that belong to no single processing object: the global
// levels, the stage switches before their derivation, and the transmitter's global values.
// Built-in defaults here; a settings file overwrites them through the apply step. The values
// are those after the apply step's conversions, which differ from the file's form where noted.

namespace quorvane {

struct Parameters {
    // "Quorvane Configuration"
    float screenRefreshSpeed = 1.0f;   // level-line pace, added to the level clock per 4096 values
    int quality = 1;                   // CPU usage level: 0 best, each step cheaper
    float displayExternalDelay = 0.0f; // display timing: delay before audio is played
    bool displaySynchronizeWithFm = true; // display timing follows the FM output path

    // "Common"
    float preAmplifier = 4.0f;          // input gain, linear
    float postAmplifier = 1.0f;         // output gain, linear
    float extraLoudness = 0.0f;         // extra-loudness amount, 0 = off (file value minus 1)
    float veryDeepBassClipLevel = 0.0f; // relative clip level; a load always leaves 0
    float allowExtraLows = 0.0f;        // low-band clip offset, sample units
    float allowExtraHighs = 0.0f;       // high-band clip allowance
    float punch = 1.475f;               // extra-loudness drive divisor (file value plus 1.25)
    float maxPunchPeak = 0.75f;         // drive of the first extra-loudness clipper pair
    bool deepBassProtectionEnabled = true;
    bool deepBassProtectionDifference = false;
    float deepBassProtectionValue = static_cast<float>(2.0 / std::numbers::pi);
    bool bassProtectionEnabled = true;
    bool bassProtectionTwoSteps = false;
    float bassProtectionClipLevel = 140.0f;
    float bassProtectionDeepBassBoost = 0.0f;
    float bassProtectionRaiseClipLevelAbove = 150.0f; // highs level that raises the clip level
    float bassProtectionMaximumClipLevelRaise = 35.0f;
    bool hardLimitOutput = false;
    bool lowLatency = false; // "Process for low latency": small transforms throughout

    // "Noise Gate"
    bool noiseGateEnabled = false;
    bool noiseGateDifference = false; // hear the removed noise instead of the gated signal
    float noiseLevel = 1.0f;          // percent of full scale
    std::array<float, kNoiseGateBands> relativeNoiseGateLevel = {
        1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}; // factor per band

    // "Singleband Compressor" switches
    bool singlebandEnabled = false;
    bool singlebandDifference = false;

    // "Pre Compressor" switches
    bool preCompressorEnabled = true;
    bool preCompressorDifference = false;
    bool preCompressorDelay = false; // keep its latency in the path even when off
    bool removeRemainingLoudPeaks = true;

    // "Multiband Compressor" switches
    bool multibandEnabled = true;
    bool multibandDifference = false;
    bool multibandVeryHighQuality = false; // larger transform

    // "Stereo" switches
    bool stereoEnabled = true;
    bool azimuthEnabled = true;
    bool imageEnabled = false;
    bool stereoBoostEnabled = false;
    bool reverbProtectionEnabled = false;
    bool stereoDifference = false;
    bool stereoDelayEnabled = false;

    // "Output Filter" switch
    bool outputFilterEnabled = false;

    // "Final Limiter"
    bool finalLimiterEnabled = true;
    bool finalLimiterDifference = false;
    float finalLimiterPreAmp = 1.0f; // linear factor
    bool preLimiterEnabled = true;
    float preLimiterRelativeVolume = 1.75f;
    bool finalLimiterReducedCpu = false;

    // "FM Transmitter"
    bool fmEnabled = false;
    bool preEmphasis = false; // active: "Pre-emphasize" with a time of 50 or 75 µs
    bool outputIsPreEmphasized = false;
    bool stereoEncoderEnabled = false;
    bool rdsEncoderEnabled = false;
    float pilotSignalVolume = 9.0f; // percent of the composite
    float rdsSignalVolume = 4.5f;   // percent of the composite
    float overdriveVolume = 1.0f;   // linear factor
    bool calibrationEnabled = false;
    int mpxOversamplingMode = 1; // 0 never, 1 follow the quality level, 2 always
};

} // namespace quorvane
