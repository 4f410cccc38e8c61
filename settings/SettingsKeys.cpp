/*
 * Ties the keys of a settings file to the fields of SettingsRecord in one compile-time table,
 * which holds for each key its section, kind, field, default, range and special rule. Small
 * builder functions make the entries, and wrappers such as Numbered and Listed stretch one entry
 * over an array field. A static_assert runs the consistency checks over the whole table, so an
 * entry that does not fit its field stops the build. At run time SettingsKeys hands the table out
 * in its fixed order, KeyName and WrittenName spell the key for one index, and HeldInRange limits
 * a number in file units. The SettingsRecord constructor walks the same table to put in the
 * defaults, so a new record starts from them before anything is read.
 */
#include "settings/SettingsKeys.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane {

namespace {

// ---- Building blocks of the table ----

constexpr SettingKey MakeKey(std::string_view section, std::string_view key, SettingKind kind,
                             AnyFieldRef field, float byDefault, KeyRule rule) {
    // Members not set here keep the initial values SettingKey gives them until a builder or
    // wrapper replaces them. The wrappers take an entry by value and return the changed copy,
    // which is why they can be nested, as in Numbered(Number(...), 1, kNoiseGateBands).
    SettingKey entry;
    entry.section = section;
    entry.key = key;
    entry.kind = kind;
    entry.field = field;
    entry.byDefault = byDefault;
    entry.rule = rule;
    return entry;
}

// Defaults of every kind travel in the one float byDefault, so a flag goes in as 1 or 0.
// ResetToBuiltInDefaults turns it back into a bool by comparing with 0.
constexpr SettingKey Flag(std::string_view section, std::string_view key, FieldRef<bool> field,
                          bool byDefault, KeyRule rule = KeyRule::None) {
    return MakeKey(section, key, SettingKind::Bool, field, byDefault ? 1.0f : 0.0f, rule);
}

// The default is in record units, since ResetToBuiltInDefaults stores it as it stands, while the
// range is in file units. For keys whose rule converts between the two, such as KeyRule::Percent,
// the numbers given here are therefore not directly comparable; FileValueOf brings the default
// over before the table check compares them.
constexpr SettingKey Number(std::string_view section, std::string_view key, FieldRef<float> field,
                            float byDefault, ValueRange range, KeyRule rule = KeyRule::None) {
    SettingKey entry = MakeKey(section, key, SettingKind::Float, field, byDefault, rule);
    // The flag and the range belong together: HeldInRange looks at the range only when bounded is
    // set, and EntryIsConsistent demands the flag for Float and Int and refuses it for the other
    // kinds.
    entry.bounded = true;
    entry.range = range;
    return entry;
}

// The default and the range pass through float, which is exact for whole numbers up to 16777216.
// The largest values here, 65535 as a default and 384000 as a range end, are well below that.
// There is no rule parameter; an integer key that needs a rule gets it through WithRule, as "RDS
// PI" does.
constexpr SettingKey Integer(std::string_view section, std::string_view key, FieldRef<int> field,
                             int byDefault, ValueRange range) {
    SettingKey entry = MakeKey(section, key, SettingKind::Int, field, static_cast<float>(byDefault),
                               KeyRule::None);
    entry.bounded = true;
    entry.range = range;
    return entry;
}

// The field holds the number paired with a word, not the word itself. The entry stays unbounded,
// so the table check does not compare byDefault with anything; pick it from the numbers in the
// word list, as 2 for "Mode" is the number of "Advanced".
constexpr SettingKey Choice(std::string_view section, std::string_view key, FieldRef<int> field,
                            int byDefault, std::span<const SettingWord> words,
                            KeyRule rule = KeyRule::None) {
    SettingKey entry =
        MakeKey(section, key, SettingKind::Word, field, static_cast<float>(byDefault), rule);
    entry.words = words;
    return entry;
}

// The 0.0f only fills the place of a default. ResetToBuiltInDefaults clears string fields without
// looking at it, so a text key starts out empty.
constexpr SettingKey Text(std::string_view section, std::string_view key,
                          FieldRef<std::string> field, KeyRule rule = KeyRule::None) {
    return MakeKey(section, key, SettingKind::Text, field, 0.0f, rule);
}

// The file holds a device name but the field holds its number, so the entry carries in its rule
// the kind of device meant: output, input or ASIO driver. The numbers have no range, which lets
// the negative defaults -1 and -2 stand as they are.
constexpr SettingKey Device(std::string_view section, std::string_view key, FieldRef<int> field,
                            int byDefault, KeyRule list) {
    return MakeKey(section, key, SettingKind::DeviceName, field, static_cast<float>(byDefault),
                   list);
}

// The field holds the code that AlternativeFrequencyCode describes, not a frequency, so 87.6 in
// the file is 1 in the record. The default 0 is the code for the frequency 0. No range is
// attached, because the codes cover three separate bands instead of one interval of frequencies.
constexpr SettingKey Frequency(std::string_view section, std::string_view key,
                               FieldRef<int> field) {
    return MakeKey(section, key, SettingKind::AlternativeFrequency, field, 0.0f, KeyRule::None);
}

// A numbered key over firstNumber .. firstNumber + count - 1.
constexpr SettingKey Numbered(SettingKey entry, int firstNumber, int count,
                              std::span<const float> defaults = {}) {
    // The number in the key and the index into the field are different things: with firstNumber
    // -1, as for the multiband keys, "Band -1" is index 0 and "Band 8" is index 9. When a defaults
    // list is given, it takes the place of byDefault. "Maximum volume - Band %d" passes 0.0 there,
    // which is below its range of 1 to 100000, and still passes the table check because the listed
    // targets are used. The span only refers to the list, so the list has to be a namespace-scope
    // constant like those below.
    entry.firstNumber = firstNumber;
    entry.count = count;
    entry.defaultPerNumber = defaults;
    return entry;
}

// A numbered key over an explicit list of numbers.
constexpr SettingKey Listed(SettingKey entry, std::span<const int> numbers) {
    // The count comes from the list, so it cannot drift from the numbers; EntryIsConsistent then
    // compares it with the size of the field. Adding a frequency to kCalibrationFrequencies
    // without enlarging both calibration arrays therefore stops the build.
    entry.numbers = numbers;
    entry.count = static_cast<int>(numbers.size());
    return entry;
}

// Only "Mono or stereo only" uses this, with 3. EntryIsConsistent refuses a count below 1.
constexpr SettingKey ReadTimes(SettingKey entry, int reads) {
    entry.reads = reads;
    return entry;
}

// The spelling replaces the whole name in WrittenName and is not searched for "%d". On a numbered
// key, every index would be written under the same name, so it suits single keys only.
constexpr SettingKey WrittenAs(SettingKey entry, std::string_view spelling) {
    entry.writtenAs = spelling;
    return entry;
}

// This replaces the rule the entry already had; an entry has room for one rule, and two cannot be
// combined.
constexpr SettingKey WithRule(SettingKey entry, KeyRule rule) {
    entry.rule = rule;
    return entry;
}

// ---- Ranges: what each stage can use (file units) ----

// Linear gains where 0 is silence on purpose; 40 dB of gain is far beyond any programme's need.
constexpr ValueRange kAmplifierRange{0.0f, 100.0f};
// Linear factors of shape and mix (equalizer, image, boost, calibration, overdrive).
constexpr ValueRange kFactorRange{0.0f, 10.0f};
// Per-value coefficients of the level rules: a share of the way per step, so at most 1; beyond
// it the gain overshoots and diverges.
constexpr ValueRange kCoefficientRange{0.0f, 1.0f};
// "Decay speed" of the singleband compressor: a coefficient below 1, a speed of 1 to 100 above.
constexpr ValueRange kSpeedScaleRange{0.0f, 100.0f};
// Band target levels on the 16-bit scale; below 1 a band would be turned down for good.
constexpr ValueRange kBandTargetRange{1.0f, 100000.0f};
// Band clip level relative to the target; kNoClipping and more never clips, 0 would silence it.
constexpr ValueRange kClipRatioRange{0.1f, 1000.0f};
// The band-sum limit as a share of the summed targets: at 0 nothing would pass.
constexpr ValueRange kSumLimitRange{0.1f, 1.0f};
// Stored with the multiband settings; no processing reads it.
constexpr ValueRange kStoredClippingRange{0.0f, 20.0f};
// Share of the target (or of full scale) added to the detected level.
constexpr ValueRange kAboveTopRange{0.0f, 10.0f};
// Singleband gain ceiling: at 0 the stage would turn everything off.
constexpr ValueRange kSinglebandCeilingRange{0.1f, 100.0f};
// Noise gate level in percent of full scale, and the factor per band on it.
constexpr ValueRange kNoiseLevelRange{0.0f, 10.0f};
// Final-limiter pre-amp and pre-limiter relative volume divide each other: never 0.
constexpr ValueRange kLimiterGainRange{0.01f, 100.0f};
// "Extra loudness": the amount in force is this minus 1; the bass clip level divides by it.
constexpr ValueRange kExtraLoudnessRange{0.01f, 10.0f};
// The main output's true-peak ceiling, dBTP, and the loudness target, LUFS.
constexpr ValueRange kTruePeakCeilingRange{-6.0f, 0.0f};
constexpr ValueRange kLoudnessTargetRange{-31.0f, -5.0f};
// The punch in force is this plus 1.25 and divides the drive.
constexpr ValueRange kPunchRange{-1.0f, 10.0f};
constexpr ValueRange kPunchPeakRange{0.0f, 4.0f};
// Clip-level offsets in sample units.
constexpr ValueRange kExtraLowsRange{0.0f, 10000.0f};
constexpr ValueRange kExtraHighsRange{0.0f, 30000.0f};
// Deep-bass soft-clip level relative to the bass clip level.
constexpr ValueRange kDeepBassLevelRange{0.0f, 2.0f};
// Bass clip levels and their raise, percent of full scale; a clip level is never negative.
constexpr ValueRange kClipPercentRange{0.0f, 1000.0f};
// Two keys share this range in different ways. The deep bass boost has no rule, while the
// separation strength has KeyRule::Percent and a record default of 0.3, so for the latter 0 to 100
// describes the file value and not the field.
constexpr ValueRange kPercentRange{0.0f, 100.0f};
// Azimuth limit and speed: each unit widens the slope search by about 1.2 candidates.
constexpr ValueRange kAzimuthRange{0.0f, 100.0f};
// These are file units. The only key with this range has KeyRule::Degrees, so its field default of
// 1.0 goes through FileValueOf before it is compared with 180.
constexpr ValueRange kAngleRange{0.0f, 180.0f};  // degrees
constexpr ValueRange kBalanceRange{-1.0f, 1.0f}; // mono only .. stereo only
constexpr ValueRange kHalfTurnRange{-1.0f, 1.0f};
// Used as at least 0.001 by the boost.
constexpr ValueRange kBoostStrengthRange{0.001f, 100.0f};
// Negative: no limit on the boost's difference/sum ratio.
constexpr ValueRange kBoostAmplificationRange{-1.0f, 100.0f};
// The channel delay ring holds 0.4 s.
constexpr ValueRange kChannelDelayRange{-0.4f, 0.4f};
// Output band edges: the low-pass above the high-pass, so the band is never empty.
constexpr ValueRange kLowpassRange{2000.0f, 24000.0f};
constexpr ValueRange kHighpassRange{0.0f, 1000.0f};
// Pilot and RDS injection, percent of full scale.
constexpr ValueRange kInjectionRange{0.0f, 20.0f};
constexpr ValueRange kEmphasisTimeRange{0.0f, 1000.0f};             // microseconds
constexpr ValueRange kProgrammeTypeRange{0.0f, 31.0f};              // RDS PTY, 5 bits
constexpr ValueRange kProgrammeIdentificationRange{0.0f, 65535.0f}; // RDS PI, 16 bits
// "CPU usage - Quality": 0 best; from 3 on nothing gets cheaper.
constexpr ValueRange kQualityRange{0.0f, 3.0f};
constexpr ValueRange kRefreshSpeedRange{0.0f, 100.0f}; // level-line pace per 4096 values
constexpr ValueRange kHostSecondsRange{0.0f, 60.0f};   // plug-in edition timings, s
// Taken only above 0.049 s (shorter times are ignored, not held).
constexpr ValueRange kNoDataSecondsRange{0.05f, 60.0f};
// Shared by the three outputs and the input. The lower end has to stay at 0, because that is the
// input's default and the table check would reject a range that excludes it.
constexpr ValueRange kBufferSecondsRange{0.0f, 10.0f}; // sound-card buffers, s
constexpr ValueRange kAsioChannelRange{0.0f, 255.0f};
constexpr ValueRange kInputRateRange{8000.0f, 384000.0f}; // Hz
constexpr ValueRange kMpxPowerLimitRange{-6.0f, 3.0f};    // dBr, ITU-R BS.412
constexpr ValueRange kMpxClipperDriveRange{0.0f, 12.0f};  // dB

// ---- Words ----

constexpr SettingWord kStartupModeWords[] = {{"Simple mode", 0}, {"Extended mode", 2}};
// The number beside a word is what the record stores, not the position in the list. This list
// starts at 1, and the start-up list goes from 0 straight to 2, so inserting or sorting words does
// no harm, but renumbering them changes the meaning of stored values.
constexpr SettingWord kModeWords[] = {{"Basic", 1}, {"Advanced", 2}};
constexpr SettingWord kSendToHostWords[] = {
    {"Silence", 0}, {"Nothing", 1}, {"Unprocessed input", 2}, {"Normal", 3}};
// The default of the only key that uses this list is 1, so a new record follows the main quality
// setting.
constexpr SettingWord kOversamplingWords[] = {
    {"Never", 0}, {"Follow main Quality setting", 1}, {"Always", 2}};

// ---- Per-band defaults of the band-wise dynamics ----

// Two-band pre compressor: targets share 49152 in the ratio 9 : 3.66666.
constexpr float kPreCompressorScale = 3880.0f; // trunc(49152 / (9.0 + 3.66666))
// The scale is cut to a whole number (49152 / 12.66666 is about 3880.4), so the two targets, 34920
// and about 14226.6, add up to about 49146.6, slightly under 49152 and never over it.
constexpr float kPreCompressorTargets[kPreCompressorBands] = {kPreCompressorScale * 9.0f,
                                                              kPreCompressorScale * 3.66666f};

// Ten-band multiband compressor (bands -1 to 8): target spread over the octave bands, scaled so
// that the eight lower bands share 49152.
constexpr float kMultibandScale = 978.0f; // trunc(49152 / 50.25)
// The first eight factors add up to 50.25, and 978 * 50.25 is 49144.5, just under 49152. The last
// two, for bands 7 and 8, come on top with 3716.4 and 1564.8. Index 0 is band -1 (5379) and index
// 3 is band 2, the highest at 6943.8. When a factor among the first eight changes, the scale has
// to be worked out again to keep their sum.
constexpr float kMultibandTargets[kMultibandBands] = {
    kMultibandScale * 5.5f, kMultibandScale * 6.4f,  kMultibandScale * 6.9f, kMultibandScale * 7.1f,
    kMultibandScale * 7.0f, kMultibandScale * 6.45f, kMultibandScale * 5.8f, kMultibandScale * 5.1f,
    kMultibandScale * 3.8f, kMultibandScale * 1.6f};
// In index order from band -1: bands -1 and 0 get 3.0, band 1 gets 2.5 and the rest 2.0, so the
// lowest bands may rise further above their targets before they are clipped.
constexpr float kMultibandClipPositions[kMultibandBands] = {3.0f, 3.0f, 2.5f, 2.0f, 2.0f,
                                                            2.0f, 2.0f, 2.0f, 2.0f, 2.0f};

// ASIO channel pairs of the sound-card paths.
constexpr float kDirectAsioChannels[2] = {4.0f, 5.0f};
// Together with the pairs 4/5 for direct access and 0/1 for the normal output, this gives each
// output path channels of its own by default. The values are floats because per-number defaults
// are kept as a span of float; they become int again when stored in the record.
constexpr float kLowLatencyAsioChannels[2] = {2.0f, 3.0f};
// Used for both the normal output and the input, whose channel numbers are kept in separate
// fields.
constexpr float kFirstAsioChannels[2] = {0.0f, 1.0f};

// ---- Section names ----

constexpr std::string_view kConfiguration = "Quorvane Configuration";
// Key names such as "Enabled", "Difference" and "Device ID" occur in several sections, so a key is
// identified only together with its section. Using these constants in the table keeps all entries
// of a section under exactly the same spelling, which the grouping by section depends on.
constexpr std::string_view kCommon = "Common";
constexpr std::string_view kNoiseGate = "Noise Gate";
constexpr std::string_view kSingleband = "Singleband Compressor";
constexpr std::string_view kPreCompressor = "Pre Compressor";
constexpr std::string_view kMultiband = "Multiband Compressor";
constexpr std::string_view kStereo = "Stereo";
constexpr std::string_view kChannelDelay = "Channel Delay";
constexpr std::string_view kOutputFilter = "Output Filter";
constexpr std::string_view kFinalLimiter = "Final Limiter";
constexpr std::string_view kLoudness = "Loudness";
constexpr std::string_view kFm = "FM Transmitter";
constexpr std::string_view kDirect = "Direct soundcard access";
constexpr std::string_view kLowLatency = "Low latency output";
constexpr std::string_view kAsio = "ASIO";
constexpr std::string_view kNormalOutput = "Soundcard - Normal output";
constexpr std::string_view kInput = "Soundcard - Input";
constexpr std::string_view kDynamic = "Quorvane Dynamic Settings";
constexpr std::string_view kPresets = "Presets";

using CS = ConfigurationSettings;
using CO = CommonSettings;
using NG = NoiseGateSettings;
using SB = SinglebandCompressorSettings;
using PC = PreCompressorSettings;
using MB = MultibandCompressorSettings;
using ST = StereoSettings;
using CD = ChannelDelaySettings;
using OF = OutputFilterSettings;
using FL = FinalLimiterSettings;
using LO = LoudnessSettings;
using FM = FmTransmitterSettings;
using SO = SoundOutputSettings;
using AS = AsioSettings;
using SI = SoundInputSettings;
using DY = DynamicSettings;
using PR = PresetSettings;

// Divided in double and rounded once to float, giving about 0.6366. It is the default of "Extra
// loudness - Deep bass protection - Value" and lies inside that key's range of 0 to 2.
constexpr float kTwoOverPi = static_cast<float>(2.0 / std::numbers::pi);

// The table. Order matters: it is the reader's visiting order (later keys may override what a
// rule of an earlier key set) and the writer's order within each section.
constexpr SettingKey kKeys[] = {
    // "Quorvane Configuration"
    Flag(kConfiguration, "Iconify at startup", ConfigurationField<&CS::iconifyAtStartup>, false),
    Choice(kConfiguration, "Startup mode", ConfigurationField<&CS::startupMode>, 0,
           kStartupModeWords, KeyRule::StartupMode),
    Flag(kConfiguration, "Bypass Quorvane", ConfigurationField<&CS::bypass>, false),
    Number(kConfiguration, "CPU usage - Screen refresh speed",
           ConfigurationField<&CS::screenRefreshSpeed>, 1.0f, kRefreshSpeedRange),
    Integer(kConfiguration, "CPU usage - Quality", ConfigurationField<&CS::quality>, 1,
            kQualityRange),
    Flag(kConfiguration, "Winamp bugfix - Clean buffer at start of new track",
         ConfigurationField<&CS::cleanBufferAtNewTrack>, false),
    Number(kConfiguration, "Winamp bugfix - Time no data received before start of new track",
           ConfigurationField<&CS::noDataTimeBeforeNewTrack>, 1.0f, kNoDataSecondsRange,
           KeyRule::MinimumTime),
    Number(kConfiguration, "Display synchronization - External delay before audio is played",
           ConfigurationField<&CS::displayExternalDelay>, 0.0f, kHostSecondsRange),
    Flag(kConfiguration, "Display synchronization - Synchronize with FM output",
         ConfigurationField<&CS::displaySynchronizeWithFm>, true),
    Flag(kConfiguration, "Display - Do not display wave forms",
         ConfigurationField<&CS::displayNoWaveForms>, false),
    Flag(kConfiguration, "Display - Ghosting", ConfigurationField<&CS::displayGhosting>, true),

    // "Common"
    Number(kCommon, "Pre amplifier", CommonField<&CO::preAmplifier>, 4.0f, kAmplifierRange),
    Number(kCommon, "Post amplifier", CommonField<&CO::postAmplifier>, 1.0f, kAmplifierRange),
    Number(kCommon, "Extra loudness", CommonField<&CO::extraLoudness>, 1.0f, kExtraLoudnessRange),
    Number(kCommon, "Extra loudness - Very deep bass relative clipping level",
           CommonField<&CO::veryDeepBassRelativeClipLevel>, 0.0f, kFactorRange),
    Number(kCommon, "Extra loudness - Allow extra lows (advanced)",
           CommonField<&CO::allowExtraLows>, 0.0f, kExtraLowsRange),
    Number(kCommon, "Extra loudness - Allow extra highs (advanced)",
           CommonField<&CO::allowExtraHighs>, 0.0f, kExtraHighsRange),
    Number(kCommon, "Extra loudness - Punchy", CommonField<&CO::punchy>, 0.225f, kPunchRange),
    Number(kCommon, "Extra loudness - Max Punch peak", CommonField<&CO::maxPunchPeak>, 0.75f,
           kPunchPeakRange),
    Flag(kCommon, "Extra loudness - Deep bass protection - Enabled",
         CommonField<&CO::deepBassProtectionEnabled>, true),
    Flag(kCommon, "Extra loudness - Deep bass protection - Difference",
         CommonField<&CO::deepBassProtectionDifference>, false),
    Number(kCommon, "Extra loudness - Deep bass protection - Value",
           CommonField<&CO::deepBassProtectionValue>, kTwoOverPi, kDeepBassLevelRange),
    Flag(kCommon, "Bass protection - Enabled", CommonField<&CO::bassProtectionEnabled>, true),
    Flag(kCommon, "Bass protection - Two steps", CommonField<&CO::bassProtectionTwoSteps>, false),
    Number(kCommon, "Bass protection - Clip level", CommonField<&CO::bassProtectionClipLevel>,
           140.0f, kClipPercentRange),
    Number(kCommon, "Bass protection - Deep bass boost",
           CommonField<&CO::bassProtectionDeepBassBoost>, 0.0f, kPercentRange),
    Number(kCommon, "Bass protection - Raise clip level if highs get above",
           CommonField<&CO::bassProtectionRaiseClipLevelAbove>, 150.0f, kClipPercentRange),
    Number(kCommon, "Bass protection - Maximum clip level raise",
           CommonField<&CO::bassProtectionMaximumClipLevelRaise>, 35.0f, kClipPercentRange),
    Flag(kCommon, "Hard limit output", CommonField<&CO::hardLimitOutput>, false),
    Flag(kCommon, "Process for low latency", CommonField<&CO::processForLowLatency>, false),
    Choice(kCommon, "Mode", CommonField<&CO::mode>, 2, kModeWords, KeyRule::LoudnessMode),

    // "Noise Gate"
    Flag(kNoiseGate, "Enabled", NoiseGateField<&NG::enabled>, false),
    Flag(kNoiseGate, "Difference", NoiseGateField<&NG::difference>, false),

    Number(kNoiseGate, "Noise level", NoiseGateField<&NG::noiseLevel>, 1.0f, kNoiseLevelRange),
    Numbered(Number(kNoiseGate, "Relative noise gate level - Band %d",
                    NoiseGateField<&NG::relativeLevel>, 1.0f, kNoiseLevelRange),
             1, kNoiseGateBands),

    // "Singleband Compressor"
    Flag(kSingleband, "Enabled", SinglebandField<&SB::enabled>, false),
    Flag(kSingleband, "Difference", SinglebandField<&SB::difference>, false),
    Number(kSingleband, "Maximum volume", SinglebandField<&SB::maximumVolume>, 1.5f,
           kSinglebandCeilingRange),
    Number(kSingleband, "Attack speed", SinglebandField<&SB::attackSpeed>, 0.00015f,
           kCoefficientRange),
    Number(kSingleband, "Decay speed", SinglebandField<&SB::decaySpeed>, 0.015f, kSpeedScaleRange,
           KeyRule::DecaySpeedScale),
    Number(kSingleband, "Above Top Limiter", SinglebandField<&SB::aboveTopLimiter>, 0.0f,
           kAboveTopRange),

    // "Pre Compressor"
    Flag(kPreCompressor, "Enabled", PreCompressorField<&PC::enabled>, true),
    Flag(kPreCompressor, "Difference", PreCompressorField<&PC::difference>, false),
    Flag(kPreCompressor, "Delay enabled", PreCompressorField<&PC::delayEnabled>, false),
    Flag(kPreCompressor, "Remove remaining loud peaks",
         PreCompressorField<&PC::removeRemainingLoudPeaks>, true),
    Numbered(Number(kPreCompressor, "Maximum volume - Band %d",
                    PreCompressorField<&PC::maximumVolume>, 0.0f, kBandTargetRange),
             1, kPreCompressorBands, kPreCompressorTargets),
    Numbered(Number(kPreCompressor, "Attack speed - Band %d", PreCompressorField<&PC::attackSpeed>,
                    5e-06f, kCoefficientRange),
             1, kPreCompressorBands),
    Numbered(Number(kPreCompressor, "Decay speed - Band %d", PreCompressorField<&PC::decaySpeed>,
                    0.00025f, kCoefficientRange),
             1, kPreCompressorBands),

    // "Multiband Compressor"
    Flag(kMultiband, "Enabled", MultibandField<&MB::enabled>, true),
    Flag(kMultiband, "Difference", MultibandField<&MB::difference>, false),
    Flag(kMultiband, "Delay enabled", MultibandField<&MB::delayEnabled>, false),

    Flag(kMultiband, "Very high quality enabled", MultibandField<&MB::veryHighQuality>, false),
    Numbered(Number(kMultiband, "Maximum volume - Band %d", MultibandField<&MB::maximumVolume>,
                    0.0f, kBandTargetRange),
             kFirstMultibandBand, kMultibandBands, kMultibandTargets),
    Flag(kMultiband, "Attack speeds linked", MultibandField<&MB::attackSpeedsLinked>, true),
    Numbered(Number(kMultiband, "Attack speed - Band %d", MultibandField<&MB::attackSpeed>, 5e-05f,
                    kCoefficientRange),
             kFirstMultibandBand, kMultibandBands),
    Flag(kMultiband, "Decay speeds linked", MultibandField<&MB::decaySpeedsLinked>, true),
    Numbered(Number(kMultiband, "Decay speed - Band %d", MultibandField<&MB::decaySpeed>, 0.0004f,
                    kCoefficientRange),
             kFirstMultibandBand, kMultibandBands),
    Number(kMultiband, "Above Top Limiter", MultibandField<&MB::aboveTopLimiter>, 0.0f,
           kAboveTopRange),
    Flag(kMultiband, "Clipping enabled", MultibandField<&MB::clippingEnabled>, true),
    Flag(kMultiband, "Postprocessing enabled", MultibandField<&MB::postprocessingEnabled>, false),
    Flag(kMultiband, "Equalizer enabled", MultibandField<&MB::equalizerEnabled>, false),
    Flag(kMultiband, "Equalize before multiband-compression",
         MultibandField<&MB::equalizeAfterCompression>, false, KeyRule::Negated),
    Numbered(Number(kMultiband, "Relative clip position - Band %d",
                    MultibandField<&MB::relativeClipPosition>, 0.0f, kClipRatioRange,
                    KeyRule::ClipPosition),
             kFirstMultibandBand, kMultibandBands, kMultibandClipPositions),
    Numbered(Number(kMultiband, "Equalizer position - Band %d",
                    MultibandField<&MB::equalizerPosition>, 1.0f, kFactorRange),
             kFirstMultibandBand, kMultibandBands),
    Number(kMultiband, "Final limiter value", MultibandField<&MB::finalLimiterValue>, 1.0f,
           kSumLimitRange),
    Number(kMultiband, "Final limiter decay speed", MultibandField<&MB::finalLimiterDecaySpeed>,
           0.0007f, kCoefficientRange),
    Number(kMultiband, "Final limiter clipping", MultibandField<&MB::finalLimiterClipping>, 2.5f,
           kStoredClippingRange),

    // "Stereo": "Enabled" comes first so that the azimuth and image keys override its bits.
    Flag(kStereo, "Enabled", StereoField<&ST::enabled>, true, KeyRule::StereoFlags),
    Flag(kStereo, "Stereo AZIMUTH Enabled", StereoField<&ST::azimuthEnabled>, true),
    Flag(kStereo, "Stereo Image Enabled", StereoField<&ST::imageEnabled>, false),
    Flag(kStereo, "Stereo Boost Enabled", StereoField<&ST::boostEnabled>, false),
    Flag(kStereo, "Stereo Boost Excessive Reverb Protection Enabled",
         StereoField<&ST::reverbProtectionEnabled>, false),
    Flag(kStereo, "Difference", StereoField<&ST::difference>, false),
    Flag(kStereo, "Delay enabled", StereoField<&ST::delayEnabled>, false),
    Flag(kStereo, "Center bass", StereoField<&ST::centerBass>, false),
    Number(kStereo, "AZIMUTH limit", StereoField<&ST::azimuthLimit>, 0.0f, kAzimuthRange),
    Number(kStereo, "AZIMUTH change speed", StereoField<&ST::azimuthChangeSpeed>, 0.0f,
           kAzimuthRange),
    Number(kStereo, "Image phase amplifier", StereoField<&ST::imagePhaseAmplifier>, 2.0f,
           kFactorRange),
    Number(kStereo, "Image phase amplifier maximum angle", StereoField<&ST::imagePhaseMaximumAngle>,
           1.0f, kAngleRange, KeyRule::Degrees),
    Number(kStereo, "Image phase amplifier maximum separation strength",
           StereoField<&ST::imagePhaseMaximumSeparationStrength>, 0.3f, kPercentRange,
           KeyRule::Percent),
    ReadTimes(Number(kStereo, "Mono or stereo only", StereoField<&ST::monoOrStereoOnly>, 0.0f,
                     kBalanceRange),
              3),
    Number(kStereo, "Image width amplifier", StereoField<&ST::imageWidthAmplifier>, 1.0f,
           kFactorRange),
    Number(kStereo, "Extra phase shift", StereoField<&ST::extraPhaseShift>, 0.0f, kHalfTurnRange),
    Number(kStereo, "Stereo Boost strength", StereoField<&ST::boostStrength>, 1.0f,
           kBoostStrengthRange),
    Number(kStereo, "Stereo Boost maximum amplification",
           StereoField<&ST::boostMaximumAmplification>, 3.0f, kBoostAmplificationRange),
    Number(kStereo, "Stereo Boost multiplier", StereoField<&ST::boostMultiplier>, 1.0f,
           kFactorRange),
    Flag(kStereo, "Stereo Boost - Never reduce below original level",
         StereoField<&ST::boostNeverReduce>, true),

    // "Channel Delay"
    Flag(kChannelDelay, "Enabled", ChannelDelayField<&CD::enabled>, true),
    Number(kChannelDelay, "Left Delay", ChannelDelayField<&CD::leftDelay>, 0.0f,
           kChannelDelayRange),

    // "Output Filter"
    Flag(kOutputFilter, "Enabled", OutputFilterField<&OF::enabled>, false),
    Number(kOutputFilter, "Lowpass filter", OutputFilterField<&OF::lowpassHz>, 15000.0f,
           kLowpassRange),
    Number(kOutputFilter, "Highpass filter", OutputFilterField<&OF::highpassHz>, 20.0f,
           kHighpassRange),

    // "Final Limiter"
    Flag(kFinalLimiter, "Enabled", FinalLimiterField<&FL::enabled>, true),
    Flag(kFinalLimiter, "Difference", FinalLimiterField<&FL::difference>, false),
    Number(kFinalLimiter, "Pre-amp", FinalLimiterField<&FL::preAmp>, 1.0f, kLimiterGainRange),

    Flag(kFinalLimiter, "Pre-limiter enabled", FinalLimiterField<&FL::preLimiterEnabled>, true),
    Number(kFinalLimiter, "Pre-limiter relative volume",
           FinalLimiterField<&FL::preLimiterRelativeVolume>, 1.75f, kLimiterGainRange),
    Flag(kFinalLimiter, "Reduced CPU processing", FinalLimiterField<&FL::reducedCpuProcessing>,
         false),
    Number(kFinalLimiter, "True peak ceiling", FinalLimiterField<&FL::truePeakCeiling>, -0.1f,
           kTruePeakCeilingRange),

    // "Loudness"
    Flag(kLoudness, "Target enabled", LoudnessField<&LO::targetEnabled>, false),
    Number(kLoudness, "Target", LoudnessField<&LO::target>, -16.0f, kLoudnessTargetRange),

    // "FM Transmitter"
    Flag(kFm, "Enabled", FmField<&FM::enabled>, false),
    Flag(kFm, "Pre-emphasize", FmField<&FM::preEmphasize>, false),
    Integer(kFm, "Pre-emphasis time", FmField<&FM::preEmphasisTime>, 50, kEmphasisTimeRange),
    Flag(kFm, "Output is pre-emphasized", FmField<&FM::outputIsPreEmphasized>, false),
    Flag(kFm, "Stereo encoder enabled", FmField<&FM::stereoEncoderEnabled>, false),
    Flag(kFm, "RDS encoder enabled", FmField<&FM::rdsEncoderEnabled>, false),

    Number(kFm, "Pilot signal volume", FmField<&FM::pilotSignalVolume>, 9.0f, kInjectionRange),
    Number(kFm, "RDS signal volume", FmField<&FM::rdsSignalVolume>, 4.5f, kInjectionRange),
    Number(kFm, "FM overdrive volume", FmField<&FM::overdriveVolume>, 1.0f, kFactorRange),
    // A station's PS script replaces the built-in one, as its RadioText script does.
    Text(kFm, "RDS PS text", FmField<&FM::rdsPsText>),
    Text(kFm, "RDS RadioText text", FmField<&FM::rdsRadioText>),
    Integer(kFm, "RDS PTY", FmField<&FM::rdsPty>, 0, kProgrammeTypeRange),
    WithRule(Integer(kFm, "RDS PI", FmField<&FM::rdsPi>, 65535, kProgrammeIdentificationRange),
             KeyRule::ProgrammeIdentification),
    Numbered(Frequency(kFm, "RDS Alternative frequency %d", FmField<&FM::rdsAlternativeFrequency>),
             1, kAlternativeFrequencies),
    Flag(kFm, "RDS TP", FmField<&FM::rdsTp>, false),
    Flag(kFm, "RDS TA", FmField<&FM::rdsTa>, false),
    Flag(kFm, "RDS Music", FmField<&FM::rdsMusic>, true),
    Flag(kFm, "RDS Artificial Head", FmField<&FM::rdsArtificialHead>, false),
    Flag(kFm, "RDS Compressed", FmField<&FM::rdsCompressed>, true),
    Flag(kFm, "RDS Dynamic PTY", FmField<&FM::rdsDynamicPty>, false),
    // Files of the plug-in edition spell these two with a capital E; lookup ignores case.
    WrittenAs(Flag(kFm, "RDS RadioText enabled", FmField<&FM::rdsRadioTextEnabled>, true),
              "RDS RadioText Enabled"),
    WrittenAs(Flag(kFm, "RDS ClockTime enabled", FmField<&FM::rdsClockTimeEnabled>, true),
              "RDS ClockTime Enabled"),
    Flag(kFm, "FM Transmitter Calibration Enabled", FmField<&FM::calibrationEnabled>, false),
    Choice(kFm, "MPX Oversampling mode", FmField<&FM::mpxOversamplingMode>, 1, kOversamplingWords),
    Listed(Number(kFm, "FM Transmitter Calibration - Volume %d Hz", FmField<&FM::calibrationVolume>,
                  1.0f, kFactorRange),
           kCalibrationFrequencies),
    Listed(Number(kFm, "FM Transmitter Calibration - Phase shift %d Hz",
                  FmField<&FM::calibrationPhaseShift>, 0.0f, kHalfTurnRange),
           kCalibrationFrequencies),
    // Multiplex power (ITU-R BS.412) and the composite clipper
    Flag(kFm, "MPX power limit enabled", FmField<&FM::mpxPowerLimitEnabled>, false),
    Number(kFm, "MPX power limit", FmField<&FM::mpxPowerLimit>, 0.0f, kMpxPowerLimitRange),
    Flag(kFm, "MPX clipper enabled", FmField<&FM::mpxClipperEnabled>, false),
    Number(kFm, "MPX clipper drive", FmField<&FM::mpxClipperDrive>, 0.0f, kMpxClipperDriveRange),

    // "Direct soundcard access"
    Flag(kDirect, "Enabled", DirectField<&SO::enabled>, false),
    Device(kDirect, "Device ID", DirectField<&SO::device>, -2, KeyRule::OutputDevice),
    Number(kDirect, "Volume", DirectField<&SO::volume>, 1.0f, kFactorRange),
    Number(kDirect, "Buffer size", DirectField<&SO::bufferSize>, 1.0f, kBufferSecondsRange),
    Choice(kDirect, "Send to Winamp", DirectField<&SO::sendToHost>, 1, kSendToHostWords),
    Numbered(Integer(kDirect, "ASIO Override channel %d", DirectField<&SO::asioOverrideChannel>, 0,
                     kAsioChannelRange),
             1, 2, kDirectAsioChannels),

    // "Low latency output"
    Flag(kLowLatency, "Enabled", LowLatencyField<&SO::enabled>, false),
    Device(kLowLatency, "Device ID", LowLatencyField<&SO::device>, -2, KeyRule::OutputDevice),
    Number(kLowLatency, "Volume", LowLatencyField<&SO::volume>, 1.0f, kFactorRange),
    Number(kLowLatency, "Buffer size", LowLatencyField<&SO::bufferSize>, 0.08f,
           kBufferSecondsRange),
    Numbered(Integer(kLowLatency, "ASIO Override channel %d",
                     LowLatencyField<&SO::asioOverrideChannel>, 0, kAsioChannelRange),
             1, 2, kLowLatencyAsioChannels),

    // "ASIO"
    Flag(kAsio, "ASIO Enabled", AsioField<&AS::enabled>, false),
    Device(kAsio, "Sound card", AsioField<&AS::driver>, -1, KeyRule::AsioDriver),

    // "Soundcard - Normal output"
    Flag(kNormalOutput, "Enabled", NormalOutputField<&SO::enabled>, true),
    Device(kNormalOutput, "Device ID", NormalOutputField<&SO::device>, -1, KeyRule::OutputDevice),
    Number(kNormalOutput, "Volume", NormalOutputField<&SO::volume>, 1.0f, kFactorRange),
    Number(kNormalOutput, "Buffer size", NormalOutputField<&SO::bufferSize>, 1.0f,
           kBufferSecondsRange),
    Numbered(Integer(kNormalOutput, "ASIO Override channel %d",
                     NormalOutputField<&SO::asioOverrideChannel>, 0, kAsioChannelRange),
             1, 2, kFirstAsioChannels),

    // "Soundcard - Input"
    Device(kInput, "Device ID", InputField<&SI::device>, -1, KeyRule::InputDevice),
    Integer(kInput, "Sample rate", InputField<&SI::sampleRate>, 44100, kInputRateRange),
    Number(kInput, "Buffer size", InputField<&SI::bufferSize>, 0.0f, kBufferSecondsRange),
    Numbered(Integer(kInput, "ASIO Override channel %d", InputField<&SI::asioOverrideChannel>, 0,
                     kAsioChannelRange),
             1, 2, kFirstAsioChannels),

    // "Quorvane Dynamic Settings"
    Text(kDynamic, "Poll QVP File name", DynamicField<&DY::pollFileName>),
    Flag(kDynamic, "Poll QVP Enabled", DynamicField<&DY::pollEnabled>, false),

    // "Presets"
    Numbered(Text(kPresets, "Recent file %d", PresetField<&PR::recentFiles>, KeyRule::RecentFile),
             1, kRecentFiles),
};

// Every entry's field must fit its kind and its numbering; a mistake here fails the build.
template <typename T> constexpr bool Holds(const SettingKey& entry) {
    // Asks which typed reference the variant currently holds. A type that is not one of the
    // variant's alternatives does not compile, so a new field type has to be added to AnyFieldRef
    // first.
    return std::holds_alternative<FieldRef<T>>(entry.field);
}

// Compares what the entry claims with the field it refers to: the stored type against the kind,
// the array size against the count, and the defaults against the range. It runs only during
// compilation, which means DefaultAt and FileValueOf must remain usable in constant expressions.
constexpr bool EntryIsConsistent(const SettingKey& entry) {
    // Starting from false means that a new SettingKind without a case in the switch fails the
    // build as soon as an entry uses it.
    bool typeFits = false;
    switch (entry.kind) {
    case SettingKind::Bool:
        typeFits = Holds<bool>(entry);
        break;
    case SettingKind::Float:
        typeFits = Holds<float>(entry);
        break;
    // These four kinds differ only in how the file text is turned into a number; the record stores
    // all of them as int.
    case SettingKind::Int:
    case SettingKind::Word:
    case SettingKind::DeviceName:
    case SettingKind::AlternativeFrequency:
        typeFits = Holds<int>(entry);
        break;
    case SettingKind::Text:
        typeFits = Holds<std::string>(entry);
        break;
    }
    // The alternatives of the variant are different types, so their common member size has to be
    // read through a generic visitor.
    const int size = std::visit([](const auto& ref) { return ref.size; }, entry.field);
    const bool numbered = entry.key.find("%d") != std::string_view::npos;
    // Numbers carry a range that holds their defaults; nothing else has one.
    const bool numeric = entry.kind == SettingKind::Float || entry.kind == SettingKind::Int;
    // This works in both directions: a Float or Int without a range fails, and so does a flag,
    // word, text, device or alternative frequency that has been given one.
    bool rangeFits = numeric == entry.bounded;
    if (entry.bounded) {
        // HeldInRange passes both ends to std::clamp, whose behaviour is undefined when the lower
        // end is above the upper one. Checking the order here lets it clamp without a test of its
        // own.
        rangeFits = rangeFits && entry.range.minimum <= entry.range.maximum;
        for (int index = 0; index < entry.count; ++index) {
            // Each number's own default is checked, converted to file units because the range is
            // in those units. For the ten multiband targets this means ten comparisons, from 5379
            // for band -1 to 1564.8 for band 8, all against 1 to 100000. A default that is not a
            // number fails too, since both comparisons are then false.
            const float value = FileValueOf(entry, entry.DefaultAt(index));
            rangeFits = rangeFits && value >= entry.range.minimum && value <= entry.range.maximum;
        }
    }
    // Size equal to count keeps every index from 0 to count - 1 inside the record's array, which
    // the loops over the table rely on. A key must contain "%d" exactly when it has more than one
    // number; otherwise several elements would share one name, or a single key would show a number
    // for nothing. A defaults list is either absent or complete, and a word list is present for
    // Word entries and for no others.
    return typeFits && rangeFits && size == entry.count && numbered == (entry.count > 1) &&
           (entry.defaultPerNumber.empty() ||
            entry.defaultPerNumber.size() == static_cast<std::size_t>(entry.count)) &&
           (entry.kind == SettingKind::Word) == !entry.words.empty() && entry.reads >= 1;
}

// Each entry is judged by itself. Two entries with the same section and key pass, so uniqueness is
// up to whoever adds a key.
constexpr bool TableIsConsistent() {
    for (const SettingKey& entry : kKeys) {
        if (!EntryIsConsistent(entry)) {
            return false;
        }
    }
    return true;
}
// The message cannot name the entry at fault. When it appears, look first at the entries just
// added or at a record array or band count just changed.
static_assert(TableIsConsistent(), "a settings key does not fit its record field");

} // namespace

