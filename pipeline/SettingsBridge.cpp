#include "pipeline/SettingsBridge.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pipeline/SettingsLanding.h"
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

// Texts are taken only from a file: a record's empty text keeps the one in force.
void KeepTextUnlessGiven(std::string& home, std::string& inForce) {
    if (home.empty()) {
        home = std::move(inForce);
    }
}

} // namespace

void CaptureSettings(const Processor& processor, SettingsRecord& record) {
    // What lands nowhere else is in force in the processor's own record.
    record = processor.settings;
    CaptureLanded(processor, record);
    // The rules of the landing table.
    record.multibandCompressor.delayEnabled = false; // NotKept
    // ChannelDelay: the delay in force, not the flag, says whether the channel delay is on.
    record.channelDelay.leftDelay = processor.channelDelayBlock->delaySeconds;
    record.channelDelay.enabled = processor.channelDelayBlock->delayOn ||
                                  std::fabs(record.channelDelay.leftDelay) > kChannelDelayThreshold;
    // PreEmphasis: the time is the emphasis filters' mode.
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
    // VeryDeepBassLevel: captured like the others (it is always 0 in force).
    record.common.veryDeepBassRelativeClipLevel = processor.parameters.veryDeepBassClipLevel;
    // FileText: only a file's texts are applied.
    record.fmTransmitter.rdsPsText.clear();
    record.fmTransmitter.rdsRadioText.clear();
    record.dynamic.pollFileName.clear();
}

void ApplySettings(const SettingsRecord& record, Processor& processor) {
    SettingsRecord& home = processor.settings;
    // FileText: texts in force stay unless the record brings new ones.
    std::string psText = std::move(home.fmTransmitter.rdsPsText);
    std::string radioText = std::move(home.fmTransmitter.rdsRadioText);
    std::string pollFileName = std::move(home.dynamic.pollFileName);
    home = record;
    KeepTextUnlessGiven(home.fmTransmitter.rdsPsText, psText);
    KeepTextUnlessGiven(home.fmTransmitter.rdsRadioText, radioText);
    KeepTextUnlessGiven(home.dynamic.pollFileName, pollFileName);
    // Values held before they land. A band target below unity gain would turn every band down
    // for good; a disabled channel delay is a delay of 0 s.
    for (float& target : home.preCompressor.maximumVolume) {
        target = std::max(target, kLowestBandTarget);
    }
    for (float& target : home.multibandCompressor.maximumVolume) {
        target = std::max(target, kLowestBandTarget);
    }
    if (!home.channelDelay.enabled) {
        home.channelDelay.leftDelay = 0.0f;
    }

    LandRecord(home, processor);

    // The rules of the landing table.
    Parameters& parameters = processor.parameters;
    parameters.veryDeepBassClipLevel = 0.0f; // VeryDeepBassLevel
    // PreEmphasis: other times switch pre-emphasis off; the emphasis filters keep their mode.
    const int emphasisTime = home.fmTransmitter.preEmphasisTime;
    parameters.preEmphasis = home.fmTransmitter.preEmphasize && IsEmphasisTime(emphasisTime);
    if (IsEmphasisTime(emphasisTime)) {
        for (auto& filter : processor.emphasisFilters) {
            filter->emphasisMode = emphasisTime == 50 ? kEmphasisMode50 : kEmphasisMode75;
        }
    }
    // ChannelDelay
    processor.channelDelayBlock->delayOn = home.channelDelay.enabled;
    processor.channelDelayBlock->delaySeconds = home.channelDelay.leftDelay;
    // The noise gate's band thresholds follow from its noise level and relative levels.
    MultibandDynamics& gate = *processor.noiseGate;
    for (int band = 1; band <= kNoiseGateBands; ++band) {
        gate.targetLevel[band] =
            NoiseGateTarget(parameters.noiseLevel,
                            parameters.relativeNoiseGateLevel[static_cast<std::size_t>(band - 1)]);
    }
    ApplyRdsScripts(record.fmTransmitter, *processor.rdsEncoder);
}

void ApplyRdsSettings(const SettingsRecord& record, Processor& processor) {
    LandRecordIn(record, processor, processor.rdsEncoder.get());
    ApplyRdsScripts(record.fmTransmitter, *processor.rdsEncoder);
}

void ApplyRdsScripts(const FmTransmitterSettings& fm, RdsEncoder& rds) {
    // FileText: a script that a file holds replaces the one in force (at the running one's
    // end).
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
