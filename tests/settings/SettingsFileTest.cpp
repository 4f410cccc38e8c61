/*
 * Checks how settings text becomes a SettingsRecord and how a record becomes text again. Text goes
 * through IniFile::Parse into ReadSettings, which changes a record that already holds values in
 * force; SettingsText goes the other way, and the file functions do both on disk. Read cases start
 * from a known record and compare the whole result, so a change to an unrelated field fails too.
 * Round trips use EveryFieldChanged, which walks the SettingsKeys table, so a key added there is
 * covered without a new test. Device numbers travel as names and need the same DeviceNames list on
 * both sides.
 */
#include "settings/SettingsFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <locale>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "settings/IniFile.h"
#include "settings/NumberText.h"
#include "settings/SettingsKeys.h"
#include "support/CaseName.h"

namespace quorvane {
namespace {

using Edit = void (*)(SettingsRecord&);

// ---- Reading: one file, the record before, and what must have changed ----

struct ReadCase {
    // Shown by PrintTo together with the file text when a case fails.
    const char* name;
    std::string file;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    Edit inForce;  // values in force before reading (nullptr: built-in defaults)
    // Called without a null check, so a case that expects no change passes an empty lambda and not
    // nullptr.
    Edit expected; // the changes reading must make, and no others
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name << " reading \"" << c.file << "\"";
}

class ReadSettingsTest : public testing::TestWithParam<ReadCase> {};

// Compares the record that was read with a copy that had only the expected edits applied.
TEST_P(ReadSettingsTest, ChangesExactlyWhatTheFileSays) {
    const ReadCase& c = GetParam();
    SettingsRecord record;
    if (c.inForce != nullptr) {
        c.inForce(record);
    }
    // The copy is taken after the values in force are set and before reading. The expected edit
    // therefore names only what the file changes, and all other fields must keep what was in
    // force.
    SettingsRecord expected = record;
    c.expected(expected);
    ReadSettings(record, IniFile::Parse(c.file));
    // The texts show which key differs; the record comparison also catches differences below
    // the written precision.
    EXPECT_EQ(SettingsText(record), SettingsText(expected));
    // SettingsText writes nine decimals, so two floats that differ by less can give the same text;
    // only this comparison tells them apart.
    EXPECT_TRUE(record == expected);
}

// Builds texts longer than a limit: a recent file name of 300 characters must be kept as its first
// 255.
std::string Repeated(char c, std::size_t count) {
    return std::string(count, c);
}

// Most keys ignore a value that is not a number as a whole, which an empty expected edit states.
// The decay speed cases follow a scale: from 1 to 100 a value v becomes 1 / (101 - v), so 50 gives
// 1/51, 1 gives 0.01 and 100 gives 1; anything above 100 is held at 1, and 0.5 is taken directly
// as the coefficient.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSettingsTest,
    testing::ValuesIn(std::vector<ReadCase>{
        {"PreAmplifierOnly", "[Common]\nPre amplifier=2\n", nullptr,
         [](SettingsRecord& r) { r.common.preAmplifier = 2.0f; }},
        {"SectionAndKeyCaseBlind", "[COMMON]\npre AMPLIFIER=3\n", nullptr,
         [](SettingsRecord& r) { r.common.preAmplifier = 3.0f; }},
        // What is not a number as a whole keeps the value in force (a comma would otherwise
        // make 2,5 a pre amplifier of 2, a word a silent 0).
        {"CommaDecimalKeepsValue", "[Common]\nPre amplifier=2,5\n", nullptr,
         [](SettingsRecord&) {}},
        {"NotANumberKeepsValue", "[Common]\nPre amplifier=loud\n", nullptr,
         [](SettingsRecord&) {}},
        {"TrailingTextKeepsValue", "[Common]\nPre amplifier=2abc\nPost amplifier=1.5 dB\n",
         nullptr, [](SettingsRecord&) {}},
        {"ExponentIsANumber", "[Common]\nPre amplifier=2.5e0\nPost amplifier= +0.5 \n", nullptr,
         [](SettingsRecord& r) {
             // 2.5e0 is a complete number. The blanks around +0.5 are dropped before the value is
             // judged, and the plus sign is part of the number.
             r.common.preAmplifier = 2.5f;
             r.common.postAmplifier = 0.5f;
         }},
        {"FlagNumberOtherThanOneOrZeroKeepsValue",
         "[Quorvane Configuration]\nIconify at startup=257\nDisplay - Ghosting=2\n", nullptr,
         [](SettingsRecord&) {}},
        {"FlagWordsInAnyCase",
         "[Noise Gate]\nEnabled=Yes\nDifference=TRUE\n[Multiband Compressor]\nEnabled=off\n"
         "Difference=on\n[Final Limiter]\nEnabled=false\nDifference=no\n",
         nullptr,
         [](SettingsRecord& r) {
             // The file also sets Difference=no for the final limiter. That flag is already false
             // by default, so it has no line here.
             r.noiseGate.enabled = true;
             r.noiseGate.difference = true;
             r.multibandCompressor.enabled = false;
             r.multibandCompressor.difference = true;
             r.finalLimiter.enabled = false;
         }},
        {"FlagOtherWordKeepsValue", "[Multiband Compressor]\nEnabled=maybe\n", nullptr,
         [](SettingsRecord&) {}},
        {"ProgrammeIdentificationInHex",
         "[FM Transmitter]\nRDS PI=0xC201\nRDS PTY=10\n", nullptr,
         [](SettingsRecord& r) {
             // The 0x prefix selects hexadecimal, so the value is 49665; RDS PTY next to it is
             // plain decimal.
             r.fmTransmitter.rdsPi = 0xC201;
             r.fmTransmitter.rdsPty = 10;
         }},
        {"ProgrammeIdentificationFourHexDigits", "[FM Transmitter]\nRDS PI=d3a2\n", nullptr,
         [](SettingsRecord& r) { r.fmTransmitter.rdsPi = 0xD3A2; }},
        {"ProgrammeIdentificationDecimal", "[FM Transmitter]\nRDS PI=1234\n", nullptr,
         [](SettingsRecord& r) { r.fmTransmitter.rdsPi = 1234; }},
        {"ProgrammeIdentificationNotHex", "[FM Transmitter]\nRDS PI=0xC2G1\n", nullptr,
         [](SettingsRecord&) {}},
        {"IntegerNotANumberKeepsValue", "[FM Transmitter]\nPre-emphasis time=75us\n", nullptr,
         [](SettingsRecord&) {}},
        {"BlankBeforeDigit", "[Noise Gate]\nEnabled= \t1\n", nullptr,
         [](SettingsRecord& r) { r.noiseGate.enabled = true; }},
        {"CapitalEKeys", "[FM Transmitter]\nRDS RadioText Enabled=0\nRDS ClockTime Enabled=0\n",
         nullptr,
         [](SettingsRecord& r) {
             // Both flags are on by default, so reading 0 shows that the keys were found under
             // this exact wording.
             r.fmTransmitter.rdsRadioTextEnabled = false;
             r.fmTransmitter.rdsClockTimeEnabled = false;
         }},
        // The mode rule sees the file's value; the record holds it in the key's range.
        {"ModeMissingExtraLoudnessSelectsAdvanced", "[Common]\nExtra loudness=0\n",
         [](SettingsRecord& r) { r.common.mode = 1; },
         [](SettingsRecord& r) {
             // The 0 is raised to 0.01 for the record, yet it still selects mode 2. The file value
             // -0.5 in a later case is raised to the same 0.01 and keeps mode 1, so the mode
             // cannot be worked out from the stored number.
             r.common.extraLoudness = 0.01f;
             r.common.mode = 2;
         }},
        {"ModeMissingWithoutExtraLoudnessKeepsBasic", "[Common]\nPre amplifier=4\n",
         [](SettingsRecord& r) { r.common.mode = 1; }, [](SettingsRecord&) {}},
        {"ModeMissingNegativeExtraLoudnessKeepsBasic", "[Common]\nExtra loudness=-0.5\n",
         [](SettingsRecord& r) { r.common.mode = 1; },
         [](SettingsRecord& r) { r.common.extraLoudness = 0.01f; }},
        {"ModeWordsInAnyCase", "[Common]\nMode=advanced\n",
         [](SettingsRecord& r) { r.common.mode = 1; },
         [](SettingsRecord& r) { r.common.mode = 2; }},
        {"ModeBasicWins", "[Common]\nMode=Basic\nExtra loudness=1\n", nullptr,
         [](SettingsRecord& r) { r.common.mode = 1; }},
        {"StartupModeWord", "[Quorvane Configuration]\nStartup mode=Extended mode\n", nullptr,
         [](SettingsRecord& r) { r.configuration.startupMode = 2; }},
        {"StartupModeUnknownKeepsZero", "[Quorvane Configuration]\nStartup mode=simple\n",
         nullptr, [](SettingsRecord&) {}},
        {"StartupModeUnknownMakesOddValueExtended", "[Common]\nPre amplifier=4\n",
         [](SettingsRecord& r) { r.configuration.startupMode = 1; },
         [](SettingsRecord& r) { r.configuration.startupMode = 2; }},
        {"StereoEnabledThreeLeavesAzimuthAndImage", "[Stereo]\nEnabled=3\n",
         [](SettingsRecord& r) {
             // All three flags start opposite to what a switch for everything would leave, or
             // mixed, so it shows that 3 turns on the main flag alone.
             r.stereo.enabled = false;
             r.stereo.azimuthEnabled = false;
             r.stereo.imageEnabled = true;
         },
         [](SettingsRecord& r) { r.stereo.enabled = true; }},
        {"StereoEnabledZeroSwitchesAllOff", "[Stereo]\nEnabled=0\n",
         [](SettingsRecord& r) { r.stereo.imageEnabled = true; },
         [](SettingsRecord& r) {
             // Four numbers have a meaning for this key: 0 switches all three flags off, 1
             // switches all three on, 2 switches only the main flag off and 3 switches only the
             // main flag on.
             r.stereo.enabled = false;
             r.stereo.azimuthEnabled = false;
             r.stereo.imageEnabled = false;
         }},
        {"StereoEnabledZeroThenImageKey", "[Stereo]\nStereo Image Enabled=1\nEnabled=0\n", nullptr,
         [](SettingsRecord& r) {
             // The image key stands before Enabled=0 in the file and still wins. The effect of
             // Enabled on the other two flags must be applied first and their own keys afterwards,
             // whatever the order of the lines.
             r.stereo.enabled = false;
             r.stereo.azimuthEnabled = false;
             r.stereo.imageEnabled = true;
         }},
        {"StereoEnabledOneSwitchesAllOn", "[Stereo]\nEnabled=1\n",
         [](SettingsRecord& r) {
             // Starting from off makes the switching on visible, as a flag that is already true
             // would prove nothing.
             r.stereo.enabled = false;
             r.stereo.azimuthEnabled = false;
         },
         [](SettingsRecord& r) {
             r.stereo.enabled = true;
             r.stereo.azimuthEnabled = true;
             r.stereo.imageEnabled = true;
         }},
        {"StereoEnabledTwoOnlySwitchesOff", "[Stereo]\nEnabled=2\n", nullptr,
         [](SettingsRecord& r) { r.stereo.enabled = false; }},
        {"StereoEnabledFractionTruncated", "[Stereo]\nEnabled=0.9\n", nullptr,
         [](SettingsRecord& r) {
             // 0.9 is truncated to 0 and then means all off. The image flag is not listed because
             // it is off by default.
             r.stereo.enabled = false;
             r.stereo.azimuthEnabled = false;
         }},
        {"StereoEnabledNineThousandCountsAsMissing", "[Stereo]\nEnabled=9999\n",
         [](SettingsRecord& r) { r.stereo.enabled = false; }, [](SettingsRecord&) {}},
        {"DecaySpeedFifty", "[Singleband Compressor]\nDecay speed=50\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 1.0f / 51.0f; }},
        {"DecaySpeedOne", "[Singleband Compressor]\nDecay speed=1\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 0.01f; }},
        {"DecaySpeedCoefficient", "[Singleband Compressor]\nDecay speed=0.5\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 0.5f; }},
        {"DecaySpeedHundred", "[Singleband Compressor]\nDecay speed=100\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 1.0f; }},
        {"DecaySpeedBeyondScaleHeld", "[Singleband Compressor]\nDecay speed=101\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 1.0f; }},
        {"DecaySpeedFarBeyondScaleHeld", "[Singleband Compressor]\nDecay speed=250\n", nullptr,
         [](SettingsRecord& r) { r.singlebandCompressor.decaySpeed = 1.0f; }},
        {"AlternativeFrequencyCodes",
         "[FM Transmitter]\nRDS Alternative frequency 1=87.6\nRDS Alternative frequency 2=107.9\n"
         "RDS Alternative frequency 3=531\nRDS Alternative frequency 4=88\n"
         "RDS Alternative frequency 5=120\nRDS Alternative frequency 6=0\n"
         "RDS Alternative frequency 7=153\nRDS Alternative frequency 8=1602\n"
         "RDS Alternative frequency 9=87.5\nRDS Alternative frequency 10=279\n"
         "RDS Alternative frequency 11=x\nRDS Alternative frequency 25=107.94\n",
         [](SettingsRecord& r) { r.fmTransmitter.rdsAlternativeFrequency.fill(7); },
         [](SettingsRecord& r) {
             // Every entry starts at 7, a code that none of the readable frequencies here gives. A
             // 7 afterwards means the entry was left alone, which also holds for entries 12 to 24,
             // whose keys are not in the file.
             auto& codes = r.fmTransmitter.rdsAlternativeFrequency;
             // FM codes count in steps of 0.1 from 87.6 as code 1, so 107.9 is 1 + 203 = 204.
             codes[0] = 1;
             codes[1] = 204;
             // Frequencies from 531 to 1602 in steps of 9 take the codes 220 to 339: (1602 - 531)
             // / 9 = 119, and 220 + 119 = 339.
             codes[2] = 220;
             // 88 is four steps of 0.1 above 87.6, which gives code 5.
             codes[3] = 5;
             codes[4] = 7; // 120 is no broadcast frequency: the code in force stays
             // Unlike an unknown frequency, 0 is a valid entry and replaces the code in force.
             codes[5] = 0;
             // 153 to 279 in steps of 9 take the codes 205 to 219, directly after the last FM
             // code: (279 - 153) / 9 = 14.
             codes[6] = 205;
             codes[7] = 339;
             codes[8] = 7; // below the FM band
             codes[9] = 219;
             codes[10] = 7; // not a number: the code in force stays
             // 107.94 goes to the nearest step, 107.9, instead of being refused. Key 25 is the
             // last entry, at index 24.
             codes[24] = 204;
         }},
        {"RelativeClipPositionNegativeRead",
         "[Multiband Compressor]\nRelative clip position - Band 3=-1\n", nullptr,
         [](SettingsRecord& r) { r.multibandCompressor.relativeClipPosition[4] = 20.0f; }},
        {"RelativeClipPositionNegativeInForce", "[Common]\nPre amplifier=4\n",
         [](SettingsRecord& r) { r.multibandCompressor.relativeClipPosition[0] = -0.5f; },
         [](SettingsRecord& r) { r.multibandCompressor.relativeClipPosition[0] = 20.0f; }},
        {"PreEmphasisTimeSixty", "[FM Transmitter]\nPre-emphasis time=60\nPre-emphasize=1\n",
         nullptr,
         [](SettingsRecord& r) {
             // The time is stored as the number given and not moved to the default of 50.
             r.fmTransmitter.preEmphasisTime = 60;
             r.fmTransmitter.preEmphasize = true;
         }},
        {"DegreesAndPercent",
         "[Stereo]\nImage phase amplifier maximum angle=90\n"
         "Image phase amplifier maximum separation strength=50\n",
         nullptr,
         [](SettingsRecord& r) {
             // The file holds degrees and percent, the record holds fractions: 90 / 180 and 50 /
             // 100 both give 0.5.
             r.stereo.imagePhaseMaximumAngle = 0.5f;
             r.stereo.imagePhaseMaximumSeparationStrength = 0.5f;
         }},
        {"EqualizeBeforeIsNegated",
         "[Multiband Compressor]\nEqualize before multiband-compression=0\n", nullptr,
         [](SettingsRecord& r) { r.multibandCompressor.equalizeAfterCompression = true; }},
        {"NoDataTimeTooShortIgnored",
         "[Quorvane Configuration]\n"
         "Winamp bugfix - Time no data received before start of new track=0.049\n",
         nullptr, [](SettingsRecord&) {}},
        {"NoDataTimeTaken",
         "[Quorvane Configuration]\n"
         "Winamp bugfix - Time no data received before start of new track=0.05\n",
         nullptr, [](SettingsRecord& r) { r.configuration.noDataTimeBeforeNewTrack = 0.05f; }},
        {"IntegersReadAsFloatsAndTruncated",
         "[Quorvane Configuration]\nCPU usage - Quality=2.9\n"
         "[FM Transmitter]\nRDS PI=1e3\nRDS PTY=7.9\n"
         "[Soundcard - Input]\nSample rate=48000\nASIO Override channel 2=6\n",
         nullptr,
         [](SettingsRecord& r) {
             // Integer keys accept any complete number and then truncate, so 2.9 becomes 2. The
             // text 1e3 consists of hex digits too, but it is not four characters long and is read
             // as the decimal 1000. Channel 2 is index 1, as the channels count from 1.
             r.configuration.quality = 2;
             r.fmTransmitter.rdsPi = 1000;
             r.fmTransmitter.rdsPty = 7;
             r.soundInput.sampleRate = 48000;
             r.soundInput.asioOverrideChannel[1] = 6;
         }},
        {"UnknownWordsKeepValue",
         "[Direct soundcard access]\nSend to Winamp=normally\n"
         "[FM Transmitter]\nMPX Oversampling mode=Sometimes\n",
         nullptr, [](SettingsRecord&) {}},
        {"WordsInAnyCase",
         "[Direct soundcard access]\nSend to Winamp=silence\n"
         "[FM Transmitter]\nMPX Oversampling mode=ALWAYS\n",
         nullptr,
         [](SettingsRecord& r) {
             // Words are matched without regard to case, but what is stored is the number that the
             // table gives the word.
             r.directSoundcard.sendToHost = 0;
             r.fmTransmitter.mpxOversamplingMode = 2;
         }},
        {"Words",
         "[Direct soundcard access]\nSend to Winamp=Unprocessed input\n"
         "[FM Transmitter]\nMPX Oversampling mode=Always\n",
         nullptr,
         [](SettingsRecord& r) {
             // The same two keys in the spelling that the table uses, with a word of several
             // parts.
             r.directSoundcard.sendToHost = 2;
             r.fmTransmitter.mpxOversamplingMode = 2;
         }},
        {"NumberedBandsFromMinusOne",
         "[Multiband Compressor]\nMaximum volume - Band -1=2000\nDecay speed - Band 8=0.25\n"
         "[Pre Compressor]\nAttack speed - Band 2=0.125\n"
         "[Noise Gate]\nRelative noise gate level - Band 7=0.5\n",
         nullptr,
         [](SettingsRecord& r) {
             // The band number in a key is not the array index. Multiband bands count from -1, so
             // Band -1 is index 0 and Band 8 is index 9; the pre compressor and the noise gate
             // count from 1, so Band 2 is index 1 and Band 7 is index 6.
             r.multibandCompressor.maximumVolume[0] = 2000.0f;
             r.multibandCompressor.decaySpeed[9] = 0.25f;
             r.preCompressor.attackSpeed[1] = 0.125f;
             r.noiseGate.relativeLevel[6] = 0.5f;
         }},
        {"CalibrationFrequencyKeys",
         "[FM Transmitter]\nFM Transmitter Calibration - Volume 19000 Hz=0.5\n"
         "FM Transmitter Calibration - Phase shift 57000 Hz=-1\n",
         nullptr,
         [](SettingsRecord& r) {
             // These keys carry a frequency instead of a running number, and the table turns it
             // into an index: 19000 Hz is entry 10 and 57000 Hz is entry 18.
             r.fmTransmitter.calibrationVolume[10] = 0.5f;
             r.fmTransmitter.calibrationPhaseShift[18] = -1.0f;
         }},
        {"MonoOrStereoOnly", "[Stereo]\nMono or stereo only=-0.75\n", nullptr,
         [](SettingsRecord& r) { r.stereo.monoOrStereoOnly = -0.75f; }},
        {"PsTextReplacesScript", "[FM Transmitter]\nRDS PS text=2s:HELLO\n",
         [](SettingsRecord& r) { r.fmTransmitter.rdsPsText = "start-up script"; },
         [](SettingsRecord& r) { r.fmTransmitter.rdsPsText = "2s:HELLO"; }},
        {"EmptyPsTextKeepsScript", "[FM Transmitter]\nRDS PS text=\n",
         [](SettingsRecord& r) { r.fmTransmitter.rdsPsText = "in force"; }, [](SettingsRecord&) {}},
        {"EmptyRadioTextKeepsScript", "[FM Transmitter]\nRDS RadioText text=\n",
         [](SettingsRecord& r) { r.fmTransmitter.rdsRadioText = "in force"; },
         [](SettingsRecord&) {}},
        {"RadioTextReplacesScript", "[FM Transmitter]\nRDS RadioText text=  60s:On air  \n",
         [](SettingsRecord& r) { r.fmTransmitter.rdsRadioText = "in force"; },
         [](SettingsRecord& r) { r.fmTransmitter.rdsRadioText = "60s:On air"; }},
        {"PollFileName", "[Quorvane Dynamic Settings]\nPoll QVP File name=/srv/live.qvp\n", nullptr,
         [](SettingsRecord& r) { r.dynamic.pollFileName = "/srv/live.qvp"; }},
        {"RecentFileCut", "[Presets]\nRecent file 3=" + Repeated('r', 300) + "\n", nullptr,
         [](SettingsRecord& r) { r.presets.recentFiles[2] = Repeated('r', 255); }},
        {"DeviceNamesWithoutDevicesKeepDevice",
         "[Direct soundcard access]\nDevice ID=Speakers\n[ASIO]\nSound card=Driver\n"
         "[Soundcard - Input]\nDevice ID=Line in\n",
         nullptr, [](SettingsRecord&) {}},
    }),
    test::CaseName());

// A text read in a buffer of 256 that doubles while the value may have been cut: every length,
// including those at and around the doubling points, must come back whole.
class RadioTextLengthTest : public testing::TestWithParam<std::size_t> {};

TEST_P(RadioTextLengthTest, ReadWhole) {
    std::string text;
    // The cycling letters make a piece that is lost, repeated or moved show up in the comparison,
    // which a text of one repeated character would hide.
    for (std::size_t i = 0; i < GetParam(); ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    SettingsRecord record;
    ReadSettings(record, IniFile::Parse("[FM Transmitter]\nRDS RadioText text=" + text + "\n"));
    EXPECT_EQ(record.fmTransmitter.rdsRadioText, text);
}

// With a closing zero a buffer of 256 holds 255 characters and one of 512 holds 511, so the values
// sit on both sides of these limits. 5000 needs several doublings in a row.
INSTANTIATE_TEST_SUITE_P(Lengths, RadioTextLengthTest,
                         testing::Values(1, 253, 254, 255, 256, 510, 511, 600, 1022, 5000));

// ---- Devices ----

DeviceNames SomeDevices() {
    DeviceNames devices;
    // Position 0 is the system default and stands for device -1, so a device number is its
    // position minus one. "Card A" appears at positions 1 and 3, as two equal cards would.
    devices.outputs = {"Default output", "Card A", "Card B", "Card A"};
    devices.inputs = {"Default input", "Line in", "Microphone"};
    // Drivers have no default entry in front, so here the position is the driver number itself.
    devices.asioDrivers = {"Driver 0", "Driver 1"};
    return devices;
}

// "Card A" matches devices 0 and 2, and the lower number must win. Device names are compared with
// their case, unlike section names, key names and words, and each key is looked up only in the
// list of its own kind.
TEST(DeviceNameTest, FirstMatchingDeviceIsChosen) {
    SettingsRecord record;
    ReadSettings(record,
                 IniFile::Parse("[Direct soundcard access]\nDevice ID=Card A\n"
                                "[Low latency output]\nDevice ID=Default output\n"
                                "[Soundcard - Normal output]\nDevice ID=card b\n"
                                "[ASIO]\nSound card=Driver 1\n"
                                "[Soundcard - Input]\nDevice ID=Card A\n"),
                 SomeDevices());
    EXPECT_EQ(record.directSoundcard.device, 0); // devices count from -1, the system default
    EXPECT_EQ(record.lowLatencyOutput.device, -1);
    EXPECT_EQ(record.normalOutput.device, -1); // names compare exactly: unchanged
    EXPECT_EQ(record.asio.driver, 1);          // drivers count from 0
    EXPECT_EQ(record.soundInput.device, -1);   // an output's name is no input: unchanged
}

// The numbers become "Card B", "Line in" and "Driver 0" in the text and are looked up again on
// reading. Chosen names must be unique in their list: device 2 shares its name with device 0 and
// would be read back as 0.
TEST(DeviceNameTest, WrittenNamesReadBack) {
    SettingsRecord record;
    record.directSoundcard.device = 1;
    record.soundInput.device = 0;
    record.asio.driver = 0;
    // A fresh record, so the expected numbers can only have come from the names in the text.
    SettingsRecord readBack;
    ReadSettings(readBack, IniFile::Parse(SettingsText(record, SomeDevices())), SomeDevices());
    EXPECT_EQ(readBack.directSoundcard.device, 1);
    EXPECT_EQ(readBack.soundInput.device, 0);
    EXPECT_EQ(readBack.asio.driver, 0);
}

// ---- Built-in defaults that follow from the band layouts ----

struct DefaultCase {
    const char* section;
    const char* key;
    // The exact text for DefaultTest; LiteralDefaultTest compares it as a float unless it is a
    // word.
    const char* written;
};

void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.section << " / " << c.key;
}

class DefaultTest : public testing::TestWithParam<DefaultCase> {};

// The default is checked as it appears in the written file, so unit conversion, negation and
// number formatting are covered along with the value in the record.
TEST_P(DefaultTest, WrittenDefault) {
    const DefaultCase& c = GetParam();
    const IniFile ini = IniFile::Parse(SettingsText(SettingsRecord{}));
    EXPECT_EQ(ini.Value(c.section, c.key), c.written) << c.section << " / " << c.key;
}

// These are file values, not record values: the angle of 180 is 1 in the record, the strength of
// 30 is 0.3, and "Equalize before" as 1 means that equalizeAfterCompression is false. RDS PI is
// written in decimal even though it can be read in hex.
INSTANTIATE_TEST_SUITE_P(
    BandLayouts, DefaultTest,
    testing::ValuesIn(std::vector<DefaultCase>{
        {"Pre Compressor", "Maximum volume - Band 1", "34920"},
        {"Pre Compressor", "Maximum volume - Band 2", "14226.641"},
        {"Pre Compressor", "Attack speed - Band 2", "0.000005"},
        {"Pre Compressor", "Decay speed - Band 1", "0.00025"},
        {"Multiband Compressor", "Maximum volume - Band -1", "5379"},
        {"Multiband Compressor", "Maximum volume - Band 3", "6846"},
        {"Multiband Compressor", "Attack speed - Band 8", "0.00005"},
        {"Multiband Compressor", "Decay speed - Band 0", "0.0004"},
        {"Multiband Compressor", "Relative clip position - Band 0", "3"},
        {"Multiband Compressor", "Relative clip position - Band 1", "2.5"},
        {"Multiband Compressor", "Relative clip position - Band 2", "2"},
        {"Multiband Compressor", "Clipping enabled", "1"},
        {"Multiband Compressor", "Equalize before multiband-compression", "1"},
        {"Stereo", "Stereo Boost maximum amplification", "3"},
        {"Stereo", "Stereo Boost - Never reduce below original level", "1"},
        {"Stereo", "Image phase amplifier maximum angle", "180"},
        {"Stereo", "Image phase amplifier maximum separation strength", "30"},
        {"Singleband Compressor", "Decay speed", "0.015"},
        {"Common", "Extra loudness - Deep bass protection - Value", "0.63661975"},
        {"FM Transmitter", "RDS PI", "65535"},
        {"FM Transmitter", "MPX Oversampling mode", "Follow main Quality setting"},
        {"Direct soundcard access", "Send to Winamp", "Nothing"},
    }));

// The literal defaults of the settings record: the written file must state them (as the float
// nearest to the literal, which the writer gives with nine decimals).
class LiteralDefaultTest : public testing::TestWithParam<DefaultCase> {};

// Numbers are compared as floats because the file need not show the literal: 0.225 is stored as
// about 0.22499999404 and written as 0.224999994, which reads back to the same float.
TEST_P(LiteralDefaultTest, WrittenDefaultIsTheLiteral) {
    const DefaultCase& c = GetParam();
    const IniFile ini = IniFile::Parse(SettingsText(SettingsRecord{}));
    const std::string_view written = ini.Value(c.section, c.key);
    // TextToFloat gives 0 for a word, so a result of 0 marks a word unless the expected text is
    // "0" itself. "Advanced" is compared as text, while the "0" of the left delay takes the
    // numeric branch.
    if (TextToFloat(c.written) == 0.0f && std::string_view(c.written) != "0") {
        EXPECT_EQ(written, c.written); // a word
    } else {
        EXPECT_EQ(TextToFloat(written), TextToFloat(c.written)) << written;
    }
}

INSTANTIATE_TEST_SUITE_P(Literals, LiteralDefaultTest,
                         testing::ValuesIn(std::vector<DefaultCase>{
                             {"Quorvane Configuration", "CPU usage - Screen refresh speed", "1"},
                             {"Quorvane Configuration", "CPU usage - Quality", "1"},
                             {"Common", "Pre amplifier", "4"},
                             {"Common", "Post amplifier", "1"},
                             {"Common", "Extra loudness", "1"},
                             {"Common", "Extra loudness - Punchy", "0.225"},
                             {"Common", "Extra loudness - Max Punch peak", "0.75"},
                             {"Common", "Bass protection - Clip level", "140"},
                             {"Common", "Bass protection - Raise clip level if highs get above",
                              "150"},
                             {"Common", "Bass protection - Maximum clip level raise", "35"},
                             {"Common", "Mode", "Advanced"},
                             {"Noise Gate", "Noise level", "1"},
                             {"Noise Gate", "Relative noise gate level - Band 7", "1"},
                             {"Singleband Compressor", "Maximum volume", "1.5"},
                             {"Singleband Compressor", "Attack speed", "0.00015"},
                             {"Multiband Compressor", "Final limiter value", "1"},
                             {"Multiband Compressor", "Final limiter decay speed", "0.0007"},
                             {"Multiband Compressor", "Final limiter clipping", "2.5"},
                             {"Stereo", "Image phase amplifier", "2"},
                             {"Channel Delay", "Left Delay", "0"},
                             {"Output Filter", "Lowpass filter", "15000"},
                             {"Output Filter", "Highpass filter", "20"},
                             {"Final Limiter", "Pre-amp", "1"},
                             {"Final Limiter", "Pre-limiter relative volume", "1.75"},
                             {"FM Transmitter", "Pre-emphasis time", "50"},
                             {"FM Transmitter", "Pilot signal volume", "9"},
                             {"FM Transmitter", "RDS signal volume", "4.5"},
                             {"Low latency output", "Buffer size", "0.08"},
                             {"Soundcard - Input", "Sample rate", "44100"},
                         }));

// ---- Round trip: everything the writer writes reads back to the same record ----

// A value other than `value` (record units) that the key's range holds: a step up or down,
// else the middle or an end of the range.
float InRangeAndChanged(const SettingKey& entry, float value, float step) {
    // The range is stored in file units, so its middle and ends have to go through RecordValueOf
    // before they can stand beside value and step.
    const float middle = 0.5f * (entry.range.minimum + entry.range.maximum);
    for (const float candidate :
         {value + step, value - step, RecordValueOf(entry, middle),
          RecordValueOf(entry, entry.range.maximum), RecordValueOf(entry, entry.range.minimum)}) {
        // Each candidate is turned back into file units for the range check. For an angle kept as
        // a fraction of 180 degrees, a candidate of 1.25 is tested as 225.
        const float file = FileValueOf(entry, candidate);
        // Both ends of the range are allowed. The first test matters when the middle or an end
        // happens to be the value the field already has.
        if (candidate != value && file >= entry.range.minimum && file <= entry.range.maximum) {
            return candidate;
        }
    }
    // Reached only when none of the five candidates fits; the field then keeps its value.
    return value;
}

// A record in which every field of every key differs from its built-in default, and stays in
// its key's range.
SettingsRecord EveryFieldChanged() {
    SettingsRecord record;
    // Runs on across all keys and is not reset per key, so the texts are all different and
    // neighbouring numbers move by different steps. Two keys that were swapped on the way would
    // then usually show up.
    int counter = 0;
    for (const SettingKey& entry : SettingsKeys()) {
        for (int index = 0; index < entry.count; ++index, ++counter) {
            // The field of a key is a variant over the field types, and the generic lambda is
            // compiled once for each of them. That is why the branches on the type are if
            // constexpr: an assignment that does not fit the type must not be compiled.
            std::visit(
                [&](const auto& ref) {
                    // A reference into the record, so the assignments below change the record
                    // itself.
                    auto& field = ref.at(record, index);
                    using T = std::remove_cvref_t<decltype(field)>;
                    if constexpr (std::is_same_v<T, bool>) {
                        field = !field;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        field = "text " + std::to_string(counter);
                    } else if constexpr (std::is_same_v<T, float>) {
                        // Quarter steps survive every conversion of the file form exactly.
                        field =
                            entry.rule == KeyRule::DecaySpeedScale
                                ? 0.5f
                                : InRangeAndChanged(entry, field,
                                                    0.25f * static_cast<float>(1 + counter % 5));
                    } else if (entry.kind == SettingKind::Word) {
                        // Takes the first word whose value differs from the present one, as only
                        // values that have a word can be written and read back.
                        for (const SettingWord& word : entry.words) {
                            if (word.value != field) {
                                field = word.value;
                                break;
                            }
                        }
                    } else if (entry.kind == SettingKind::DeviceName) {
                        // Number 1 has a unique name in every list of SomeDevices: "Card B",
                        // "Microphone" and "Driver 1". A larger output number would meet the
                        // second "Card A", and a larger input or driver number would have no name.
                        field = 1;
                    } else if (entry.kind == SettingKind::AlternativeFrequency) {
                        // Stays within 1 to 339, the codes that have a frequency text; 340 has
                        // none.
                        field = 1 + counter % 339;
                    } else {
                        // The step is a whole number from 1 to 5, so a stepped value stays whole.
                        // Only the middle of a range can have a fraction, which the cast drops.
                        field = static_cast<int>(InRangeAndChanged(
                            entry, static_cast<float>(field), static_cast<float>(1 + counter % 5)));
                    }
                },
                entry.field);
        }
    }
    return record;
}

// The record read into starts from the defaults and every written value is meant to differ from
// them. A key that the writer leaves out or the reader skips therefore stays at its default and
// fails the comparison.
TEST(RoundTripTest, EveryKeyReadsBackToTheSameRecord) {
    const SettingsRecord written = EveryFieldChanged();
    // If the generator returned plain defaults, the round trip would succeed even with a reader
    // that does nothing.
    ASSERT_FALSE(written.common == SettingsRecord{}.common); // the generator did change things
    SettingsRecord readBack;
    ReadSettings(readBack, IniFile::Parse(SettingsText(written, SomeDevices())), SomeDevices());
    EXPECT_EQ(SettingsText(readBack, SomeDevices()), SettingsText(written, SomeDevices()));
    EXPECT_TRUE(readBack == written);
}

// The opposite direction to the test above: values equal to the defaults must be written and must
// replace other values, not be passed over as unchanged.
TEST(RoundTripTest, DefaultsReadBackOverOtherValues) {
    const SettingsRecord defaults;
    SettingsRecord readBack = EveryFieldChanged();
    const SettingsRecord before = readBack;
    ReadSettings(readBack, IniFile::Parse(SettingsText(defaults, SomeDevices())), SomeDevices());
    // Starts from the defaults and puts back only those fields whose default has no readable text.
    // The normal output and the sound input need no such line, because their default of -1 has a
    // name at position 0 of the list.
    SettingsRecord expected = defaults;
    // Device -2 (none chosen) has no name to write, so the device in force stays.
    expected.directSoundcard.device = before.directSoundcard.device;
    expected.lowLatencyOutput.device = before.lowLatencyOutput.device;
    expected.asio.driver = before.asio.driver; // driver -1: none installed
    // An empty text reads as missing.
    expected.fmTransmitter.rdsPsText = before.fmTransmitter.rdsPsText;
    expected.fmTransmitter.rdsRadioText = before.fmTransmitter.rdsRadioText;
    expected.dynamic.pollFileName = before.dynamic.pollFileName;
    // Copies the whole array, since every recent file name is empty by default.
    expected.presets.recentFiles = before.presets.recentFiles;
    EXPECT_EQ(SettingsText(readBack, SomeDevices()), SettingsText(expected, SomeDevices()));
    EXPECT_TRUE(readBack == expected);
}

// Written as plain 1, this coefficient would be read as the scale value 1 and come back as 0.01.
// The writer has to use 100, which reads as 1 / (101 - 100) = 1.
TEST(RoundTripTest, DecaySpeedOfOneWrittenOnItsScale) {
    SettingsRecord record;
    record.singlebandCompressor.decaySpeed = 1.0f;
    const IniFile ini = IniFile::Parse(SettingsText(record));
    EXPECT_EQ(ini.Value("Singleband Compressor", "Decay speed"), "100");
    SettingsRecord readBack;
    ReadSettings(readBack, ini);
    EXPECT_EQ(readBack.singlebandCompressor.decaySpeed, 1.0f);
}

// Every code from 0 to the last one, 339, goes to text and back. The text is read as a float,
// which cannot hold 87.6 exactly, so finding the code must allow for a small error.
TEST(RoundTripTest, AlternativeFrequencyTextsGiveTheirCodes) {
    for (int code = 0; code <= 339; ++code) {
        const std::string text = AlternativeFrequencyText(code);
        EXPECT_EQ(AlternativeFrequencyCode(TextToFloat(text)), code) << "text " << text;
    }
    // The loop alone would accept any pair of functions that undo each other. These fixed texts
    // tie the codes to real frequencies, and 340, one past the end, must give an empty text.
    EXPECT_EQ(AlternativeFrequencyText(1), "87.6");
    EXPECT_EQ(AlternativeFrequencyText(205), "153");
    EXPECT_EQ(AlternativeFrequencyText(340), "");
}

// A line break inside a text would end the value and turn the rest into a stray key.
TEST(WriterTest, TextIsWrittenUpToItsFirstLineBreak) {
    SettingsRecord record;
    // Written whole, the last two lines would be read as a section and a key of their own. The
    // carriage return in front of the line feed already counts as the break and must not stay in
    // the value.
    record.fmTransmitter.rdsRadioText = "first line\r\n[Common]\nPre amplifier=9";
    SettingsRecord readBack;
    ReadSettings(readBack, IniFile::Parse(SettingsText(record)));
    EXPECT_EQ(readBack.fmTransmitter.rdsRadioText, "first line");
    // 4 is the default; a 9 here would mean that the rest of the text had reached the [Common]
    // section.
    EXPECT_EQ(readBack.common.preAmplifier, 4.0f);
}

// The writer and reader must not follow the process's number conventions.
TEST(WriterTest, GlobalLocaleWithCommaChangesNothing) {
    // Under these conventions a stream would write 44100 as 44.100 and 2.5 as 2,5.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The character with value 3 means groups of three digits; the text "3" would mean groups
        // of 51.
        std::string do_grouping() const override { return "\3"; }
    };
    const SettingsRecord written = EveryFieldChanged();
    // The reference text has to be made before the locale is switched.
    const std::string plain = SettingsText(written);
    // The facet is created with a reference count of zero, so the locale owns it and deletes it
    // with its last copy. The call returns the locale that was in force, which is needed to
    // restore it below.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string underComma = SettingsText(written);
    SettingsRecord readBack;
    ReadSettings(readBack, IniFile::Parse(underComma));
    // Restored before the first expectation, so that failure messages and later tests do not run
    // under the comma locale. An ASSERT placed between the switch and this line could return early
    // and leave it in force.
    std::locale::global(previous);
    EXPECT_EQ(underComma, plain);
    // The record started from the defaults, and a number with a decimal comma keeps the value in
    // force. A reader or writer that followed the locale would therefore leave default values
    // here.
    EXPECT_EQ(readBack.stereo.imagePhaseAmplifier, written.stereo.imagePhaseAmplifier);
    EXPECT_EQ(readBack.multibandCompressor.maximumVolume,
              written.multibandCompressor.maximumVolume);
}

// ---- Files ----

class SettingsFileOnDiskTest : public testing::Test {
protected:
    // Creates the folder before each test, so every test starts with an empty one.
    void SetUp() override {
        // A folder of its own per process, so parallel runs of other builds never share it.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvane-settings-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer it is given, so it needs a string
        // that can be changed, and the pattern is the finished path only after the call. On
        // failure it returns null and the path stays empty.
        directory =
            ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
        // A fatal failure in SetUp keeps the test body from running, so no test writes relative to
        // an empty path.
        ASSERT_FALSE(directory.empty());
    }
    // Runs after SetUp has failed as well; the path is then empty and there is nothing to remove.
    void TearDown() override { std::filesystem::remove_all(directory); }

    // Empty until SetUp has created the folder.
    std::filesystem::path directory;
};

TEST_F(SettingsFileOnDiskTest, WrittenFileReadsBack) {
    const SettingsRecord written = EveryFieldChanged();
    const std::string path = (directory / "out.qvp").string();
    // Fatal, because nothing below can be judged without the file.
    ASSERT_TRUE(WriteSettingsFile(written, path));
    SettingsRecord readBack;
    EXPECT_TRUE(ReadSettingsFile(readBack, path));
    SettingsRecord expected = written;
    // No devices known here: the device numbers have no names and stay as they were.
    expected.directSoundcard.device = readBack.directSoundcard.device;
    expected.lowLatencyOutput.device = readBack.lowLatencyOutput.device;
    expected.normalOutput.device = readBack.normalOutput.device;
    expected.soundInput.device = readBack.soundInput.device;
    expected.asio.driver = readBack.asio.driver;
    EXPECT_TRUE(readBack == expected);
    // The device numbers were copied from the result itself, so the comparison above says nothing
    // about them. This line shows that one of them really stayed at its default.
    EXPECT_EQ(readBack.directSoundcard.device, SettingsRecord{}.directSoundcard.device);

    // Binary mode keeps the carriage returns, which text mode may remove on some platforms, so
    // that the line ends can be checked.
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // The generator turned this flag from its default of 1 to 0. The search includes the line ends
    // on both sides, so it also checks that lines end in CR LF.
    EXPECT_NE(text.find("\r\nRDS RadioText Enabled=0\r\n"), std::string::npos);
    EXPECT_EQ(text.find("[Common]"), text.rfind("[Common]")); // each section once
}

TEST_F(SettingsFileOnDiskTest, MissingFileIsReportedAndChangesNothing) {
    SettingsRecord record;
    // Differs from the default of 4, so a reader that reset the record before failing to open the
    // file would be noticed.
    record.common.preAmplifier = 3.0f;
    const SettingsRecord before = record;
    EXPECT_FALSE(ReadSettingsFile(record, (directory / "missing.qvp").string()));
    EXPECT_TRUE(record == before);
}

// The first path lies in a folder that does not exist and must not be created; the second names an
// existing folder, which cannot be opened as a file. Both must give false.
TEST_F(SettingsFileOnDiskTest, UnwritablePathIsReported) {
    EXPECT_FALSE(WriteSettingsFile(SettingsRecord{}, (directory / "no" / "such.qvp").string()));
    EXPECT_FALSE(WriteSettingsFile(SettingsRecord{}, directory.string()));
}

} // namespace
} // namespace quorvane
