/*
 * Copies settings between a SettingsRecord and the values a running Processor uses, driven by one
 * compile-time table instead of a hand-written assignment per key. Each row pairs a record field
 * with a place in Parameters, with a place in a processing object, or with a Kept or Ruled marker.
 * LandRecord and LandRecordIn walk the table towards the processor, and CaptureLanded walks the
 * same rows back, so both directions agree on where a value lives. Marked rows are passed over
 * here; CaptureSettings and ApplySettings deal with those fields around these calls.
 */
#include "pipeline/SettingsLanding.h"

#include <algorithm>
#include <charconv>

#include "pipeline/Processor.h"

namespace quorvane {

namespace {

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
using P = Parameters;
using Pr = Processor;
using Image = StereoImageProcessor;
using Dynamics = MultibandDynamics;

// Offsets between a record value and its parameter in force.
constexpr float kExtraLoudnessOffset = -1.0f; // the amount in force: 0 is none
// InForceValue adds this on landing and RecordValueBehind takes it off again on capture, so a
// record value of 0 is a divisor of 1.25 in force. Changing it shifts the meaning of the punch
// value in existing settings files.
constexpr float kPunchOffset = 1.25f;         // the drive divisor in force

// A negative clip ratio is the record's and the dynamics' way of saying no clipping.
float ClipRatio(float ratio) {
    // Every negative ratio collapses to the one constant, so -3 lands as kNoClipping while 0 and
    // 0.8 pass unchanged. The function runs on capture as well as on landing, and applying it
    // twice gives the same result as once, so a captured value lands again without changing. The
    // particular negative number that a record held is not recovered.
    return ratio < 0.0f ? kNoClipping : ratio;
}

// Works on its own copy of ref and returns it with the conversion attached, which lets a table row
// wrap InObjectArray in a single constant expression. T is deduced from both arguments, so a
// conversion for another element type does not compile.
template <typename T> constexpr ObjectRef<T> Converted(ObjectRef<T> ref, T (*convert)(T)) {
    // This one pointer serves both directions, since Convert is called by LandRecordIn and by
    // CaptureLanded. A conversion given here must therefore leave its own results unchanged; one
    // that scaled by 2, say, would double the value again on each capture and each landing.
    ref.convert = convert;
    return ref;
}

// A row; the field in force must have the record field's element type and take as many
// elements, and only numbers take an offset: a mistake here fails the build.
template <typename T, typename To> constexpr SettingLanding Row(FieldRef<T> field, To to) {
    // The comparison includes the element type: a float field paired with a ParameterRef of bool
    // matches neither reference type, falls through to the last branch and is stopped by the
    // assertion there.
    if constexpr (std::is_same_v<To, ParameterRef<T>> || std::is_same_v<To, ObjectRef<T>>) {
        // The copy loops count up to field.size and use the same index on both sides. A smaller
        // target would be indexed past its end, and a larger one would keep old values in its last
        // elements.
        if (to.size != field.size) {
            // No exception is ever raised at run time by the table: kLandings is constexpr, and a
            // constant expression that reaches a throw is ill-formed, so the compiler stops at the
            // offending row.
            throw "the field in force takes another number of elements";
        }
        if constexpr (std::is_same_v<To, ParameterRef<T>>) {
            // InForceValue and RecordValue look at the offset only when T is float. For a bool or
            // an int it would be dropped without a word, so such a row is refused here.
            if (!std::is_same_v<T, float> && to.offset != 0.0f) {
                throw "only numbers take an offset";
            }
        }
    } else {
        // The condition depends on To, so it is checked only when a Row call really instantiates
        // this branch. Kept and Ruled carry no element type and go with a field of any type.
        static_assert(std::is_same_v<To, Kept> || std::is_same_v<To, Ruled>,
                      "the field in force has another type than the record's");
    }
    // Both members are variants: the field is stored as the FieldRef<T> alternative and the target
    // as its own type. ForEachLandedField relies on T being the same in both when it takes the
    // field out again.
    return SettingLanding{field, to};
}

// The table, in the key table's order.
constexpr SettingLanding kLandings[] = {
    // "Quorvane Configuration"
    Row(ConfigurationField<&CS::iconifyAtStartup>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::startupMode>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::bypass>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::screenRefreshSpeed>, InParameters<&P::screenRefreshSpeed>()),
    Row(ConfigurationField<&CS::quality>, InParameters<&P::quality>()),
    Row(ConfigurationField<&CS::cleanBufferAtNewTrack>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::noDataTimeBeforeNewTrack>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::displayExternalDelay>, InParameters<&P::displayExternalDelay>()),
    Row(ConfigurationField<&CS::displaySynchronizeWithFm>,
        InParameters<&P::displaySynchronizeWithFm>()),
    Row(ConfigurationField<&CS::displayNoWaveForms>, Kept{KeptFor::WrittenBack}),
    Row(ConfigurationField<&CS::displayGhosting>, Kept{KeptFor::WrittenBack}),
    // "Common"
    Row(CommonField<&CO::preAmplifier>, InParameters<&P::preAmplifier>()),
    Row(CommonField<&CO::postAmplifier>, InParameters<&P::postAmplifier>()),
    Row(CommonField<&CO::extraLoudness>, InParameters<&P::extraLoudness>(kExtraLoudnessOffset)),
    Row(CommonField<&CO::veryDeepBassRelativeClipLevel>, Ruled{LandingRule::VeryDeepBassLevel}),
    Row(CommonField<&CO::allowExtraLows>, InParameters<&P::allowExtraLows>()),
    Row(CommonField<&CO::allowExtraHighs>, InParameters<&P::allowExtraHighs>()),
    Row(CommonField<&CO::punchy>, InParameters<&P::punch>(kPunchOffset)),
    Row(CommonField<&CO::maxPunchPeak>, InParameters<&P::maxPunchPeak>()),
    Row(CommonField<&CO::deepBassProtectionEnabled>, InParameters<&P::deepBassProtectionEnabled>()),
    Row(CommonField<&CO::deepBassProtectionDifference>,
        InParameters<&P::deepBassProtectionDifference>()),
    Row(CommonField<&CO::deepBassProtectionValue>, InParameters<&P::deepBassProtectionValue>()),
    Row(CommonField<&CO::bassProtectionEnabled>, InParameters<&P::bassProtectionEnabled>()),
    Row(CommonField<&CO::bassProtectionTwoSteps>, InParameters<&P::bassProtectionTwoSteps>()),
    Row(CommonField<&CO::bassProtectionClipLevel>, InParameters<&P::bassProtectionClipLevel>()),
    Row(CommonField<&CO::bassProtectionDeepBassBoost>,
        InParameters<&P::bassProtectionDeepBassBoost>()),
    Row(CommonField<&CO::bassProtectionRaiseClipLevelAbove>,
        InParameters<&P::bassProtectionRaiseClipLevelAbove>()),
    Row(CommonField<&CO::bassProtectionMaximumClipLevelRaise>,
        InParameters<&P::bassProtectionMaximumClipLevelRaise>()),
    Row(CommonField<&CO::hardLimitOutput>, InParameters<&P::hardLimitOutput>()),
    Row(CommonField<&CO::processForLowLatency>, InParameters<&P::lowLatency>()),
    Row(CommonField<&CO::mode>, Kept{KeptFor::WrittenBack}),
    // "Noise Gate"
    Row(NoiseGateField<&NG::enabled>, InParameters<&P::noiseGateEnabled>()),
    Row(NoiseGateField<&NG::difference>, InParameters<&P::noiseGateDifference>()),
    Row(NoiseGateField<&NG::noiseLevel>, InParameters<&P::noiseLevel>()),
    Row(NoiseGateField<&NG::relativeLevel>, InParameters<&P::relativeNoiseGateLevel>()),
    // "Singleband Compressor"
    Row(SinglebandField<&SB::enabled>, InParameters<&P::singlebandEnabled>()),
    Row(SinglebandField<&SB::difference>, InParameters<&P::singlebandDifference>()),
    Row(SinglebandField<&SB::maximumVolume>,
        InObject<&Pr::singlebandState, &LimiterDelayBlock::singleband,
                 &SinglebandCompressor::maximumVolume>()),
    Row(SinglebandField<&SB::attackSpeed>,
        InObject<&Pr::singlebandState, &LimiterDelayBlock::singleband,
                 &SinglebandCompressor::attackSpeed>()),
    Row(SinglebandField<&SB::decaySpeed>,
        InObject<&Pr::singlebandState, &LimiterDelayBlock::singleband,
                 &SinglebandCompressor::decaySpeed>()),
    Row(SinglebandField<&SB::aboveTopLimiter>,
        InObject<&Pr::singlebandState, &LimiterDelayBlock::singleband,
                 &SinglebandCompressor::aboveTopLimiter>()),
    // "Pre Compressor"
    Row(PreCompressorField<&PC::enabled>, InParameters<&P::preCompressorEnabled>()),
    Row(PreCompressorField<&PC::difference>, InParameters<&P::preCompressorDifference>()),
    Row(PreCompressorField<&PC::delayEnabled>, InParameters<&P::preCompressorDelay>()),
    Row(PreCompressorField<&PC::removeRemainingLoudPeaks>,
        InParameters<&P::removeRemainingLoudPeaks>()),
    Row(PreCompressorField<&PC::maximumVolume>,
        InObjectArray<&Pr::preCompressor, 1, kPreCompressorBands, &Dynamics::targetLevel>()),
    Row(PreCompressorField<&PC::attackSpeed>,
        InObjectArray<&Pr::preCompressor, 1, kPreCompressorBands, &Dynamics::upSpeed>()),
    Row(PreCompressorField<&PC::decaySpeed>,
        InObjectArray<&Pr::preCompressor, 1, kPreCompressorBands, &Dynamics::downSpeed>()),
    // "Multiband Compressor"
    Row(MultibandField<&MB::enabled>, InParameters<&P::multibandEnabled>()),
    Row(MultibandField<&MB::difference>, InParameters<&P::multibandDifference>()),
    Row(MultibandField<&MB::delayEnabled>, Ruled{LandingRule::NotKept}),
    Row(MultibandField<&MB::veryHighQuality>, InParameters<&P::multibandVeryHighQuality>()),
    Row(MultibandField<&MB::maximumVolume>,
        InObjectArray<&Pr::multibandCompressor, 1, kMultibandBands, &Dynamics::targetLevel>()),
    Row(MultibandField<&MB::attackSpeedsLinked>,
        InObject<&Pr::multibandCompressor, &Dynamics::attackSpeedsLinked>()),
    Row(MultibandField<&MB::attackSpeed>,
        InObjectArray<&Pr::multibandCompressor, 1, kMultibandBands, &Dynamics::upSpeed>()),
    Row(MultibandField<&MB::decaySpeedsLinked>,
        InObject<&Pr::multibandCompressor, &Dynamics::decaySpeedsLinked>()),
    Row(MultibandField<&MB::decaySpeed>,
        InObjectArray<&Pr::multibandCompressor, 1, kMultibandBands, &Dynamics::downSpeed>()),
    Row(MultibandField<&MB::aboveTopLimiter>,
        InObject<&Pr::multibandCompressor, &Dynamics::aboveTop>()),
    Row(MultibandField<&MB::clippingEnabled>,
        InObject<&Pr::multibandCompressor, &Dynamics::clippingOn>()),
    Row(MultibandField<&MB::postprocessingEnabled>,
        InObject<&Pr::multibandCompressor, &Dynamics::postprocessingOn>()),
    Row(MultibandField<&MB::equalizerEnabled>,
        InObject<&Pr::multibandCompressor, &Dynamics::equalizerOn>()),
    Row(MultibandField<&MB::equalizeAfterCompression>,
        InObject<&Pr::multibandCompressor, &Dynamics::equalizeAfterCompression>()),
    Row(MultibandField<&MB::relativeClipPosition>,
        Converted(
            InObjectArray<&Pr::multibandCompressor, 1, kMultibandBands, &Dynamics::clipRatio>(),
            ClipRatio)),
    Row(MultibandField<&MB::equalizerPosition>,
        InObjectArray<&Pr::multibandCompressor, 1, kMultibandBands, &Dynamics::equalizerGain>()),
    Row(MultibandField<&MB::finalLimiterValue>,
        InObject<&Pr::multibandCompressor, &Dynamics::sumLimitValue>()),
    Row(MultibandField<&MB::finalLimiterDecaySpeed>,
        InObject<&Pr::multibandCompressor, &Dynamics::finalLimiterDecaySpeed>()),
    Row(MultibandField<&MB::finalLimiterClipping>,
        InObject<&Pr::multibandCompressor, &Dynamics::finalLimiterClipping>()),
    // "Stereo"
    Row(StereoField<&ST::enabled>, InParameters<&P::stereoEnabled>()),
    Row(StereoField<&ST::azimuthEnabled>, InParameters<&P::azimuthEnabled>()),
    Row(StereoField<&ST::imageEnabled>, InParameters<&P::imageEnabled>()),
    Row(StereoField<&ST::boostEnabled>, InParameters<&P::stereoBoostEnabled>()),
    Row(StereoField<&ST::reverbProtectionEnabled>, InParameters<&P::reverbProtectionEnabled>()),
    Row(StereoField<&ST::difference>, InParameters<&P::stereoDifference>()),
    Row(StereoField<&ST::delayEnabled>, InParameters<&P::stereoDelayEnabled>()),
    Row(StereoField<&ST::centerBass>, InObject<&Pr::imageProcessor, &Image::centerBass>()),
    Row(StereoField<&ST::azimuthLimit>, InObject<&Pr::imageProcessor, &Image::azimuthLimit>()),
    Row(StereoField<&ST::azimuthChangeSpeed>,
        InObject<&Pr::imageProcessor, &Image::azimuthSpeed>()),
    Row(StereoField<&ST::imagePhaseAmplifier>,
        InObject<&Pr::imageProcessor, &Image::phaseAmplifier>()),
    Row(StereoField<&ST::imagePhaseMaximumAngle>,
        InObject<&Pr::imageProcessor, &Image::maxAngle>()),
    Row(StereoField<&ST::imagePhaseMaximumSeparationStrength>,
        InObject<&Pr::imageProcessor, &Image::maxSeparation>()),
    Row(StereoField<&ST::monoOrStereoOnly>, InObject<&Pr::imageProcessor, &Image::monoStereo>()),
    Row(StereoField<&ST::imageWidthAmplifier>,
        InObject<&Pr::imageProcessor, &Image::widthAmplifier>()),
    Row(StereoField<&ST::extraPhaseShift>, InObject<&Pr::imageProcessor, &Image::extraPhase>()),
    Row(StereoField<&ST::boostStrength>,
        InObject<&Pr::multibandCompressor, &Dynamics::boostStrength>()),
    Row(StereoField<&ST::boostMaximumAmplification>,
        InObject<&Pr::multibandCompressor, &Dynamics::boostMaxAmplification>()),
    Row(StereoField<&ST::boostMultiplier>,
        InObject<&Pr::multibandCompressor, &Dynamics::boostMultiplier>()),
    Row(StereoField<&ST::boostNeverReduce>,
        InObject<&Pr::multibandCompressor, &Dynamics::boostNeverReduce>()),
    // "Channel Delay"
    Row(ChannelDelayField<&CD::enabled>, Ruled{LandingRule::ChannelDelay}),
    Row(ChannelDelayField<&CD::leftDelay>, Ruled{LandingRule::ChannelDelay}),
    // "Output Filter"
    Row(OutputFilterField<&OF::enabled>, InParameters<&P::outputFilterEnabled>()),
    Row(OutputFilterField<&OF::lowpassHz>,
        InObject<&Pr::outputFilter, &FftBandPassFilter::upperHz>()),
    Row(OutputFilterField<&OF::highpassHz>,
        InObject<&Pr::outputFilter, &FftBandPassFilter::highpassHz>()),
    // "Final Limiter"
    Row(FinalLimiterField<&FL::enabled>, InParameters<&P::finalLimiterEnabled>()),
    Row(FinalLimiterField<&FL::difference>, InParameters<&P::finalLimiterDifference>()),
    Row(FinalLimiterField<&FL::preAmp>, InParameters<&P::finalLimiterPreAmp>()),
    Row(FinalLimiterField<&FL::preLimiterEnabled>, InParameters<&P::preLimiterEnabled>()),
    Row(FinalLimiterField<&FL::preLimiterRelativeVolume>,
        InParameters<&P::preLimiterRelativeVolume>()),
    Row(FinalLimiterField<&FL::reducedCpuProcessing>, InParameters<&P::finalLimiterReducedCpu>()),
    Row(FinalLimiterField<&FL::truePeakCeiling>, InParameters<&P::truePeakCeilingDb>()),
    // "Loudness"
    Row(LoudnessField<&LO::targetEnabled>, InParameters<&P::loudnessTargetEnabled>()),
    Row(LoudnessField<&LO::target>, InParameters<&P::loudnessTarget>()),
    // "FM Transmitter"
    Row(FmField<&FM::enabled>, InParameters<&P::fmEnabled>()),
    Row(FmField<&FM::preEmphasize>, Ruled{LandingRule::PreEmphasis}),
    Row(FmField<&FM::preEmphasisTime>, Ruled{LandingRule::PreEmphasis}),
    Row(FmField<&FM::outputIsPreEmphasized>, InParameters<&P::outputIsPreEmphasized>()),
    Row(FmField<&FM::stereoEncoderEnabled>, InParameters<&P::stereoEncoderEnabled>()),
    Row(FmField<&FM::rdsEncoderEnabled>, InParameters<&P::rdsEncoderEnabled>()),
    Row(FmField<&FM::pilotSignalVolume>, InParameters<&P::pilotSignalVolume>()),
    Row(FmField<&FM::rdsSignalVolume>, InParameters<&P::rdsSignalVolume>()),
    Row(FmField<&FM::overdriveVolume>, InParameters<&P::overdriveVolume>()),
    Row(FmField<&FM::rdsPsText>, Ruled{LandingRule::FileText}),
    Row(FmField<&FM::rdsRadioText>, Ruled{LandingRule::FileText}),
    Row(FmField<&FM::rdsPty>, InObject<&Pr::rdsEncoder, &RdsEncoder::pty>()),
    Row(FmField<&FM::rdsPi>, InObject<&Pr::rdsEncoder, &RdsEncoder::pi>()),
    Row(FmField<&FM::rdsAlternativeFrequency>,
        InObject<&Pr::rdsEncoder, &RdsEncoder::alternativeFrequencies>()),
    Row(FmField<&FM::rdsTp>, InObject<&Pr::rdsEncoder, &RdsEncoder::tp>()),
    Row(FmField<&FM::rdsTa>, InObject<&Pr::rdsEncoder, &RdsEncoder::ta>()),
    Row(FmField<&FM::rdsMusic>, InObject<&Pr::rdsEncoder, &RdsEncoder::music>()),
    Row(FmField<&FM::rdsArtificialHead>, InObject<&Pr::rdsEncoder, &RdsEncoder::artificialHead>()),
    Row(FmField<&FM::rdsCompressed>, InObject<&Pr::rdsEncoder, &RdsEncoder::compressed>()),
    Row(FmField<&FM::rdsDynamicPty>, InObject<&Pr::rdsEncoder, &RdsEncoder::dynamicPty>()),
    Row(FmField<&FM::rdsRadioTextEnabled>,
        InObject<&Pr::rdsEncoder, &RdsEncoder::radioTextEnabled>()),
    Row(FmField<&FM::rdsClockTimeEnabled>,
        InObject<&Pr::rdsEncoder, &RdsEncoder::clockTimeEnabled>()),
    Row(FmField<&FM::calibrationEnabled>, InParameters<&P::calibrationEnabled>()),
    Row(FmField<&FM::mpxOversamplingMode>, InParameters<&P::mpxOversamplingMode>()),
    Row(FmField<&FM::calibrationVolume>,
        InObject<&Pr::calibrationFilter, &CalibrationFilter::calGain>()),
    Row(FmField<&FM::calibrationPhaseShift>,
        InObject<&Pr::calibrationFilter, &CalibrationFilter::calPhase>()),
    Row(FmField<&FM::mpxPowerLimitEnabled>, InParameters<&P::mpxPowerLimitEnabled>()),
    Row(FmField<&FM::mpxPowerLimit>, InParameters<&P::mpxPowerLimitDbr>()),
    Row(FmField<&FM::mpxClipperEnabled>, InParameters<&P::mpxClipperEnabled>()),
    Row(FmField<&FM::mpxClipperDrive>, InParameters<&P::mpxClipperDriveDb>()),
    // "Direct soundcard access"
    Row(DirectField<&SO::enabled>, InParameters<&P::directOutputEnabled>()),
    Row(DirectField<&SO::device>, Kept{KeptFor::WrittenBack}),
    Row(DirectField<&SO::volume>, InParameters<&P::directVolume>()),
    Row(DirectField<&SO::bufferSize>, Kept{KeptFor::LiveRun}),
    Row(DirectField<&SO::sendToHost>, InParameters<&P::hostOutput>()),
    Row(DirectField<&SO::asioOverrideChannel>, Kept{KeptFor::WrittenBack}),
    // "Low latency output"
    Row(LowLatencyField<&SO::enabled>, InParameters<&P::lowLatencyOutputEnabled>()),
    Row(LowLatencyField<&SO::device>, Kept{KeptFor::WrittenBack}),
    Row(LowLatencyField<&SO::volume>, Kept{KeptFor::WrittenBack}),
    Row(LowLatencyField<&SO::bufferSize>, Kept{KeptFor::LiveRun}),
    Row(LowLatencyField<&SO::asioOverrideChannel>, Kept{KeptFor::WrittenBack}),
    // "ASIO"
    Row(AsioField<&AS::enabled>, Kept{KeptFor::WrittenBack}),
    Row(AsioField<&AS::driver>, Kept{KeptFor::Startup}),
    // "Soundcard - Normal output"
    Row(NormalOutputField<&SO::enabled>, Kept{KeptFor::LiveRun}),
    Row(NormalOutputField<&SO::device>, Kept{KeptFor::WrittenBack}),
    Row(NormalOutputField<&SO::volume>, Kept{KeptFor::LiveRun}),
    Row(NormalOutputField<&SO::bufferSize>, Kept{KeptFor::LiveRun}),
    Row(NormalOutputField<&SO::asioOverrideChannel>, Kept{KeptFor::WrittenBack}),
    // "Soundcard - Input"
    Row(InputField<&SI::device>, Kept{KeptFor::WrittenBack}),
    Row(InputField<&SI::sampleRate>, Kept{KeptFor::LiveRun}),
    Row(InputField<&SI::bufferSize>, Kept{KeptFor::LiveRun}),
    Row(InputField<&SI::asioOverrideChannel>, Kept{KeptFor::WrittenBack}),
    // "Quorvane Dynamic Settings"
    Row(DynamicField<&DY::pollFileName>, Ruled{LandingRule::FileText}),
    Row(DynamicField<&DY::pollEnabled>, Kept{KeptFor::RunLoop}),
    // "Presets"
    Row(PresetField<&PR::recentFiles>, Kept{KeptFor::Startup}),
};

// The record value whose parameter in force is `parameter` (record value plus offset), with
// the fewest significant digits: the punch 1.475 in force is the file's 0.225, not the
// 0.22500002 that a plain subtraction leaves in float arithmetic.
float RecordValueBehind(float parameter, float offset) {
    // Float subtraction may leave a rounding tail here, so this is only the starting point of the
    // search and the fallback when the search finds nothing.
    const float plain = parameter - offset;
    // In scientific form the precision counts the digits after the point, so the loop tries one to
    // nine significant digits, and nine are enough to identify any float. For 1.475 in force,
    // 2e-01 gives 1.45 and 2.3e-01 gives 1.48, both rejected; 2.25e-01 gives 1.475 and ends the
    // search at precision 2.
    for (int precision = 0; precision < 9; ++precision) {
        // The longest text is a sign, nine digits, a point and a four-character exponent, 15
        // characters in all. The buffer therefore has room to spare, and the error code of
        // to_chars needs no check.
        char digits[48];
        const auto written = std::to_chars(digits, digits + sizeof digits, plain,
                                           std::chars_format::scientific, precision);
        // from_chars leaves its output untouched when it fails, so starting from plain keeps
        // candidate a defined value in that case too.
        float candidate = plain;
        std::from_chars(digits, written.ptr, candidate);
        // The sum repeats the addition that InForceValue makes on landing. A candidate that passes
        // will therefore land on the very parameter it was captured from, so capturing and
        // applying again does not let the value drift. Comparing candidate with plain instead
        // would bring the rounding tail back into the file.
        if (candidate + offset == parameter) {
            return candidate;
        }
    }
    // Reached when no candidate adds back to the parameter. NaN ends here because it never
    // compares equal, and so does a value lost in the subtraction: with the offset -1, a parameter
    // of 1e-10 gives plain 1, and 1 - 1 is 0, not 1e-10. The nearest available value is returned
    // rather than an error.
    return plain;
}

// The landing direction for Parameters: an extra loudness of 1.5 in the record becomes 0.5 in
// force with its offset of -1. Must stay the exact counterpart of RecordValue, whose digit search
// tests against this addition.
template <typename T> T InForceValue(const ParameterRef<T>& to, const T& value) {
    if constexpr (std::is_same_v<T, float>) {
        // A row without an offset skips the addition, so its value arrives bit for bit; even
        // adding 0 would turn a negative zero into a positive one.
        return to.offset == 0.0f ? value : value + to.offset;
    } else {
        // Chosen at compile time, so the addition above need not compile for T. Row has already
        // refused a non-zero offset for these types, and nothing is lost by ignoring it.
        return value;
    }
}

// The capture direction for Parameters, undoing InForceValue: an extra loudness of 0.5 in force
// becomes 1.5 in the record again.
template <typename T> T RecordValue(const ParameterRef<T>& to, const T& parameter) {
    if constexpr (std::is_same_v<T, float>) {
        // The digit search is needed only where an offset was added. Without one the parameter
        // already is the record value, and searching would merely format and parse it to arrive at
        // the same number.
        return to.offset == 0.0f ? parameter : RecordValueBehind(parameter, to.offset);
    } else {
        return parameter;
    }
}

// Left without a definition on purpose of use: only the two reference kinds below have a Type and
// a side, so asking for those of Kept or Ruled is a compile error. A new kind of target needs its
// own specialisation before the copy loops accept it.
template <typename To> struct Landed;
template <typename T> struct Landed<ParameterRef<T>> {
    using Type = T;
    // LandRecordIn and CaptureLanded branch on this with if constexpr, because a ParameterRef is
    // handed processor.parameters while an ObjectRef is handed the processor itself.
    static constexpr bool inObject = false;
};
template <typename T> struct Landed<ObjectRef<T>> {
    using Type = T;
    static constexpr bool inObject = true;
};

// Rows built without Converted have a null pointer here and are copied as they are. Used for both
// directions, so it cannot tell a record value from one in force.
template <typename T> T Convert(const ObjectRef<T>& to, const T& value) {
    return to.convert != nullptr ? to.convert(value) : value;
}

// Every row that lands in a field, with its record field of the same element type.
template <typename Visit> void ForEachLandedField(Visit visit) {
    // Rows are visited in table order. Each row writes its own target and reads no other row's
    // result, so the copying itself does not depend on that order.
    for (const SettingLanding& row : kLandings) {
        std::visit(
            [&](const auto& to) {
                using To = std::remove_cvref_t<decltype(to)>;
                // Has to be if constexpr: with an ordinary if, the call below would be
                // instantiated for Kept and Ruled too, and Landed has no Type for them.
                if constexpr (!std::is_same_v<To, Kept> && !std::is_same_v<To, Ruled>) {
                    // std::get throws when the variant holds another alternative. That cannot
                    // happen for a row built by Row, which accepts a reference target only with
                    // the field's own element type.
                    visit(std::get<FieldRef<typename Landed<To>::Type>>(row.field), to);
                }
            },
            row.to);
    }
}

} // namespace

// Gives a view of the whole table, including the Kept and Ruled rows that the copy functions skip,
// so a reader can find out how any listed field is treated.
std::span<const SettingLanding> SettingLandings() {
    // The table has static storage duration, so the span stays valid for as long as the program
    // runs.
    return kLandings;
}

// Lands every row that has a target, but no Ruled field. ApplySettings therefore raises low band
// targets in the record before calling this, and afterwards sets pre-emphasis, the channel delay
// and the very deep bass level itself. The noise gate thresholds also have to wait, since they are
// computed from the noise level landed here.
void LandRecord(const SettingsRecord& record, Processor& processor) {
    // A null object means no filter, so the parameters and all objects are written.
    LandRecordIn(record, processor, nullptr);
}

// With an object given, only the rows that live in that object are written; ApplyRdsSettings uses
// this to refresh the RDS codes and flags while the rest of the processing keeps its values. Since
// null stands for everything, a caller that wants a partial landing must pass the address of an
// existing object.
void LandRecordIn(const SettingsRecord& record, Processor& processor, const void* object) {
    ForEachLandedField([&](const auto& field, const auto& to) {
        using To = std::remove_cvref_t<decltype(to)>;
        // One bound serves both sides, because Row has checked that the target takes exactly this
        // many elements.
        for (int index = 0; index < field.size; ++index) {
            if constexpr (Landed<To>::inObject) {
                // Objects are told apart by address, not by type, so the caller has to pass the
                // same object that the row's path through this processor leads to.
                if (object == nullptr || to.object(processor) == object) {
                    // The conversion comes before the store, so the object never holds the
                    // unconverted value: a clip ratio of -3 is written straight away as
                    // kNoClipping.
                    to.at(processor, index) = Convert(to, field.read(record, index));
                }
            } else if (object == nullptr) {
                // Parameters belong to no processing object, so a landing restricted to one leaves
                // them all alone.
                to.at(processor.parameters, index) = InForceValue(to, field.read(record, index));
            }
        }
    });
}

// Overwrites only the fields whose rows have a target and leaves the others as the caller filled
// them. CaptureSettings therefore copies processor.settings into the record first; making that
// copy afterwards would replace the captured values with stored ones.
void CaptureLanded(const Processor& processor, SettingsRecord& record) {
    ForEachLandedField([&](const auto& field, const auto& to) {
        using To = std::remove_cvref_t<decltype(to)>;
        for (int index = 0; index < field.size; ++index) {
            if constexpr (Landed<To>::inObject) {
                // The conversion is applied on the way out too, so a negative clip ratio that
                // reached the object by another path is still recorded as kNoClipping.
                field.at(record, index) = Convert(to, to.read(processor, index));
            } else {
                // Takes the row's offset off again, so the record holds the number in the form a
                // settings file uses, ready to be written out or landed once more.
                field.at(record, index) = RecordValue(to, to.read(processor.parameters, index));
            }
        }
    });
}

} // namespace quorvane
