#pragma once

#include <array>
#include <string>

// In-memory image of one settings file: one field per key, grouped by section. The built-in
// defaults are not written here but taken from the key table (settings/SettingsKeys.cpp), so that
// a default exists in exactly one place; a default-constructed record holds all of them.
//
// Numbered keys are arrays indexed by the key's position in its numbering: index 0 of a
// "Band %d" array of the multiband compressor is band -1, index 0 of the calibration arrays is
// 20 Hz. Plain data, no invariants beyond those the reader establishes; single-threaded.

namespace quorvane {

inline constexpr int kNoiseGateBands = 7;          // "Relative noise gate level - Band 1..7"
inline constexpr int kPreCompressorBands = 2;      // "Pre Compressor" bands 1 and 2
inline constexpr int kMultibandBands = 10;         // "Multiband Compressor" bands -1 to 8
inline constexpr int kFirstMultibandBand = -1;     // number of the first multiband band key
inline constexpr int kAlternativeFrequencies = 25; // RDS AF list length
inline constexpr int kCalibrationPoints = 19;      // transmitter calibration frequencies
inline constexpr int kRecentFiles = 10;            // "Presets" / "Recent file 1..10"
inline constexpr int kRecentFileLength = 255;      // characters kept of a recent-file name

// A band clip level of this many times the band target (or more) never clips: the level a
// negative "Relative clip position" stands for.
inline constexpr float kNoClipping = 20.0f;
// Channel delays of this many seconds or less count as none, in the file and in the chain.
inline constexpr float kChannelDelayThreshold = 0.001f;

// Frequencies of the transmitter calibration points, Hz: octaves up to 10240 Hz, then steps of
// about 5 kHz over the multiplex band up to 57 kHz.
inline constexpr std::array<int, kCalibrationPoints> kCalibrationFrequencies = {
    20,    40,    80,    160,   320,   640,   1280,  2560,  5120, 10240,
    19000, 23000, 28000, 33000, 38000, 43000, 48000, 53000, 57000};

// "Quorvane Configuration"
struct ConfigurationSettings {
    bool iconifyAtStartup = false;
    int startupMode = 0; // 0 simple, 2 extended
    bool bypass = false;
    float screenRefreshSpeed = 0.0f; // level-line pace per 4096 values
    int quality = 0;                 // CPU usage level, 0 best; higher is cheaper
    bool cleanBufferAtNewTrack = false;
    float noDataTimeBeforeNewTrack = 0.0f; // s
    float displayExternalDelay = 0.0f;     // display delay before audio is played
    bool displaySynchronizeWithFm = false;
    bool displayNoWaveForms = false;
    bool displayGhosting = false;
    bool operator==(const ConfigurationSettings&) const = default;
};

// "Common"
struct CommonSettings {
    float preAmplifier = 0.0f;  // linear factor
    float postAmplifier = 0.0f; // linear factor
    float extraLoudness = 0.0f; // 1.0 = none; the amount in force is this minus 1
    float veryDeepBassRelativeClipLevel = 0.0f;
    float allowExtraLows = 0.0f;
    float allowExtraHighs = 0.0f;
    float punchy = 0.0f; // the punch in force is this plus 1.25
    float maxPunchPeak = 0.0f;
    bool deepBassProtectionEnabled = false;
    bool deepBassProtectionDifference = false;
    float deepBassProtectionValue = 0.0f;
    bool bassProtectionEnabled = false;
    bool bassProtectionTwoSteps = false;
    float bassProtectionClipLevel = 0.0f;
    float bassProtectionDeepBassBoost = 0.0f;
    float bassProtectionRaiseClipLevelAbove = 0.0f;
    float bassProtectionMaximumClipLevelRaise = 0.0f;
    bool hardLimitOutput = false;
    bool processForLowLatency = false;
    int mode = 0; // 1 basic, 2 advanced
    bool operator==(const CommonSettings&) const = default;
};

// "Noise Gate"
struct NoiseGateSettings {
    bool enabled = false;
    bool difference = false;
    float noiseLevel = 0.0f;                            // percent of full scale
    std::array<float, kNoiseGateBands> relativeLevel{}; // factor on the noise level per band
    bool operator==(const NoiseGateSettings&) const = default;
};

// "Singleband Compressor"
struct SinglebandCompressorSettings {
    bool enabled = false;
    bool difference = false;
    float maximumVolume = 0.0f;   // linear gain ceiling
    float attackSpeed = 0.0f;     // recovery coefficient per value
    float decaySpeed = 0.0f;      // reduction coefficient per value
    float aboveTopLimiter = 0.0f; // fraction of full scale
    bool operator==(const SinglebandCompressorSettings&) const = default;
};

// "Pre Compressor": bands 1 and 2 of the two-band split.
struct PreCompressorSettings {
    bool enabled = false;
    bool difference = false;
    bool delayEnabled = false;
    bool removeRemainingLoudPeaks = false;
    std::array<float, kPreCompressorBands> maximumVolume{}; // band target level
    std::array<float, kPreCompressorBands> attackSpeed{};   // gain recovery rate per value
    std::array<float, kPreCompressorBands> decaySpeed{};    // gain reduction rate per value
    bool operator==(const PreCompressorSettings&) const = default;
};

// "Multiband Compressor": bands -1 to 8 at indices 0 to 9.
struct MultibandCompressorSettings {
    bool enabled = false;
    bool difference = false;
    bool delayEnabled = false;
    bool veryHighQuality = false;
    std::array<float, kMultibandBands> maximumVolume{};
    bool attackSpeedsLinked = false;
    std::array<float, kMultibandBands> attackSpeed{};
    bool decaySpeedsLinked = false;
    std::array<float, kMultibandBands> decaySpeed{};
    float aboveTopLimiter = 0.0f;
    bool clippingEnabled = false;
    bool postprocessingEnabled = false;
    bool equalizerEnabled = false;
    // The negation of "Equalize before multiband-compression".
    bool equalizeAfterCompression = false;
    // Band clip level relative to the band target; kNoClipping or more is no clipping.
    std::array<float, kMultibandBands> relativeClipPosition{};
    std::array<float, kMultibandBands> equalizerPosition{}; // linear band gain
    float finalLimiterValue = 0.0f;                         // below 0.991 the band-sum limiter acts
    float finalLimiterDecaySpeed = 0.0f;
    float finalLimiterClipping = 0.0f;
    bool operator==(const MultibandCompressorSettings&) const = default;
};

// "Stereo"
struct StereoSettings {
    bool enabled = false;
    bool azimuthEnabled = false;
    bool imageEnabled = false;
    bool boostEnabled = false;
    bool reverbProtectionEnabled = false;
    bool difference = false;
    bool delayEnabled = false;
    bool centerBass = false;
    float azimuthLimit = 0.0f;
    float azimuthChangeSpeed = 0.0f;
    float imagePhaseAmplifier = 0.0f;
    float imagePhaseMaximumAngle = 0.0f;              // fraction of 180 degrees
    float imagePhaseMaximumSeparationStrength = 0.0f; // fraction (file: percent)
    float monoOrStereoOnly = 0.0f;                    // -1 mono only .. +1 stereo only
    float imageWidthAmplifier = 0.0f;
    float extraPhaseShift = 0.0f; // half turns
    float boostStrength = 0.0f;
    float boostMaximumAmplification = 0.0f;
    float boostMultiplier = 0.0f;
    bool boostNeverReduce = false;
    bool operator==(const StereoSettings&) const = default;
};

// "Channel Delay"
struct ChannelDelaySettings {
    bool enabled = false;
    // s; negative delays the right channel; kChannelDelayThreshold or less is none
    float leftDelay = 0.0f;
    bool operator==(const ChannelDelaySettings&) const = default;
};

// "Output Filter"
struct OutputFilterSettings {
    bool enabled = false;
    float lowpassHz = 0.0f;  // upper band edge, Hz
    float highpassHz = 0.0f; // lower band edge, Hz
    bool operator==(const OutputFilterSettings&) const = default;
};

// "Final Limiter"
struct FinalLimiterSettings {
    bool enabled = false;
    bool difference = false;
    float preAmp = 0.0f; // linear factor
    bool preLimiterEnabled = false;
    float preLimiterRelativeVolume = 0.0f;
    bool reducedCpuProcessing = false;
    float truePeakCeiling = 0.0f; // dBTP of the main output
    bool operator==(const FinalLimiterSettings&) const = default;
};

// "Loudness": the slow control of the gain ahead of the final limiter.
struct LoudnessSettings {
    bool targetEnabled = false;
    float target = 0.0f; // LUFS
    bool operator==(const LoudnessSettings&) const = default;
};

// "FM Transmitter", with the RDS data and the calibration points.
struct FmTransmitterSettings {
    bool enabled = false;
    bool preEmphasize = false;
    int preEmphasisTime = 0; // µs; 50 or 75 select an emphasis, other values switch it off
    bool outputIsPreEmphasized = false;
    bool stereoEncoderEnabled = false;
    bool rdsEncoderEnabled = false;
    float pilotSignalVolume = 0.0f; // percent of full scale
    float rdsSignalVolume = 0.0f;   // percent of full scale
    float overdriveVolume = 0.0f;
    std::string rdsPsText;    // PS script source; empty = none
    std::string rdsRadioText; // RadioText script source; empty = none
    int rdsPty = 0;           // programme type
    int rdsPi = 0;            // programme identification
    std::array<int, kAlternativeFrequencies> rdsAlternativeFrequency{}; // AF codes, 0 = none
    bool rdsTp = false;
    bool rdsTa = false;
    bool rdsMusic = false;
    bool rdsArtificialHead = false;
    bool rdsCompressed = false;
    bool rdsDynamicPty = false;
    bool rdsRadioTextEnabled = false;
    bool rdsClockTimeEnabled = false;
    bool calibrationEnabled = false;
    int mpxOversamplingMode = 0; // 0 never, 1 follow quality, 2 always
    std::array<float, kCalibrationPoints> calibrationVolume{};     // linear gain
    std::array<float, kCalibrationPoints> calibrationPhaseShift{}; // half turns
    // Keeping the multiplex within ITU-R BS.412 and its peak within full scale
    bool mpxPowerLimitEnabled = false;
    float mpxPowerLimit = 0.0f; // dBr, 0 dBr = a sine of +-19 kHz deviation
    bool mpxClipperEnabled = false;
    float mpxClipperDrive = 0.0f; // dB into the composite clipper
    bool operator==(const FmTransmitterSettings&) const = default;
};

// A sound-card output ("Direct soundcard access", "Low latency output", "Soundcard - Normal
// output"). Device numbers: -2 none chosen, -1 system default, 0.. the devices present.
struct SoundOutputSettings {
    bool enabled = false;
    int device = 0;
    float volume = 0.0f;
    float bufferSize = 0.0f;
    int sendToHost = 0; // "Send to Winamp": 0 silence, 1 nothing, 2 unprocessed input, 3 normal
    std::array<int, 2> asioOverrideChannel{};
    bool operator==(const SoundOutputSettings&) const = default;
};

// "ASIO"
struct AsioSettings {
    bool enabled = false;
    int driver = 0; // -1 none, 0.. the installed drivers
    bool operator==(const AsioSettings&) const = default;
};

// "Soundcard - Input"
struct SoundInputSettings {
    int device = 0;     // -1 system default, 0.. the devices present
    int sampleRate = 0; // Hz
    float bufferSize = 0.0f;
    std::array<int, 2> asioOverrideChannel{};
    bool operator==(const SoundInputSettings&) const = default;
};

// "Quorvane Dynamic Settings"
struct DynamicSettings {
    std::string pollFileName; // settings file to poll; empty = none
    bool pollEnabled = false;
    bool operator==(const DynamicSettings&) const = default;
};

// "Presets"
struct PresetSettings {
    std::array<std::string, kRecentFiles> recentFiles; // at most kRecentFileLength characters each
    bool operator==(const PresetSettings&) const = default;
};

struct SettingsRecord {
    // Every field takes its built-in default from the key table.
    SettingsRecord();

    ConfigurationSettings configuration;
    CommonSettings common;
    NoiseGateSettings noiseGate;
    SinglebandCompressorSettings singlebandCompressor;
    PreCompressorSettings preCompressor;
    MultibandCompressorSettings multibandCompressor;
    StereoSettings stereo;
    ChannelDelaySettings channelDelay;
    OutputFilterSettings outputFilter;
    FinalLimiterSettings finalLimiter;
    LoudnessSettings loudness;
    FmTransmitterSettings fmTransmitter;
    SoundOutputSettings directSoundcard;
    SoundOutputSettings lowLatencyOutput;
    AsioSettings asio;
    SoundOutputSettings normalOutput;
    SoundInputSettings soundInput;
    DynamicSettings dynamic;
    PresetSettings presets;

    bool operator==(const SettingsRecord&) const = default;
};

} // namespace quorvane
