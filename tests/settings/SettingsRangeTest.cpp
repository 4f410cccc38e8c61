// Every numeric key holds what a file gives it within the range its stage can use, and says so.

#include "settings/SettingsFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "settings/IniFile.h"
#include "settings/NumberText.h"
#include "settings/SettingsKeys.h"

namespace quorvane {
namespace {

// The texts a hand-edited or broken file may hold, from far below to far above any range.
const char* const kHostileTexts[] = {"-1e40", "-0.001", "3", "1e40", "nan", "inf"};

// The value the record holds for one field.
float RecordValueIn(const SettingsRecord& record, const SettingKey& entry, int index) {
    if (entry.kind == SettingKind::Int) {
        return static_cast<float>(std::get<FieldRef<int>>(entry.field).read(record, index));
    }
    return std::get<FieldRef<float>>(entry.field).read(record, index);
}

// The record's form of a file value as the reader must store it.
float Stored(const SettingKey& entry, float fileValue) {
    return entry.kind == SettingKind::Int ? std::trunc(fileValue) : RecordValueOf(entry, fileValue);
}

// The held value as the warning gives it: the shortest decimal that reads back as the float.
std::string Shortest(float value) {
    for (int precision = 1; precision <= 9; ++precision) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) {
            return NumberToText(std::strtod(text, nullptr));
        }
    }
    return NumberToText(value);
}

struct Reading {
    float held = 0.0f;
    std::vector<std::string> warnings;
};

Reading ReadOne(const SettingKey& entry, int index, const std::string& text) {
    const std::string file =
        "[" + std::string(entry.section) + "]\n" + entry.KeyName(index) + "=" + text + "\n";
    SettingsRecord record;
    Reading reading;
    ReadSettings(record, IniFile::Parse(file), DeviceNames{}, &reading.warnings);
    reading.held = RecordValueIn(record, entry, index);
    return reading;
}

TEST(SettingsRangeTest, EveryNumericKeyHoldsHostileValuesInItsRangeAndSaysSoOnce) {
    int checked = 0;
    for (const SettingKey& entry : SettingsKeys()) {
        if (entry.kind != SettingKind::Float && entry.kind != SettingKind::Int) {
            continue;
        }
        ASSERT_TRUE(entry.bounded) << entry.section << " / " << entry.key;
        for (int index = 0; index < entry.count; ++index) {
            const std::string name = "[" + std::string(entry.section) + "] " + entry.KeyName(index);
            for (const char* text : kHostileTexts) {
                const bool programmeIdentification = entry.rule == KeyRule::ProgrammeIdentification;
                if (programmeIdentification && std::string_view(text) == "1e40") {
                    continue; // four hex digits with a letter among them: the PI code 1E40
                }
                const Reading r = ReadOne(entry, index, text);
                const float given = TextToFloat(text);
                SCOPED_TRACE(name + " = " + text);
                ASSERT_TRUE(std::isfinite(r.held));
                if (!ParseFloat(text)) {
                    // "nan" and "inf" are no numbers: the value in force stays, named.
                    EXPECT_EQ(r.held, entry.DefaultAt(index));
                    ASSERT_EQ(r.warnings.size(), 1u);
                    EXPECT_TRUE(r.warnings[0].starts_with(
                        "Warning: " + name + " = " + text +
                        (programmeIdentification ? " is not a PI code" : " is not a number")))
                        << r.warnings[0];
                    continue;
                }
                if (entry.rule == KeyRule::ClipPosition && given < 0.0f) {
                    // The file's own way of saying "no clipping".
                    EXPECT_EQ(r.held, 20.0f);
                    EXPECT_TRUE(r.warnings.empty());
                    continue;
                }
                if (entry.rule == KeyRule::MinimumTime && given <= 0.049f) {
                    // Ignored: the value in force stays.
                    EXPECT_EQ(r.held, entry.DefaultAt(index));
                    EXPECT_TRUE(r.warnings.empty());
                    continue;
                }
                const bool inRange = given >= entry.range.minimum && given <= entry.range.maximum;
                if (inRange) {
                    EXPECT_FLOAT_EQ(r.held, Stored(entry, given));
                    EXPECT_TRUE(r.warnings.empty());
                    continue;
                }
                const float expected =
                    given < entry.range.minimum ? entry.range.minimum : entry.range.maximum;
                EXPECT_FLOAT_EQ(r.held, Stored(entry, expected));
                ASSERT_EQ(r.warnings.size(), 1u);
                EXPECT_EQ(r.warnings[0], "Warning: " + name + " = " + text +
                                             " is out of range, using " + Shortest(expected) +
                                             "\n");
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 0);
}

// Ranges are in the file's units: degrees, percent and the 1 to 100 decay speed scale.
TEST(SettingsRangeTest, RangesOfScaledKeysAreInTheFileUnits) {
    SettingsRecord record;
    std::vector<std::string> warnings;
    ReadSettings(record,
                 IniFile::Parse("[Stereo]\nImage phase amplifier maximum angle=90\n"
                                "Image phase amplifier maximum separation strength=250\n"
                                "[Singleband Compressor]\nDecay speed=50\n"),
                 DeviceNames{}, &warnings);
    EXPECT_FLOAT_EQ(record.stereo.imagePhaseMaximumAngle, 0.5f);
    EXPECT_FLOAT_EQ(record.stereo.imagePhaseMaximumSeparationStrength, 1.0f);
    EXPECT_FLOAT_EQ(record.singlebandCompressor.decaySpeed, 1.0f / 51.0f);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Warning: [Stereo] Image phase amplifier maximum separation strength = "
                           "250 is out of range, using 100\n");
}

// A value the record holds outside its range (set by code, not read) is written held, so that
// the written file reads back without a warning.
TEST(SettingsRangeTest, WriterHoldsValuesInRange) {
    SettingsRecord record;
    record.common.preAmplifier = 1e30f;
    record.channelDelay.leftDelay = std::nanf("");
    record.configuration.quality = 1000000;
    const IniFile ini = IniFile::Parse(SettingsText(record));
    EXPECT_EQ(ini.Value("Common", "Pre amplifier"), "100");
    EXPECT_EQ(ini.Value("Channel Delay", "Left Delay"), "0");
    EXPECT_EQ(ini.Value("Quorvane Configuration", "CPU usage - Quality"), "3");
    std::vector<std::string> warnings;
    SettingsRecord readBack;
    ReadSettings(readBack, ini, DeviceNames{}, &warnings);
    EXPECT_TRUE(warnings.empty());
}

} // namespace
} // namespace quorvane
