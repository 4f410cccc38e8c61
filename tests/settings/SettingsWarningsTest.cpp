// What the reader tells a station about its file: unknown and repeated names, with the nearest
// known name; values that are not of their key's kind. And the writer's side of the same
// promise: numbers written as the shortest text that reads back, values that keep every
// character through a write and a read, comments that survive a merge.

#include "settings/IniFile.h"
#include "settings/NumberText.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsRecord.h"
#include "support/CaseName.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

struct WarningCase {
    const char* name;
    std::string file;
    std::vector<std::string> warnings; // exactly these, in this order
};

class SettingsWarnings : public testing::TestWithParam<WarningCase> {};

TEST_P(SettingsWarnings, NameWhatIsWrongOnce) {
    SettingsRecord record;
    std::vector<std::string> warnings;
    ReadSettings(record, IniFile::Parse(GetParam().file), DeviceNames{}, &warnings);
    EXPECT_EQ(warnings, GetParam().warnings);
}

const WarningCase kWarningCases[] = {
    {"MisspeltSection",
     "[Comon]\nPre amplifier=2\n",
     {"Warning: unknown section [Comon] on line 1, did you mean [Common]?\n"}},
    {"MisspeltKey",
     "[Common]\nPre amplifer=2\n",
     {"Warning: [Common] unknown key \"Pre amplifer\" on line 2, did you mean \"Pre "
      "amplifier\"?\n"}},
    {"FarFromAnyName",
     "[Studio]\nx=1\n[Common]\nLoudness knob=11\n",
     {"Warning: unknown section [Studio] on line 1\n",
      "Warning: [Common] unknown key \"Loudness knob\" on line 4\n"}},
    {"RepeatedSectionAndKey",
     "[Common]\nPre amplifier=2\nPRE AMPLIFIER=3\n[common]\nPost amplifier=2\n",
     {"Warning: [Common] PRE AMPLIFIER appears again on line 3; only the one on line 2 is read\n",
      "Warning: [common] appears again on line 4; only the one on line 1 is read\n"}},
    // Keys of the sound-card paths and presets do nothing in this build, but they are keys.
    {"InertKeysAreKnown",
     "[Direct soundcard access]\nDevice ID=Card\nASIO Override channel 2=5\n[ASIO]\n"
     "Sound card=ASIO driver\n[Presets]\nRecent file 10=old.qvp\n[Soundcard - Input]\n"
     "Sample rate=48000\n[Quorvane Dynamic Settings]\nPoll QVP Enabled=0\n",
     {}},
    {"NamesInAnyCase", "[fm transmitter]\nrds radiotext enabled=1\nRDS ClockTime Enabled=0\n", {}},
    {"NumberWithTrailingText",
     "[Common]\nPre amplifier=2abc\n[FM Transmitter]\nPilot signal volume=9%\n",
     {"Warning: [Common] Pre amplifier = 2abc is not a number, keeping 4\n",
      "Warning: [FM Transmitter] Pilot signal volume = 9% is not a number, keeping 9\n"}},
    {"SwitchThatIsNoSwitch",
     "[Noise Gate]\nDifference=2\n",
     {"Warning: [Noise Gate] Difference = 2 is not on or off (1/0, true/false, yes/no, on/off), "
      "keeping 0\n"}},
    {"NegatedSwitchKeepsTheFilesForm",
     "[Multiband Compressor]\nEqualize before multiband-compression=sometimes\n",
     {"Warning: [Multiband Compressor] Equalize before multiband-compression = sometimes is not "
      "on or off (1/0, true/false, yes/no, on/off), keeping 1\n"}},
    {"UnknownWord",
     "[Direct soundcard access]\nSend to Winamp=Loud\n",
     {"Warning: [Direct soundcard access] Send to Winamp = Loud is not one of Silence, Nothing, "
      "Unprocessed input, Normal, ignored\n"}},
    {"ProgrammeIdentification",
     "[FM Transmitter]\nRDS PI=0xC2X1\n",
     {"Warning: [FM Transmitter] RDS PI = 0xC2X1 is not a PI code (four hex digits as 0xC201 or "
      "C201, or a decimal number), keeping 65535\n"}},
    {"FrequencyOutsideTheBands",
     "[FM Transmitter]\nRDS Alternative frequency 2=120\n",
     {"Warning: [FM Transmitter] RDS Alternative frequency 2 = 120 is no FM (87.6 to 107.9 MHz), "
      "LF (153 to 279 kHz) or MF (531 to 1602 kHz) frequency, ignored\n"}},
    {"ScaledKeyKeepsItsFileUnit",
     "[Stereo]\nImage phase amplifier maximum angle=ninety\n",
     {"Warning: [Stereo] Image phase amplifier maximum angle = ninety is not a number, keeping "
      "180\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettingsWarnings, testing::ValuesIn(kWarningCases),
                         test::CaseName());

TEST(SettingsWarnings, AFileOfStrayLinesListsTheFirstTwentyAndCountsTheRest) {
    std::string file = "[Common]\n";
    for (int i = 0; i < 5000; ++i) {
        file += "Stray key " + std::to_string(i) + "=1\n";
    }
    SettingsRecord record;
    std::vector<std::string> warnings;
    ReadSettings(record, IniFile::Parse(file), DeviceNames{}, &warnings);
    ASSERT_EQ(warnings.size(), 21u);
    EXPECT_EQ(warnings[0], "Warning: [Common] unknown key \"Stray key 0\" on line 2\n");
    EXPECT_EQ(warnings[20], "Warning: 4980 more unknown or repeated names in the file are not "
                            "listed\n");
}

// ---- Written numbers ----

// The fewest significant digits with which `value` reads back as itself.
int FewestDigits(float value) {
    for (int digits = 1; digits <= 9; ++digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) {
            return digits;
        }
    }
    return 9;
}

int SignificantDigits(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return 1;
    }
    digits.erase(0, first);
    // Zeros at the end of a whole number are places, not digits.
    if (text.find('.') == std::string_view::npos) {
        while (digits.size() > 1 && digits.back() == '0') {
            digits.pop_back();
        }
    }
    return static_cast<int>(digits.size());
}