// Builds the name for one index of the field by putting the number that belongs to it in place of
// "%d". For "Maximum volume - Band %d" of the multiband compressor, index 0 gives "Maximum volume
// - Band -1".
std::string SettingKey::KeyName(int index) const {
    const std::size_t mark = key.find("%d");
    // A key without the mark has a single name, and the index plays no part.
    if (mark == std::string_view::npos) {
        return std::string(key);
    }
    std::string name(key.substr(0, mark));
    name += std::to_string(NumberAt(index));
    // Skips the two characters of "%d" and keeps what follows, such as the " Hz" of the
    // calibration keys. Only the first mark is replaced.
    name += key.substr(mark + 2);
    return name;
}

// The name to put into a file, which may differ from the lookup name in KeyName. "RDS RadioText
// enabled" is written as "RDS RadioText Enabled"; this reads back because lookup ignores case, so
// a spelling given through WrittenAs may differ from the key in case only.
std::string SettingKey::WrittenName(int index) const {
    if (writtenAs.empty()) {
        return KeyName(index);
    }
    return std::string(writtenAs);
}

// Works on values in file units, before any conversion to the record's units, and expects an index
// from 0 to count - 1. For example, 0 for "Extra loudness" becomes 0.01, and 7 for "CPU usage -
// Quality" becomes 3.
float HeldInRange(const SettingKey& entry, int index, float fileValue) {
    // Kinds without a range, such as words and device numbers, pass through untouched, even when
    // the value is not a number.
    if (!entry.bounded) {
        return fileValue;
    }
    // This has to come before the clamp: every comparison with NaN is false, so std::clamp would
    // hand the NaN straight back.
    if (std::isnan(fileValue)) {
        // The index matters here, because numbered keys can have a default for each number: for
        // the multiband targets, index 9 gives 1564.8 and index 0 gives 5379. The default is
        // converted, as the caller expects file units.
        return FileValueOf(entry, entry.DefaultAt(index));
    }
    // Infinite values end up at the nearest end like any other value outside the range. The order
    // of the two ends is guaranteed by the table check.
    return std::clamp(fileValue, entry.range.minimum, entry.range.maximum);
}

