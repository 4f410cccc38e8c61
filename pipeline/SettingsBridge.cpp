#include "pipeline/SettingsBridge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"

namespace quorvane {

namespace {

// The settings' calibration points are the filter's.
constexpr bool SameCalibrationPoints() {
    for (std::size_t i = 0; i < kCalibrationPoints; ++i) {
        if (static_cast<float>(kCalibrationFrequencies[i]) != CalibrationFilter::kFrequencies[i]) {
            return false;
        }
    }
    return CalibrationFilter::kPoints == kCalibrationPoints;
}
static_assert(SameCalibrationPoints());

constexpr int kEmphasisMode50 = 0;        // emphasis filter mode of 50 us
constexpr int kEmphasisMode75 = 1;        // and of 75 us
constexpr float kLowestBandTarget = 1.0f; // band target levels never go below this

// Pre-emphasis acts only with one of the two standard time constants.
bool IsEmphasisTime(int microseconds) {
    return microseconds == 50 || microseconds == 75;
}

// The noise gate's band thresholds: the noise level is a percentage of full scale (327.68
// per percent), shared out among the bands (0.125), scaled per band; never quite zero.
float NoiseGateTarget(float noiseLevel, float relativeLevel) {
    return std::max(0.1f, relativeLevel * noiseLevel * 327.68f * 0.125f);
}

// A negative clip ratio is the record's and the dynamics' way of saying no clipping.
float ClipRatio(float ratio) {
    return ratio < 0.0f ? kNoClipping : ratio;
}

// Each pairing of a record field with the field in force in a processing object is stated
// once, in a Pair... function, and walked in both directions: ToRecord captures the value in
// force, ToObject applies the record's. A conversion, when given, is the same both ways.
struct ToRecord {
    template <typename R, typename F> void operator()(R& record, const F& inForce) const {
        record = inForce;
    }
    template <typename R, typename F, typename Convert>
    void operator()(R& record, const F& inForce, Convert convert) const {
        record = convert(inForce);
    }
};
struct ToObject {
    template <typename R, typename F> void operator()(const R& record, F& inForce) const {
        inForce = record;
    }
    template <typename R, typename F, typename Convert>
    void operator()(const R& record, F& inForce, Convert convert) const {
        inForce = convert(record);
    }
};

// "Stereo": the image settings held by an image instance.
template <typename Stereo, typename Image, typename Move>
void PairImage(Stereo& stereo, Image& image, Move move) {
    move(stereo.centerBass, image.centerBass);
    move(stereo.azimuthLimit, image.azimuthLimit);
    move(stereo.azimuthChangeSpeed, image.azimuthSpeed);
    move(stereo.imagePhaseAmplifier, image.phaseAmplifier);
    move(stereo.imagePhaseMaximumAngle, image.maxAngle);
    move(stereo.imagePhaseMaximumSeparationStrength, image.maxSeparation);
    move(stereo.imageWidthAmplifier, image.widthAmplifier);
    move(stereo.extraPhaseShift, image.extraPhase);
    move(stereo.monoOrStereoOnly, image.monoStereo);
}

// "Pre Compressor" and "Multiband Compressor", with the stereo boost that the multiband
// compressor does. File band numbers start at 1 for the pre compressor and at -1 for the
// multiband compressor; both map to object bands from 1.
template <typename Record, typename Dynamics, typename Move>
void PairBands(Record& record, Dynamics& pre, Dynamics& mb, Move move) {
    auto& p = record.preCompressor;
    for (int i = 0; i < kPreCompressorBands; ++i) {
        const auto index = static_cast<std::size_t>(i);
        move(p.maximumVolume[index], pre.targetLevel[i + 1]);
        move(p.attackSpeed[index], pre.upSpeed[i + 1]);
        move(p.decaySpeed[index], pre.downSpeed[i + 1]);
    }
    auto& m = record.multibandCompressor;
    for (int i = 0; i < kMultibandBands; ++i) {
        const auto index = static_cast<std::size_t>(i);
        move(m.maximumVolume[index], mb.targetLevel[i + 1]);
        move(m.attackSpeed[index], mb.upSpeed[i + 1]);
        move(m.decaySpeed[index], mb.downSpeed[i + 1]);
        move(m.relativeClipPosition[index], mb.clipRatio[i + 1], ClipRatio);
        move(m.equalizerPosition[index], mb.equalizerGain[i + 1]);
    }
    move(m.clippingEnabled, mb.clippingOn);
    move(m.postprocessingEnabled, mb.postprocessingOn);
    move(m.equalizerEnabled, mb.equalizerOn);
    move(m.equalizeAfterCompression, mb.equalizeAfterCompression);
    move(m.aboveTopLimiter, mb.aboveTop);
    move(m.attackSpeedsLinked, mb.attackSpeedsLinked);
    move(m.decaySpeedsLinked, mb.decaySpeedsLinked);
    move(m.finalLimiterValue, mb.sumLimitValue);
    move(m.finalLimiterDecaySpeed, mb.finalLimiterDecaySpeed);
    move(m.finalLimiterClipping, mb.finalLimiterClipping);
    auto& stereo = record.stereo;
    move(stereo.boostStrength, mb.boostStrength);
    move(stereo.boostMaximumAmplification, mb.boostMaxAmplification);
    move(stereo.boostMultiplier, mb.boostMultiplier);
    move(stereo.boostNeverReduce, mb.boostNeverReduce);
}

// "Singleband Compressor" and the "Output Filter" band edges.
template <typename Record, typename Singleband, typename Filter, typename Move>
void PairLevelObjects(Record& record, Singleband& singleband, Filter& outputFilter, Move move) {
    move(record.outputFilter.lowpassHz, outputFilter.upperHz);
    move(record.outputFilter.highpassHz, outputFilter.highpassHz);
    auto& s = record.singlebandCompressor;
    move(s.maximumVolume, singleband.maximumVolume);
    move(s.attackSpeed, singleband.attackSpeed);
    move(s.decaySpeed, singleband.decaySpeed);
    move(s.aboveTopLimiter, singleband.aboveTopLimiter);
}

// The transmitter calibration points.
template <typename Fm, typename Calibration, typename Move>
void PairCalibration(Fm& fm, Calibration& calibration, Move move) {
    move(fm.calibrationVolume, calibration.calGain);
    move(fm.calibrationPhaseShift, calibration.calPhase);
}

// The RDS codes and flags, in force in the encoder.
static_assert(kAlternativeFrequencies == RdsEncoder::kAlternativeFrequencyEntries);
template <typename Fm, typename Rds, typename Move> void PairRds(Fm& fm, Rds& rds, Move move) {
    move(fm.rdsPi, rds.pi);
    move(fm.rdsPty, rds.pty);
    move(fm.rdsTp, rds.tp);
    move(fm.rdsTa, rds.ta);
    move(fm.rdsMusic, rds.music);
    move(fm.rdsArtificialHead, rds.artificialHead);
    move(fm.rdsCompressed, rds.compressed);
    move(fm.rdsDynamicPty, rds.dynamicPty);
    move(fm.rdsAlternativeFrequency, rds.alternativeFrequencies);
    move(fm.rdsRadioTextEnabled, rds.radioTextEnabled);
    move(fm.rdsClockTimeEnabled, rds.clockTimeEnabled);
}

void CaptureBandSettings(const Processor& processor, SettingsRecord& record) {
    PairBands(record, *processor.preCompressor, *processor.multibandCompressor, ToRecord{});
    CaptureImageSettings(*processor.imageProcessor, record.stereo);
}

void ApplyBandSettings(const SettingsRecord& record, Processor& processor) {
    MultibandDynamics& gate = *processor.noiseGate;
    for (int b = 1; b <= kNoiseGateBands; ++b) {
        gate.targetLevel[b] =
            NoiseGateTarget(record.noiseGate.noiseLevel,
                            record.noiseGate.relativeLevel[static_cast<std::size_t>(b - 1)]);
    }
    PairBands(record, *processor.preCompressor, *processor.multibandCompressor, ToObject{});
    ApplyImageSettings(record.stereo, *processor.imageProcessor);
}

} // namespace

void CaptureImageSettings(const StereoImageProcessor& image, StereoSettings& stereo) {
    PairImage(stereo, image, ToRecord{});
}

void ApplyImageSettings(const StereoSettings& stereo, StereoImageProcessor& image) {
    PairImage(stereo, image, ToObject{});
}

void CaptureSettings(const Processor& processor, SettingsRecord& record) {
    // Settings without a home elsewhere are in force in the processor's own record.
    record = processor.settings;
    CaptureFromParameters(processor.parameters, record);
    // Read into the record only: nothing keeps it in force.
    record.multibandCompressor.delayEnabled = false;
    // Parameters that live in their processing objects.
    PairLevelObjects(record, std::as_const(processor.singlebandState->singleband),
                     std::as_const(*processor.outputFilter), ToRecord{});
    record.channelDelay.leftDelay = processor.channelDelayBlock->delaySeconds;
    record.channelDelay.enabled = processor.channelDelayBlock->delayOn;
    // The delay in force, not the flag, says whether the channel delay is on.
    if (std::fabs(record.channelDelay.leftDelay) > kChannelDelayThreshold) {
        record.channelDelay.enabled = true;
    }
    CaptureBandSettings(processor, record);
    PairCalibration(record.fmTransmitter, std::as_const(*processor.calibrationFilter), ToRecord{});
    switch (processor.blockEmphasis->emphasisMode) {
    case kEmphasisMode50:
        record.fmTransmitter.preEmphasisTime = 50;
        break;
    case kEmphasisMode75:
        record.fmTransmitter.preEmphasisTime = 75;
        break;
    default:
        break;
    }
    record.fmTransmitter.preEmphasize = processor.parameters.preEmphasis;
    PairRds(record.fmTransmitter, std::as_const(*processor.rdsEncoder), ToRecord{});
    // The very-deep-bass level is captured like the others (it is always 0 in force).
    record.common.veryDeepBassRelativeClipLevel = processor.parameters.veryDeepBassClipLevel;
    // Only a file's texts are applied.
    record.fmTransmitter.rdsPsText.clear();
    record.fmTransmitter.rdsRadioText.clear();
    record.dynamic.pollFileName.clear();
}

void ApplySettings(const SettingsRecord& record, Processor& processor) {
    SettingsRecord& home = processor.settings;
    // Texts in force stay unless the record brings new ones.
    std::string psText = std::move(home.fmTransmitter.rdsPsText);
    std::string radioText = std::move(home.fmTransmitter.rdsRadioText);
    std::string pollFileName = std::move(home.dynamic.pollFileName);
    home = record;
    if (home.fmTransmitter.rdsPsText.empty()) {
        home.fmTransmitter.rdsPsText = std::move(psText);
    }
    if (home.fmTransmitter.rdsRadioText.empty()) {
        home.fmTransmitter.rdsRadioText = std::move(radioText);
    }
    if (home.dynamic.pollFileName.empty()) {
        home.dynamic.pollFileName = std::move(pollFileName);
    }

    // A disabled channel delay is a delay of 0 s.
    if (!home.channelDelay.enabled) {
        home.channelDelay.leftDelay = 0.0f;
    }
    // A band target below unity gain would turn every band down for good.
    for (float& target : home.preCompressor.maximumVolume) {
        target = std::max(target, kLowestBandTarget);
    }
    for (float& target : home.multibandCompressor.maximumVolume) {
        target = std::max(target, kLowestBandTarget);
    }

    Parameters& parameters = processor.parameters;
    LandInParameters(record, parameters);
    parameters.veryDeepBassClipLevel = 0.0f;
    // Other times switch pre-emphasis off; the emphasis filters keep their mode.
    const int emphasisTime = record.fmTransmitter.preEmphasisTime;
    parameters.preEmphasis = record.fmTransmitter.preEmphasize && IsEmphasisTime(emphasisTime);
    if (IsEmphasisTime(emphasisTime)) {
        for (auto& filter : processor.emphasisFilters) {
            filter->emphasisMode = emphasisTime == 50 ? kEmphasisMode50 : kEmphasisMode75;
        }
    }

    PairLevelObjects(record, processor.singlebandState->singleband, *processor.outputFilter,
                     ToObject{});
    processor.channelDelayBlock->delayOn = home.channelDelay.enabled;
    processor.channelDelayBlock->delaySeconds = home.channelDelay.leftDelay;
    ApplyBandSettings(home, processor);
    PairCalibration(record.fmTransmitter, *processor.calibrationFilter, ToObject{});
    ApplyRdsSettings(record.fmTransmitter, *processor.rdsEncoder);
}

void ApplyRdsSettings(const FmTransmitterSettings& fm, RdsEncoder& rds) {
    PairRds(fm, rds, ToObject{});
    // A script that a file holds replaces the one in force (at the running one's end).
    if (!fm.rdsPsText.empty()) {
        rds.psScript.set(fm.rdsPsText);
    }
    if (!fm.rdsRadioText.empty()) {
        rds.rtScript.set(fm.rdsRadioText);
    }
}

namespace {

constexpr std::size_t kPsDisplayWidth = 8; // characters of a receiver's PS display

// A PS text of one frame longer than the display, with neither scroll nor split marks, is cut
// to its first 8 characters on air: the station should know. Fields and files are not read.
void CheckProgrammeServiceText(const std::string& text, std::vector<std::string>& warnings) {
    RdsTextScript script;
    script.set(text);
    ScriptFrame frame;
    while (script.nextFrame(frame, ScriptServices{})) {
        if (frame.scroll == 0 && frame.split == 0 && frame.text.size() > kPsDisplayWidth) {
            warnings.push_back("Warning: [FM Transmitter] RDS PS text \"" + text +
                               "\" is longer than the 8 characters of the display and is cut; "
                               "start it with \"<:\" to scroll it or \"|:\" to show it word by "
                               "word\n");
            return;
        }
    }
}

} // namespace

bool LoadSettingsFile(Processor& processor, const std::string& path, SettingsReport* report) {
    SettingsRecord record;
    CaptureSettings(processor, record);
    // No sound-card layer in this build: device names match nothing and keep the devices.
    const bool read = ReadSettingsFile(record, path, DeviceNames{}, report);
    if (report != nullptr && !record.fmTransmitter.rdsPsText.empty()) {
        CheckProgrammeServiceText(record.fmTransmitter.rdsPsText, report->warnings);
    }
    ApplySettings(record, processor);
    return read;
}

void LoadSettings(Processor& processor, const IniFile& ini, std::vector<std::string>* warnings) {
    SettingsRecord record;
    CaptureSettings(processor, record);
    ReadSettings(record, ini, DeviceNames{}, warnings);
    ApplySettings(record, processor);
}

bool WriteSettingsFile(const Processor& processor, const std::string& path,
                       const IniFile* commentsFrom) {
    SettingsRecord record;
    CaptureSettings(processor, record);
    // A complete file carries the texts in force too: the encoder's scripts.
    record.fmTransmitter.rdsPsText = processor.rdsEncoder->psScript.source;
    record.fmTransmitter.rdsRadioText = processor.rdsEncoder->rtScript.source;
    record.dynamic.pollFileName = processor.settings.dynamic.pollFileName;
    return WriteSettingsFile(record, path, DeviceNames{}, commentsFrom);
}

} // namespace quorvane