TEST(WrittenNumbers, EveryFloatKeyWritesTheShortestTextThatReadsBack) {
    // Values of the kind a station types or the processor computes: thirds and tenths have no
    // short binary form, so their float's exact decimal is long.
    const float samples[] = {0.225f, 0.1f, 1.0f / 3.0f, 0.015f, 5e-06f, 1234.5678f, -0.3f};
    for (const SettingKey& entry : SettingsKeys()) {
        if (entry.kind != SettingKind::Float) {
            continue;
        }
        for (int index = 0; index < entry.count; ++index) {
            for (const float sample : samples) {
                const float fileValue = HeldInRange(entry, index, sample);
                SettingsRecord record;
                std::get<FieldRef<float>>(entry.field).at(record, index) =
                    RecordValueOf(entry, fileValue);
                const float field = std::get<FieldRef<float>>(entry.field).read(record, index);
                const IniFile ini = IniFile::Parse(SettingsText(record));
                const std::string written(ini.Value(entry.section, entry.WrittenName(index)));
                SCOPED_TRACE("[" + std::string(entry.section) + "] " + entry.KeyName(index) +
                             " = " + written);
                EXPECT_EQ(written.find_first_of("eE"), std::string::npos);
                SettingsRecord readBack;
                std::vector<std::string> warnings;
                ReadSettings(readBack, ini, DeviceNames{}, &warnings);
                EXPECT_EQ(std::get<FieldRef<float>>(entry.field).read(readBack, index), field);
                EXPECT_TRUE(warnings.empty());
                if (entry.rule == KeyRule::None || entry.rule == KeyRule::ClipPosition) {
                    EXPECT_EQ(SignificantDigits(written), FewestDigits(fileValue));
                }
            }
        }
    }
}