// The span views a constant table that lasts as long as the program, so callers may keep it. Its
// order is part of the contract: "Enabled" of the "Stereo" section, for instance, must come before
// the azimuth and image keys that override what its rule sets.
std::span<const SettingKey> SettingsKeys() {
    return kKeys;
}

// Writes the default of each table entry into each element of its field, replacing what was there.
// Key rules and file units play no part, since the defaults are those of the fields:
// equalizeAfterCompression gets false, although its key "Equalize before multiband-compression" is
// worded the other way round. Fields without a table entry are left alone, so a new field needs
// one to be reset here.
void ResetToBuiltInDefaults(SettingsRecord& record) {
    for (const SettingKey& entry : kKeys) {
        for (int index = 0; index < entry.count; ++index) {
            const float value = entry.DefaultAt(index);
            // The variant holds the field reference with its type, so the visitor is compiled once
            // for each type and the branches inside can assign without any check at run time.
            std::visit(
                [&](const auto& ref) {
                    // This must be a reference, so that the assignments below reach the record and
                    // not a copy.
                    auto& field = ref.at(record, index);
                    using T = std::remove_cvref_t<decltype(field)>;
                    // The choice is made while compiling, which is necessary because the
                    // conversion from float in the last branch would not compile for a string.
                    if constexpr (std::is_same_v<T, std::string>) {
                        field.clear();
                    } else if constexpr (std::is_same_v<T, bool>) {
                        field = value != 0.0f;
                    } else {
                        // For int fields the cast drops any fraction; the int defaults in the
                        // table are whole numbers, such as 65535 and -2, so nothing is lost. For
                        // float fields it changes nothing.
                        field = static_cast<T>(value);
                    }
                },
                entry.field);
        }
    }
}

// Reading a file overwrites only the fields whose keys it holds, so the rest show what is set
// here. The table is a compile-time constant and needs no start-up code of its own, so records
// built during static initialisation of other files get their defaults too.
SettingsRecord::SettingsRecord() {
    ResetToBuiltInDefaults(*this);
}

} // namespace quorvane
