#pragma once

#include <array>

#include "settings/SettingsRecord.h"

// The processing parameters in force that belong to no single processing object: the global
// levels, the stage switches before their derivation, and the transmitter's global values.
// The landing table (pipeline/SettingsLanding.cpp) says which key lands in which field and
// how the value in force differs from the file's where it does; the built-in values are the
// key table's defaults, which a processor applies at construction, so the fields here hold
// placeholders only.

namespace quorvane {

struct Parameters {
    // "Quorvane Configuration"
    float screenRefreshSpeed{};      // level-line pace, added to the level clock per 4096 values
    int quality{};                   // CPU usage level: 0 best, each step cheaper
    float displayExternalDelay{};    // display timing: delay before audio is played
    bool displaySynchronizeWithFm{}; // display timing follows the FM output path

    // "Common"
    float preAmplifier{};          // input gain, linear
    float postAmplifier{};         // output gain, linear
    float extraLoudness{};         // extra-loudness amount, 0 = off (file value minus 1)
    float veryDeepBassClipLevel{}; // relative clip level; a load always leaves 0
    float allowExtraLows{};        // low-band clip offset, sample units
    float allowExtraHighs{};       // high-band clip allowance
    float punch{};                 // extra-loudness drive divisor (file value plus 1.25)
    float maxPunchPeak{};          // drive of the first extra-loudness clipper pair
    bool deepBassProtectionEnabled{};
    bool deepBassProtectionDifference{};
    float deepBassProtectionValue{};
    bool bassProtectionEnabled{};
    bool bassProtectionTwoSteps{};
    float bassProtectionClipLevel{};
    float bassProtectionDeepBassBoost{};
    float bassProtectionRaiseClipLevelAbove{}; // highs level that raises the clip level
    float bassProtectionMaximumClipLevelRaise{};
    bool hardLimitOutput{};
    bool lowLatency{}; // "Process for low latency": small transforms throughout

    // "Noise Gate"
    bool noiseGateEnabled{};
    bool noiseGateDifference{}; // hear the removed noise instead of the gated signal
    float noiseLevel{};         // percent of full scale
    std::array<float, kNoiseGateBands> relativeNoiseGateLevel{}; // factor per band

    // "Singleband Compressor" switches
    bool singlebandEnabled{};
    bool singlebandDifference{};

    // "Pre Compressor" switches
    bool preCompressorEnabled{};
    bool preCompressorDifference{};
    bool preCompressorDelay{}; // keep its latency in the path even when off
    bool removeRemainingLoudPeaks{};

    // "Multiband Compressor" switches
    bool multibandEnabled{};
    bool multibandDifference{};
    bool multibandVeryHighQuality{}; // larger transform

    // "Stereo" switches
    bool stereoEnabled{};
    bool azimuthEnabled{};
    bool imageEnabled{};
    bool stereoBoostEnabled{};
    bool reverbProtectionEnabled{};
    bool stereoDifference{};
    bool stereoDelayEnabled{};

    // "Output Filter" switch
    bool outputFilterEnabled{};

    // "Final Limiter"
    bool finalLimiterEnabled{};
    bool finalLimiterDifference{};
    float finalLimiterPreAmp{}; // linear factor
    bool preLimiterEnabled{};
    float preLimiterRelativeVolume{};
    bool finalLimiterReducedCpu{};
    float truePeakCeilingDb{}; // dBTP of the main output

    // "Loudness"
    bool loudnessTargetEnabled{};
    float loudnessTarget{}; // LUFS

    // "FM Transmitter"
    bool fmEnabled{};
    bool preEmphasis{}; // active: "Pre-emphasize" with a time of 50 or 75 µs
    bool outputIsPreEmphasized{};
    bool stereoEncoderEnabled{};
    bool rdsEncoderEnabled{};
    float pilotSignalVolume{}; // percent of full scale
    float rdsSignalVolume{};   // percent of full scale
    float overdriveVolume{};   // linear factor
    bool calibrationEnabled{};
    int mpxOversamplingMode{}; // 0 never, 1 follow the quality level, 2 always
    bool mpxPowerLimitEnabled{};
    float mpxPowerLimitDbr{}; // ITU-R BS.412 multiplex power limit, dBr
    bool mpxClipperEnabled{};
    float mpxClipperDriveDb{}; // composite clipper drive, dB

    // "Direct soundcard access" and "Low latency output"
    bool directOutputEnabled{};     // the multiplex goes to a sink of its own
    float directVolume{};           // linear factor on the composite
    int hostOutput{};               // "Send to Winamp": what the main output carries
    bool lowLatencyOutputEnabled{}; // the monitor output: its level stages are configured
};

} // namespace quorvane