TEST(WrittenNumbers, DefaultsAreWrittenAsTheirLiterals) {
    const std::string text = SettingsText(SettingsRecord{});
    EXPECT_NE(text.find("\r\nExtra loudness - Punchy=0.225\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nAttack speed - Band 1=0.000005\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nRDS PI=65535\r\n"), std::string::npos);
}

// ---- Values keep their characters through a write and a read ----

// Found by the settings fuzz target: read, write, read again and write again must give the
// same text, with every character of the values read.
TEST(SettingsRoundTrip, ValuesKeepEveryCharacterTheyWereReadWith) {
    const std::string longName = "C:\\Music\\" + std::string(245, 'x') + " y.qvp";
    constexpr char kNulInValue[] = "[FM Transmitter]\nRDS RadioText text=a \0b\n";
    const std::string files[] = {
        std::string(kNulInValue, sizeof kNulInValue - 1),
        "[FM Transmitter]\nRDS RadioText text=a \rb\n",
        "[FM Transmitter]\r\nRDS PS text=2s: \x01 ONE /x\r\n",
        // Cut to 255 characters just after a blank.
        "[Presets]\nRecent file 1=" + longName + "\n",
    };
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        SettingsRecord first;
        ReadSettings(first, IniFile::Parse(file));
        const std::string written = SettingsText(first);
        SettingsRecord second;
        ReadSettings(second, IniFile::Parse(written));
        EXPECT_TRUE(second == first);
        EXPECT_EQ(SettingsText(second), written);
    }
    SettingsRecord withNul;
    ReadSettings(withNul, IniFile::Parse(files[0]));
    EXPECT_EQ(withNul.fmTransmitter.rdsRadioText, std::string("a \0b", 4));
}

// ---- Comments survive a merge ----

TEST(SettingsComments, StayBeforeTheirSectionsAndKeys) {
    const IniFile station =
        IniFile::Parse("; Station XYZ, morning preset\r\n[Common]\r\n; louder since May\r\n"
                       "Pre amplifier=5\r\n;; retired key\r\nOld knob=1\r\n[FM Transmitter]\r\n"
                       "; our PI\r\nRDS PI=0xC201\r\n; the end\r\n");
    SettingsRecord record;
    ReadSettings(record, station);
    const std::string text = SettingsText(record, {}, &station);
    EXPECT_EQ(text.find("; Station XYZ, morning preset\r\n[Quorvane Configuration]\r\n"),
              std::string::npos)
        << "a comment goes with the line it stood before";
    EXPECT_NE(text.find("\r\n; Station XYZ, morning preset\r\n[Common]\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n; louder since May\r\nPre amplifier=5\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n; our PI\r\nRDS PI=49665\r\n"), std::string::npos);
    // The comment of a key that is not written, and the one after the last line, at the end.
    EXPECT_NE(text.find("\r\n;; retired key\r\n; the end\r\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("; the end\r\n"));
    // Written again from its own output, nothing moves or doubles.
    const IniFile again = IniFile::Parse(text);
    EXPECT_EQ(SettingsText(record, {}, &again), text);
}

// A merge in place that runs out of room (here a file-size limit, as a full disk) leaves the
// station's file as it was, and no temporary file beside it.
TEST(SettingsComments, AMergeThatCannotBeWrittenLeavesTheFileAsItWas) {
    char folder[] = "/tmp/quorvane-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/station.qvp";
    const std::string original = "; ours\n[Common]\nPre amplifier=2\n";
    {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(original.data(), 1, original.size(), file);
        std::fclose(file);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1024, 1024}; // far less than a whole settings file
        ::setrlimit(RLIMIT_FSIZE, &limit);
        _exit(WriteSettingsFile(SettingsRecord{}, path) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    std::string kept;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            kept.push_back(static_cast<char>(c));
        }
        std::fclose(file);
    }
    EXPECT_EQ(kept, original);
    EXPECT_TRUE(WriteSettingsFile(SettingsRecord{}, path)); // without the limit it is replaced
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quorvane
