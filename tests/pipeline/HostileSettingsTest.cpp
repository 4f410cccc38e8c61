// Whatever a settings file says, the chain keeps sounding: every numeric key at values far
// below, just below, inside and far above any range, and at "nan" and "inf", applied to a
// processor that then runs programme. The output must stay finite and must not fall silent
// (unless the key is a volume that was set to its minimum), and the load must name the key.

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "settings/IniFile.h"
#include "settings/NumberText.h"
#include "settings/SettingsKeys.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {
namespace {

constexpr float kRate = 44100.0f;
// Programme per case: long enough that its last second starts well after the chain's delay
// (0.16 s) and the settling of the stage; short enough for a sanitizer run of every case.
constexpr double kSeconds = 1.25;
constexpr double kCheckedSeconds = 1.0;

const char* const kHostileTexts[] = {"-1e40", "-0.001", "3", "1e40", "nan", "inf"};

// Stages that are off by default are switched on, so that their keys act.
std::string SwitchOn(std::string_view section) {
    if (section == "Noise Gate" || section == "Singleband Compressor" ||
        section == "Output Filter") {
        return "Enabled=1\n";
    }
    if (section == "Multiband Compressor") {
        return "Equalizer enabled=1\n";
    }
    if (section == "Stereo") {
        return "Stereo Image Enabled=1\nStereo Boost Enabled=1\n";
    }
    return {};
}

// Volumes whose smallest value is silence, or as good as silence, on purpose.
bool IsVolume(std::string_view key) {
    return key == "Pre amplifier" || key == "Post amplifier" || key == "Maximum volume - Band %d" ||
           key == "Equalizer position - Band %d";
}

const std::vector<float>& Programme() {
    static const std::vector<float> programme = [] {
        const std::vector<std::int16_t> values = MakeProgramme(kSeconds, 44100);
        return std::vector<float>(values.begin(), values.end());
    }();
    return programme;
}

struct Outcome {
    bool finite = true;
    double lastSecondRms = 0.0; // 16-bit scale
    std::vector<std::string> warnings;
};

// Every number of the key at `text` (numbered keys: all of them at once) loaded into a running
// processor, as a station reloads its settings.
Outcome RunCase(Processor& processor, const SettingKey& entry, const char* text) {
    std::string file = "[" + std::string(entry.section) + "]\n" + SwitchOn(entry.section);
    for (int index = 0; index < entry.count; ++index) {
        file += entry.KeyName(index) + "=" + text + "\n";
    }
    Outcome outcome;
    LoadSettings(processor, IniFile::Parse(file), &outcome.warnings);
    const std::vector<float>& programme = Programme();
    const std::size_t checkedFrom =
        programme.size() - static_cast<std::size_t>(2.0 * kCheckedSeconds * kRate);
    double energy = 0.0;
    for (std::size_t i = 0; i < programme.size(); ++i) {
        float value = programme[i];
        processor.ProcessSample(value, kRate, i == 0);
        outcome.finite = outcome.finite && std::isfinite(value);
        if (i >= checkedFrom) {
            energy += static_cast<double>(value) * value;
        }
    }
    outcome.lastSecondRms = std::sqrt(energy / static_cast<double>(programme.size() - checkedFrom));
    return outcome;
}

struct KeyCase {
    const SettingKey* entry;
};

std::string CaseName(const testing::TestParamInfo<KeyCase>& info) {
    std::string name =
        std::string(info.param.entry->section) + "_" + std::string(info.param.entry->key);
    for (char& c : name) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) {
            c = '_';
        }
    }
    return name;
}

std::vector<KeyCase> NumericKeys() {
    std::vector<KeyCase> cases;
    for (const SettingKey& entry : SettingsKeys()) {
        if (entry.kind == SettingKind::Float || entry.kind == SettingKind::Int) {
            cases.push_back({&entry});
        }
    }
    return cases;
}

class HostileSettings : public testing::TestWithParam<KeyCase> {};

TEST_P(HostileSettings, ChainStaysFiniteAndAudibleAndTheKeyIsNamed) {
    const SettingKey& entry = *GetParam().entry;
    // One processor per key keeps the case list affordable under the sanitizers; the values
    // follow each other as reloads, each with its own programme and checks.
    auto processor = std::make_unique<Processor>();
    for (const char* text : kHostileTexts) {
        SCOPED_TRACE("[" + std::string(entry.section) + "] " + std::string(entry.key) + " = " +
                     text);
        if (entry.rule == KeyRule::ProgrammeIdentification && std::string_view(text) == "1e40") {
            continue; // four hex digits with a letter among them: the PI code 1E40
        }
        const Outcome outcome = RunCase(*processor, entry, text);
        EXPECT_TRUE(outcome.finite);
        // "nan" and "inf" are no numbers: the value in force stays, and the warning says so.
        const bool notANumber = !ParseFloat(text);
        const float given = TextToFloat(text);
        const bool held =
            notANumber || !(given >= entry.range.minimum && given <= entry.range.maximum);
        const bool atMinimum = !std::isnan(given) && given <= entry.range.minimum;
        if (!(IsVolume(entry.key) && atMinimum)) {
            // One 16-bit step of RMS: the programme is some 70 dB louder.
            EXPECT_GT(outcome.lastSecondRms, 1.0);
        }
        const bool meaningNoClipping =
            !notANumber && entry.rule == KeyRule::ClipPosition && given < 0.0f;
        const bool ignored = !notANumber && entry.rule == KeyRule::MinimumTime && given <= 0.049f;
        if (held && !meaningNoClipping && !ignored) {
            for (int index = 0; index < entry.count; ++index) {
                const std::string named =
                    "Warning: [" + std::string(entry.section) + "] " + entry.KeyName(index) +
                    " = " + text +
                    (!notANumber                                      ? " is out of range"
                     : entry.rule == KeyRule::ProgrammeIdentification ? " is not a PI code"
                                                                      : " is not a number");
                EXPECT_TRUE(
                    std::any_of(outcome.warnings.begin(), outcome.warnings.end(),
                                [&](const std::string& line) { return line.starts_with(named); }))
                    << named;
            }
        } else {
            EXPECT_TRUE(outcome.warnings.empty()) << outcome.warnings.front();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryNumericKey, HostileSettings, testing::ValuesIn(NumericKeys()),
                         CaseName);

} // namespace
} // namespace quorvane
