/*
 * Follows settings from the text of a file into the parameters and stage objects of a Processor,
 * and back out through a capture or a written file. A fixture provides a temporary folder in which
 * small files are written and loaded. A table of such files pins down how single keys are
 * converted, limited or ignored, while other tests compare whole records so that a stray change to
 * a neighbouring setting shows up as well. Values that stages derive on a refresh can be checked
 * only after a ProcessSample call that follows the load.
 */
#include "pipeline/SettingsBridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pipeline/Processor.h"
#include "settings/NumberText.h"
#include "settings/SettingsFile.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"

namespace quorvane {
namespace {

using test::PrintTo;

// The record starts out with the built-in defaults, so a field that the capture leaves alone reads
// as its default.
SettingsRecord Captured(const Processor& processor) {
    SettingsRecord record;
    CaptureSettings(processor, record);
    return record;
}

// Base of the tests that need files: it owns the folder, and what a test writes there goes away
// with it.
class SettingsBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        // A folder of its own per process, so parallel runs of other builds never share it.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-bridge-XXXXXX").string();
        // mkdtemp replaces the X characters in the string's own buffer, so the path must be built
        // from pattern after the call. On failure the path stays empty.
        directory =
            ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
        // A fatal failure in SetUp keeps the test body from running, so no test writes files
        // relative to an empty folder path.
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Writes a settings file and returns its path. The temporary stream is destroyed at the end of
    // its statement, which flushes and closes the file before a loader opens it. Binary mode keeps
    // the line ends as given, and a repeated name replaces the earlier file.
    std::string File(const std::string& name, const std::string& contents) const {
        const std::filesystem::path path = directory / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    std::filesystem::path directory;
};

// A fresh processor's parameters in force are the key table's defaults, wherever they live.
TEST(SettingsBridgeDefaultsTest, FreshProcessorCapturesTheBuiltInDefaults) {
    const Processor processor;
    // The punch is held as 1.475 in force; the capture finds the 0.225 it came from, not the
    // float one step away that taking 1.25 off again would leave.
    const SettingsRecord expected;
    // States the premise of this test: were the two floats equal, the check could not tell a
    // restored 0.225 from a plain subtraction.
    ASSERT_NE(1.475f - 1.25f, 0.225f);
    const SettingsRecord captured = Captured(processor);
    // The text is compared as well as the record because its failure message shows the differing
    // values, where the comparison with == yields only true or false.
    EXPECT_EQ(SettingsText(captured), SettingsText(expected));
    EXPECT_TRUE(captured == expected);
}

TEST_F(SettingsBridgeTest, FileWithOnlyPreAmplifierChangesNothingElse) {
    Processor processor;
    // Captured before the load, so the single field edited below is the only difference allowed
    // afterwards.
    SettingsRecord expected = Captured(processor);
    expected.common.preAmplifier = 2.0f;
    EXPECT_TRUE(LoadSettingsFile(processor, File("pre.qvp", "[Common]\nPre amplifier=2\n")));
    EXPECT_EQ(processor.parameters.preAmplifier, 2.0f);
    const SettingsRecord captured = Captured(processor);
    EXPECT_EQ(SettingsText(captured), SettingsText(expected));
    EXPECT_TRUE(captured == expected);
}

TEST_F(SettingsBridgeTest, UnreadableFileIsReportedAndKeepsTheSettings) {
    Processor processor;
    // 3 differs from the built-in 4, so a failed load that fell back to the defaults would be
    // noticed.
    processor.parameters.preAmplifier = 3.0f;
    const SettingsRecord before = Captured(processor);
    // Two ways to fail: a path that does not exist, and a path that exists but is a folder and so
    // has no text to read.
    EXPECT_FALSE(LoadSettingsFile(processor, (directory / "missing.qvp").string()));
    EXPECT_FALSE(LoadSettingsFile(processor, directory.string()));
    EXPECT_TRUE(Captured(processor) == before);
    EXPECT_EQ(processor.parameters.preAmplifier, 3.0f);
}

// One small file and the check of what it leaves in force. The check is a plain function pointer,
// so its lambda cannot capture anything and must work from the processor alone.
struct ApplyCase {
    const char* name;
    const char* file;
    void (*check)(const Processor&);
};

// GoogleTest finds this overload through the argument's namespace; without it a failing case would
// be printed as raw bytes.
void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name << " loading \"" << c.file << "\"";
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class ApplySettingsTest : public SettingsBridgeTest,
                          public testing::WithParamInterface<ApplyCase> {};

// Each case gets a processor of its own, so keys absent from its file are at their built-in
// values, which some checks rely on for the untouched bands.
TEST_P(ApplySettingsTest, ParametersInForce) {
    Processor processor;
    ASSERT_TRUE(LoadSettingsFile(processor, File("case.qvp", GetParam().file)));
    GetParam().check(processor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySettingsTest,
    testing::ValuesIn(std::vector<ApplyCase>{
        {"ScreenRefreshSpeedAndQuality",
         "[Quorvane Configuration]\nCPU usage - Screen refresh speed=2.5\nCPU usage - Quality=2\n",
         [](const Processor& p) {
             EXPECT_EQ(p.parameters.screenRefreshSpeed, 2.5f);
             EXPECT_EQ(p.parameters.quality, 2);
         }},
        {"ExtraLoudnessInForceIsValueMinusOne", "[Common]\nExtra loudness=1.5\nMode=Basic\n",
         [](const Processor& p) {
             // 1.5 in the file becomes 1.5 - 1 = 0.5 in force, and the capture adds the one back.
             // The numbers are exact in binary, so plain equality holds.
             EXPECT_EQ(p.parameters.extraLoudness, 0.5f);
             EXPECT_EQ(Captured(p).common.extraLoudness, 1.5f);
         }},
        {"PunchInForceIsValuePlusOneQuarter", "[Common]\nExtra loudness - Punchy=0.5\n",
         [](const Processor& p) {
             // 0.5 + 1.25 = 1.75 in force; the capture has to return the file's 0.5, not the
             // shifted value.
             EXPECT_EQ(p.parameters.punch, 1.75f);
             EXPECT_EQ(Captured(p).common.punchy, 0.5f);
         }},
        {"VeryDeepBassLevelAlwaysZero",
         "[Common]\nExtra loudness - Very deep bass relative clipping level=0.7\n",
         [](const Processor& p) {
             // The 0.7 from the file is dropped on loading, so neither the parameter nor a capture
             // shows it.
             EXPECT_EQ(p.parameters.veryDeepBassClipLevel, 0.0f);
             EXPECT_EQ(Captured(p).common.veryDeepBassRelativeClipLevel, 0.0f);
         }},
        {"PreEmphasisSeventyFive", "[FM Transmitter]\nPre-emphasize=1\nPre-emphasis time=75\n",
         [](const Processor& p) {
             EXPECT_TRUE(p.parameters.preEmphasis);
             EXPECT_EQ(Captured(p).fmTransmitter.preEmphasisTime, 75);
             // The two filters must agree on the mode, since de-emphasis can only undo the curve
             // that the emphasis applied.
             EXPECT_EQ(p.emphasisFilters[EmphasisRole::blockEmphasis]->emphasisMode, 1);
             EXPECT_EQ(p.emphasisFilters[EmphasisRole::deEmphasis]->emphasisMode, 1);
         }},
        {"PreEmphasisSixtyIsOff", "[FM Transmitter]\nPre-emphasize=1\nPre-emphasis time=60\n",
         [](const Processor& p) {
             // A time of 60 overrides the flag: pre-emphasis stays off although the file asks for
             // it, and the capture reports what is in force.
             EXPECT_FALSE(p.parameters.preEmphasis);
             EXPECT_FALSE(Captured(p).fmTransmitter.preEmphasize);
         }},
        {"PreEmphasisFiftyNeedsItsFlag",
         "[FM Transmitter]\nPre-emphasize=0\nPre-emphasis time=50\n",
         [](const Processor& p) { EXPECT_FALSE(p.parameters.preEmphasis); }},
        {"DisabledChannelDelayIsNoDelay", "[Channel Delay]\nEnabled=0\nLeft Delay=0.01\n",
         [](const Processor& p) {
             // Enabled=0 wipes the delay itself, even in the stored settings, so the 0.01 is not
             // remembered for a later switch-on.
             EXPECT_EQ(p.settings.channelDelay.leftDelay, 0.0f);
             EXPECT_EQ(p.channelDelayBlock->delaySeconds, 0.0f);
             EXPECT_FALSE(Captured(p).channelDelay.enabled);
         }},
        {"PreCompressorTargetAtLeastOne", "[Pre Compressor]\nMaximum volume - Band 2=0.5\n",
         [](const Processor& p) {
             // The record counts bands from 0 and the compressor from 1: band 2 is
             // maximumVolume[1] and targetLevel[2]. Its 0.5 is raised to the floor of 1, while
             // band 1 keeps the built-in 34920.
             EXPECT_EQ(p.settings.preCompressor.maximumVolume[1], 1.0f);
             EXPECT_EQ(p.settings.preCompressor.maximumVolume[0], 34920.0f);
             EXPECT_EQ(p.preCompressor->targetLevel[2], 1.0f);
             EXPECT_EQ(p.preCompressor->targetLevel[1], 34920.0f);
         }},
        {"NoiseGateTargetsFromTheNoiseLevel",
         "[Noise Gate]\nNoise level=1\nRelative noise gate level - Band 1=1\n"
         "Relative noise gate level - Band 2=2\n",
         [](const Processor& p) {
             // Noise level 1 gives 1 * 327.68 * 0.125 = 40.96 at a relative level of 1, and twice
             // that, 81.92, at a relative level of 2.
             EXPECT_FLOAT_EQ(p.noiseGate->targetLevel[1], 40.96f);
             EXPECT_FLOAT_EQ(p.noiseGate->targetLevel[2], 81.92f);
         }},
        {"SilentNoiseGateKeepsATinyTarget", "[Noise Gate]\nNoise level=0\n",
         [](const Processor& p) {
             // A noise level of 0 would make each target 0; the target stops at 0.1 instead, so it
             // stays above zero.
             for (int b = 1; b <= 7; ++b) {
                 EXPECT_EQ(p.noiseGate->targetLevel[b], 0.1f) << b;
             }
         }},
        {"MultibandBandsMapFromMinusOne",
         "[Multiband Compressor]\nMaximum volume - Band -1=1234\nAttack speed - Band 8=0.001\n"
         "Relative clip position - Band 3=-1\nFinal limiter value=0.5\n"
         "[Stereo]\nStereo Boost strength=2\n",
         [](const Processor& p) {
             // File bands start at -1 and the compressor's at 1, so the index is the band plus 2:
             // -1 goes to 1, 3 to 5 and 8 to 10. In the record the offset is 1, which puts band -1
             // at index 0.
             EXPECT_EQ(p.multibandCompressor->targetLevel[1], 1234.0f);
             EXPECT_EQ(p.multibandCompressor->upSpeed[10], 0.001f);
             EXPECT_EQ(p.multibandCompressor->clipRatio[5], 20.0f);
             EXPECT_EQ(p.multibandCompressor->sumLimitValue, 0.5f);
             // This key stands in the [Stereo] section of the file, yet its value is kept by the
             // multiband compressor.
             EXPECT_EQ(p.multibandCompressor->boostStrength, 2.0f);
             EXPECT_EQ(Captured(p).multibandCompressor.maximumVolume[0], 1234.0f);
         }},
        {"OutputFilterEdgesAndSinglebandLiveInTheirObjects",
         "[Output Filter]\nLowpass filter=12000\nHighpass filter=40\n"
         "[Singleband Compressor]\nMaximum volume=2\n",
         [](const Processor& p) {
             // These values sit in the stage objects and not in the parameters, so a capture has
             // to collect them from there.
             EXPECT_EQ(p.outputFilter->upperHz, 12000.0f);
             EXPECT_EQ(p.outputFilter->highpassHz, 40.0f);
             EXPECT_EQ(p.singlebandState->singleband.maximumVolume, 2.0f);
         }},
        {"MultibandTargetAtLeastOne", "[Multiband Compressor]\nMaximum volume - Band -1=0.2\n",
         [](const Processor& p) {
             EXPECT_EQ(p.settings.multibandCompressor.maximumVolume[0], 1.0f);
         }},
        {"MultibandDelayFlagIsNotKept", "[Multiband Compressor]\nDelay enabled=1\n",
         [](const Processor& p) { EXPECT_FALSE(Captured(p).multibandCompressor.delayEnabled); }},
        {"StereoSwitches", "[Stereo]\nEnabled=0\nStereo Boost Enabled=1\n",
         [](const Processor& p) {
             // Enabled=0 turns off the stereo stage together with azimuth and image, but the boost
             // has a key of its own and stays on.
             EXPECT_FALSE(p.parameters.stereoEnabled);
             EXPECT_FALSE(p.parameters.azimuthEnabled);
             EXPECT_FALSE(p.parameters.imageEnabled);
             EXPECT_TRUE(p.parameters.stereoBoostEnabled);
         }},
        {"StereoImageSettingsLiveInTheFirstImageProcessor",
         "[Stereo]\nCenter bass=1\nAZIMUTH limit=40\nAZIMUTH change speed=12\n"
         "Image phase amplifier=1.5\nImage phase amplifier maximum angle=90\n"
         "Image phase amplifier maximum separation strength=45\nImage width amplifier=1.25\n"
         "Extra phase shift=0.5\nMono or stereo only=-0.5\n",
         [](const Processor& p) {
             // Loading fills the first image processor only; the second receives its copy on a
             // refresh, when it is the one that runs the image.
             const StereoImageProcessor& image = *p.imageProcessor;
             EXPECT_TRUE(image.centerBass);
             EXPECT_EQ(image.azimuthLimit, 40.0f);
             EXPECT_EQ(image.azimuthSpeed, 12.0f);
             EXPECT_EQ(image.phaseAmplifier, 1.5f);
             EXPECT_FLOAT_EQ(image.maxAngle, 0.5f);       // degrees / 180
             EXPECT_FLOAT_EQ(image.maxSeparation, 0.45f); // percent / 100
             EXPECT_EQ(image.widthAmplifier, 1.25f);
             EXPECT_EQ(image.extraPhase, 0.5f);
             EXPECT_EQ(image.monoStereo, -0.5f);
             const SettingsRecord captured = Captured(p);
             // The record holds the converted angle, 90 / 180 = 0.5, so a writer must turn it back
             // into degrees: reading 0.5 again would divide by 180 a second time.
             EXPECT_FLOAT_EQ(captured.stereo.imagePhaseMaximumAngle, 0.5f);
             EXPECT_EQ(captured.stereo.azimuthChangeSpeed, 12.0f);
             EXPECT_EQ(captured.stereo.monoOrStereoOnly, -0.5f);
         }},
        {"NoiseGateLevels", "[Noise Gate]\nNoise level=0\nRelative noise gate level - Band 3=0.5\n",
         [](const Processor& p) {
             EXPECT_EQ(p.parameters.noiseLevel, 0.0f);
             // Band 3 is index 2 here, counted from 0, unlike the gate's own targetLevel, which
             // counts from 1.
             EXPECT_EQ(p.parameters.relativeNoiseGateLevel[2], 0.5f);
             EXPECT_EQ(p.parameters.relativeNoiseGateLevel[3], 1.0f);
         }},
    }),
    test::CaseName());

TEST(SettingsBridgeCaptureTest, ChannelDelayFlagFollowsTheDelayInForce) {
    Processor processor;
    // With the block's switch off, a capture that still says enabled shows that it goes by the
    // delay and ignores this switch.
    processor.channelDelayBlock->delayOn = false;
    processor.channelDelayBlock->delaySeconds = 0.01f;
    EXPECT_TRUE(Captured(processor).channelDelay.enabled);
    // The sign only selects the delayed channel, so it is the magnitude, 0.5 ms, that is held
    // against the limit.
    processor.channelDelayBlock->delaySeconds = -0.0005f;
    EXPECT_FALSE(Captured(processor).channelDelay.enabled); // 1 ms or less counts as none
}

TEST_F(SettingsBridgeTest, RdsTextsComeOnlyFromFilesThatHoldThem) {
    Processor processor;
    RdsEncoder& rds = *processor.rdsEncoder;
    // Stands for a script set before any file is loaded, which a file with its own text must
    // replace.
    rds.psScript.set("2s:START");
    ASSERT_TRUE(
        LoadSettingsFile(processor, File("a.qvp", "[FM Transmitter]\nRDS PS text=2s:STATION\n"
                                                  "RDS RadioText text=30s:Morning show\n")));
    // A station's PS script is not silently dropped.
    EXPECT_EQ(rds.psScript.source, "2s:STATION");
    EXPECT_EQ(rds.rtScript.source, "30s:Morning show");
    // The record leaves the texts empty because they are kept in the encoder, so comparing two
    // captures says nothing about them.
    EXPECT_TRUE(Captured(processor).fmTransmitter.rdsPsText.empty());
    EXPECT_TRUE(Captured(processor).fmTransmitter.rdsRadioText.empty());

    // Covers both ways a file can lack a text: the PS key is present but empty, and the RadioText
    // key is missing. In either case the earlier script stays.
    ASSERT_TRUE(LoadSettingsFile(processor, File("b.qvp", "[FM Transmitter]\nRDS PS text=\n"
                                                          "[Common]\nPre amplifier=3\n")));
    EXPECT_EQ(rds.psScript.source, "2s:STATION");
    EXPECT_EQ(rds.rtScript.source, "30s:Morning show");
}

TEST_F(SettingsBridgeTest, RdsCodesAndFlagsGoToTheEncoderAndBack) {
    Processor processor;
    ASSERT_TRUE(LoadSettingsFile(
        processor, File("rds.qvp", "[FM Transmitter]\nRDS PI=4660\nRDS PTY=10\nRDS TP=1\n"
                                   "RDS TA=1\nRDS Music=0\nRDS Artificial Head=1\n"
                                   "RDS Compressed=0\nRDS Dynamic PTY=1\n"
                                   "RDS Alternative frequency 1=87.6\n"
                                   "RDS Alternative frequency 3=531\n"
                                   "RDS RadioText Enabled=0\nRDS ClockTime Enabled=0\n")));
    const RdsEncoder& rds = *processor.rdsEncoder;
    // The file gives the PI code in decimal: 4660 = 0x1234.
    EXPECT_EQ(rds.pi, 0x1234);
    EXPECT_EQ(rds.pty, 10);
    EXPECT_TRUE(rds.tp);
    EXPECT_TRUE(rds.ta);
    EXPECT_FALSE(rds.music);
    EXPECT_TRUE(rds.artificialHead);
    EXPECT_FALSE(rds.compressed);
    EXPECT_TRUE(rds.dynamicPty);
    // VHF codes count steps of 0.1 MHz above 87.5, so 87.6 MHz is 1.
    EXPECT_EQ(rds.alternativeFrequencies[0], 1);
    // Key 2 is not in the file, so its slot stays 0; the third frequency is not moved up to close
    // the gap.
    EXPECT_EQ(rds.alternativeFrequencies[1], 0);
    // 531 kHz is held as 220 in the encoder, although RdsChainTest receives it as 16 after a
    // filler code.
    EXPECT_EQ(rds.alternativeFrequencies[2], 220);
    EXPECT_FALSE(rds.radioTextEnabled);
    EXPECT_FALSE(rds.clockTimeEnabled);

    // What is in force in the encoder is what a capture (and so --write-settings) reports.
    SettingsRecord expected;
    // Starting from the defaults and setting only what the file sets makes the comparison cover
    // the whole section, so an unrelated field that changed would fail as well.
    FmTransmitterSettings& fm = expected.fmTransmitter;
    fm.rdsPi = 0x1234;
    fm.rdsPty = 10;
    fm.rdsTp = fm.rdsTa = fm.rdsArtificialHead = fm.rdsDynamicPty = true;
    fm.rdsMusic = fm.rdsCompressed = fm.rdsRadioTextEnabled = fm.rdsClockTimeEnabled = false;
    fm.rdsAlternativeFrequency[0] = 1;
    fm.rdsAlternativeFrequency[2] = 220;
    EXPECT_TRUE(Captured(processor).fmTransmitter == fm);
}

// What --write-settings produces must bring a fresh processor to the same settings.
TEST_F(SettingsBridgeTest, WrittenSettingsReproduceTheLoadedOnes) {
    Processor loaded;
    // The file favours keys whose value in force differs from the written one, such as the
    // loudness, the punch, the angle and the frequency. For each of them the writer must reverse
    // the conversion done by the reader.
    ASSERT_TRUE(LoadSettingsFile(
        loaded,
        File("in.qvp",
             "[Quorvane Configuration]\nCPU usage - Quality=0\n"
             "[Common]\nPre amplifier=2.75\nExtra loudness=1.5\nExtra loudness - Punchy=0.5\n"
             "Mode=Basic\n"
             "[Stereo]\nEnabled=3\nStereo Image Enabled=1\n"
             "Image phase amplifier maximum angle=90\n"
             "[Multiband Compressor]\nDecay speed - Band 4=0.002\n"
             "Equalize before multiband-compression=0\n"
             "[Channel Delay]\nLeft Delay=-0.002\n"
             "[FM Transmitter]\nEnabled=1\nPre-emphasize=1\nPre-emphasis time=75\n"
             "RDS RadioText text=60s:Live\nRDS Alternative frequency 2=99.1\n"
             "FM Transmitter Calibration - Volume 38000 Hz=0.875\n"
             "[Presets]\nRecent file 1=/srv/presets/morning.qvp\n")));
    const std::string written = (directory / "out.qvp").string();
    ASSERT_TRUE(WriteSettingsFile(loaded, written));

    Processor fresh;
    ASSERT_TRUE(LoadSettingsFile(fresh, written));
    // The captures are compared rather than the files, so the input may leave out keys that the
    // written file spells out.
    EXPECT_EQ(SettingsText(Captured(fresh)), SettingsText(Captured(loaded)));
    EXPECT_TRUE(Captured(fresh) == Captured(loaded));
    // Checked on the encoder itself, since a capture does not carry the RDS texts.
    EXPECT_EQ(fresh.rdsEncoder->rtScript.source, "60s:Live");
    // (99.1 - 87.5) / 0.1 = 116.
    EXPECT_EQ(fresh.rdsEncoder->alternativeFrequencies[1], 116); // 99.1 MHz
    // Had the writer stored the 0.5 in force instead of 1.5, this load would have given -0.5, one
    // lower with each round trip.
    EXPECT_EQ(fresh.parameters.extraLoudness, 0.5f);
}

// The channel delay: none built in (a delayed channel makes the mono sum a comb filter), a
// file's delay kept, and the writer writing the delay in force.
struct ChannelDelayCase {
    const char* name;
    const char* file; // nullptr: no settings file
    float delay;      // in force, s
    bool stage;       // the channel-delay stage runs
};

class ChannelDelaySettingsTest : public SettingsBridgeTest,
                                 public testing::WithParamInterface<ChannelDelayCase> {};

// The value of `key` in `section` of a written settings file, as the reader converts it.
float WrittenValue(const std::string& path, const std::string& section, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    bool inSection = false;
    while (std::getline(file, line)) {
        // getline keeps the carriage return of a CRLF line, which would make the comparison with
        // the section header below fail.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            // Another header ends the section, so a key of the same name elsewhere in the file is
            // not taken.
            inSection = line == "[" + section + "]";
        } else if (inSection && line.rfind(key + "=", 0) == 0) {
            return TextToFloat(line.substr(key.size() + 1));
        }
    }
    // ASSERT macros need a function returning void, so the failure is recorded this way. The -1
    // returned after it equals none of the expected delays, so the caller's comparison fails too.
    ADD_FAILURE() << "no " << key << " in [" << section << "] of " << path;
    return -1.0f;
}

TEST_P(ChannelDelaySettingsTest, DelayInForceStageAndWrittenValue) {
    const ChannelDelayCase& c = GetParam();
    Processor processor;
    // A null file skips the load, which tests the processor exactly as built.
    if (c.file != nullptr) {
        ASSERT_TRUE(LoadSettingsFile(processor, File("in.qvp", c.file)));
    }
    EXPECT_EQ(processor.channelDelayBlock->delaySeconds, c.delay);
    float value = 0.0f;
    processor.ProcessSample(value, 44100.0f, true); // derives the stage switches
    EXPECT_EQ(processor.switches.channelDelayStage, c.stage);
    // Written after the refresh, so the value also proves that running the chain leaves the loaded
    // delay unchanged.
    const std::string written = (directory / "out.qvp").string();
    ASSERT_TRUE(WriteSettingsFile(processor, written));
    // Exact equality is meant: the written text must convert back to the very same float.
    EXPECT_EQ(WrittenValue(written, "Channel Delay", "Left Delay"), c.delay);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelDelaySettingsTest,
    testing::Values(ChannelDelayCase{"BuiltInIsNone", nullptr, 0.0f, false},
                    ChannelDelayCase{"FileWithoutTheKeyKeepsNone", "[Common]\nPre amplifier=1\n",
                                     0.0f, false},
                    ChannelDelayCase{"FileLeftDelayIsKept", "[Channel Delay]\nLeft Delay=0.006\n",
                                     0.006f, true},
                    ChannelDelayCase{"FileRightDelayIsKept", "[Channel Delay]\nLeft Delay=-0.002\n",
                                     -0.002f, true}),
    test::CaseName());

// Without a settings file the built-in record is in force as a file of defaults would leave
// it: the noise gate's thresholds follow "Noise level" 1 (1 * 327.68 * 0.125 per band).
TEST(SettingsBridgeDefaultsTest, FreshProcessorHasTheBuiltInRecordApplied) {
    const Processor processor;
    // The gate's bands count from 1, hence the inclusive upper bound.
    for (int b = 1; b <= kNoiseGateBands; ++b) {
        EXPECT_FLOAT_EQ(processor.noiseGate->targetLevel[b], 40.96f) << b;
    }
    // Samples defaults from several homes, the parameters and three stage objects, since each is
    // filled separately from the record.
    EXPECT_EQ(processor.parameters.preAmplifier, 4.0f);
    EXPECT_EQ(processor.singlebandState->singleband.decaySpeed, 0.015f);
    EXPECT_EQ(processor.channelDelayBlock->delaySeconds, 0.0f);
    EXPECT_EQ(processor.outputFilter->upperHz, 15000.0f);
}

// And so a fresh processor sounds exactly like one that loaded the written defaults, even with
// a stage switched on whose parameters are derived on loading.
TEST_F(SettingsBridgeTest, FreshProcessorSoundsLikeTheWrittenDefaults) {
    const std::string defaults = (directory / "defaults.qvp").string();
    ASSERT_TRUE(WriteSettingsFile(Processor{}, defaults));
    Processor fresh;
    Processor loaded;
    ASSERT_TRUE(LoadSettingsFile(loaded, defaults));
    // Set after the load, so a value in the file cannot overwrite it, and set on both so that the
    // chains differ only in how they got their settings.
    fresh.parameters.noiseGateEnabled = true;
    loaded.parameters.noiseGateEnabled = true;
    const std::vector<std::int16_t> programme = MakeProgramme(0.5, 44100);
    for (std::size_t i = 0; i < programme.size(); ++i) {
        // Quiet enough for the gate to act.
        float a = static_cast<float>(programme[i]) * 0.01f;
        // ProcessSample overwrites its argument, so each processor needs its own copy of the
        // input.
        float b = a;
        fresh.ProcessSample(a, 44100.0f, i == 0);
        loaded.ProcessSample(b, 44100.0f, i == 0);
        // Stops at the first difference; once the chains diverge, the samples after it would only
        // repeat the failure.
        ASSERT_EQ(a, b) << i;
    }
}

// The level stages' keys reach the stages: after the first refresh their coefficients follow
// the file.
TEST_F(SettingsBridgeTest, LevelStageKeysReachTheStages) {
    auto processor = std::make_unique<Processor>();
    ASSERT_TRUE(LoadSettingsFile(
        *processor, File("level.qvp", "[Common]\nExtra loudness=3\n"
                                      "Bass protection - Clip level=100\n"
                                      "Bass protection - Deep bass boost=25\n"
                                      "Extra loudness - Max Punch peak=0.5\n"
                                      "Extra loudness - Allow extra lows (advanced)=1000\n"
                                      "Extra loudness - Allow extra highs (advanced)=2000\n"
                                      "Extra loudness - Deep bass protection - Value=0.5\n"
                                      "[Final Limiter]\nPre-amp=1.5\nDifference=1\n"
                                      "[Quorvane Configuration]\nCPU usage - Quality=0\n")));
    float value = 0.0f;
    // One refreshed call is enough to derive the coefficients. Before it the stages do not yet
    // reflect the file, so it has to come ahead of the checks.
    processor->ProcessSample(value, 44100.0f, true);
    const Processor& p = *processor;
    EXPECT_TRUE(p.switches.finalLimiterStage && p.switches.bassProtectionStage &&
                p.switches.deepBassBoost && p.switches.deepBassProtectionStage);
    // A file value of 3 is 3 - 1 = 2 in force.
    EXPECT_FLOAT_EQ(p.switches.extraLoudness, 2.0f);
    // 100 * 327.68 = 32768, divided by 1.5 and by 3 gives about 7281.8. The divisors equal the
    // file's Pre-amp and Extra loudness, so changing either key means revisiting this line.
    const float base = 100.0f * 327.68f / 1.5f / 3.0f;
    EXPECT_FLOAT_EQ(p.bassProtection->bassClipBase, base);
    // The protection value 0.5 takes half of the base, about 3640.9.
    EXPECT_FLOAT_EQ(p.bassProtection->dbpLevel, 0.5f * base);
    // The drive is inverse to the base, so a lower clip level raises it; here it is about
    // 0.000108.
    EXPECT_FLOAT_EQ(p.bassProtection->deepBoostDrive, 0.5f * 1.5707964f / base);
    EXPECT_EQ(p.finalLimiter->inputGain, 1.5f);
    EXPECT_TRUE(p.finalLimiter->difference);
    const ExtraLoudnessClipper& xl = *p.extraLoudnessClipper;
    // The first pair takes the Max Punch peak of 0.5 as it stands, while the second gets three
    // quarters of it, 0.375. Checking one half of each pair shows that the limit reaches both
    // positions.
    EXPECT_EQ(xl.clipPairs[0].first->boostLimit, 0.5f);
    EXPECT_EQ(xl.clipPairs[1].second->boostLimit, 0.375f);
    // The bass protection adds 500 to the extra lows.
    EXPECT_EQ(xl.lowClipOffset, 1500.0f);
    EXPECT_EQ(xl.lowClipBand.clipLevel, 29500.0f);
    EXPECT_TRUE(xl.preProcessorOn);
    // 50 us: (2 / 12 + 0.75) * 78000 = 71500, plus the extra highs and 10000.
    EXPECT_FLOAT_EQ(p.xlPreProcessor->highThreshold, 71500.0f + 2000.0f + 10000.0f);
}

TEST_F(SettingsBridgeTest, UnwritablePathIsReported) {
    const Processor processor;
    // The parent folder "no" does not exist, and the writer must report the failure instead of
    // creating it.
    EXPECT_FALSE(WriteSettingsFile(processor, (directory / "no" / "such.qvp").string()));
}

} // namespace
} // namespace quorvane
