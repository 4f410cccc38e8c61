// Settings values applied to a running chain: structured records, each a key of the key table
// and a value (extreme values likely: 0, -0, the range's ends, huge, tiny, NaN, infinity, or
// any float), written as a settings text and loaded as a file would be. The processor then
// runs the pre-roll and a second of programme. Properties:
//   - every output value is finite;
//   - the output is not silent, unless a volume (an amplifier or volume key) was set to 0 or
//     a stage was asked for its difference output.
//
// Input: records of 8 bytes, a 16-bit key index, the number of a numbered key, a value
// selector and 32 bits of value.

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "pipeline/StartupConfiguration.h"
#include "settings/IniFile.h"
#include "settings/SettingsKeys.h"
#include "tools/ProgrammeSignal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kRecordBytes = 8;
constexpr std::size_t kMaxRecords = 24;
constexpr int kPrerollValues = 20000; // as the run loop primes the chain

const std::vector<std::int16_t>& Programme() {
    static const std::vector<std::int16_t> programme = quorvane::MakeProgramme(1.0, 44100);
    return programme;
}

bool Contains(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// Amplifier and volume keys: at 0 they silence the programme on purpose.
bool IsVolume(const quorvane::SettingKey& entry) {
    return Contains(entry.key, "amplifier") || Contains(entry.key, "volume") ||
           Contains(entry.key, "pre-amp");
}

std::string Number(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// The value text of one record, and the number it states (NaN when it states none).
std::pair<std::string, float> ValueText(const quorvane::SettingKey& entry, unsigned selector,
                                        std::uint32_t bits) {
    float raw;
    std::memcpy(&raw, &bits, sizeof raw);
    switch (entry.kind) {
    case quorvane::SettingKind::Word:
        if (!entry.words.empty() && selector % 4 != 0) {
            const auto& word = entry.words[bits % entry.words.size()];
            return {std::string(word.text), NAN};
        }
        return {"Unknown", NAN};
    case quorvane::SettingKind::Text: {
        static const char* const scripts[] = {"2s:HELLO", "<<:A LONG SCROLLING TEXT/\\T02h:\\T02m",
                                              "||:A B ", "\\F\"missing\""};
        return {scripts[bits % 4], NAN};
    }
    case quorvane::SettingKind::DeviceName:
        return {selector % 2 ? "ERROR: CRASH" : "No such device", NAN};
    default:
        break;
    }
    const quorvane::ValueRange range = entry.range;
    static const float extremes[] = {0.0f, -0.0f,    1.0f,      -1.0f,  1e38f,   -1e38f,
                                     NAN,  INFINITY, -INFINITY, 1e-40f, 3.4e38f, 1e9f};
    constexpr unsigned kExtremes = sizeof extremes / sizeof extremes[0];
    const unsigned pick = selector % (kExtremes + 6);
    float value;
    if (pick < kExtremes) {
        value = extremes[pick];
    } else if (pick == kExtremes) {
        value = range.minimum;
    } else if (pick == kExtremes + 1) {
        value = range.maximum;
    } else if (pick == kExtremes + 2) {
        value = std::nextafter(range.minimum, -INFINITY);
    } else if (pick == kExtremes + 3) {
        value = std::nextafter(range.maximum, INFINITY);
    } else {
        value = raw;
    }
    return {Number(value), value};
}

void Require(bool holds, const char* what, const std::string& settings) {
    if (!holds) {
        std::fprintf(stderr, "chain property broken: %s\n--- settings\n%s\n", what,
                     settings.c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const quorvane::SettingKey> keys = quorvane::SettingsKeys();
    const std::size_t records = std::min(size / kRecordBytes, kMaxRecords);
    // Lines grouped by section: the reader takes the first of sections with the same name.
    std::vector<std::pair<std::string_view, std::string>> sections;
    bool silenceAllowed = false;
    for (std::size_t r = 0; r < records; ++r) {
        const std::uint8_t* record = data + r * kRecordBytes;
        const quorvane::SettingKey& entry = keys[(record[0] | (record[1] << 8)) % keys.size()];
        const int index = record[2] % entry.count;
        std::uint32_t bits;
        std::memcpy(&bits, record + 4, sizeof bits);
        const auto [text, value] = ValueText(entry, record[3], bits);
        if (IsVolume(entry) && !std::isnan(value) &&
            std::fabs(quorvane::HeldInRange(entry, index, value)) < 1e-6f) {
            silenceAllowed = true;
        }
        // A "Difference" switch makes a stage output only what it changes, which is nothing
        // where the stage is off or has nothing to do.
        if (Contains(entry.key, "Difference") && text != "0" && text != "-0") {
            silenceAllowed = true;
        }
        auto section = std::find_if(sections.begin(), sections.end(),
                                    [&](const auto& s) { return s.first == entry.section; });
        if (section == sections.end()) {
            sections.emplace_back(entry.section, std::string());
            section = sections.end() - 1;
        }
        section->second += entry.KeyName(index) + "=" + text + "\n";
    }
    std::string settings;
    for (const auto& [name, lines] : sections) {
        settings += "[" + std::string(name) + "]\n" + lines;
    }

    const auto processor = std::make_unique<quorvane::Processor>();
    quorvane::StartupEnvironment environment;
    environment.sourceDateEpoch = "1700000000";
    quorvane::ConfigureAtStartup(*processor, environment);
    quorvane::LoadSettings(*processor, quorvane::IniFile::Parse(settings));

    float primer = 0.0f;
    processor->ProcessSample(primer, 44100.0f, true);
    for (int i = 1; i < kPrerollValues; ++i) {
        primer = 0.0f;
        processor->ProcessSample(primer, 44100.0f, false);
    }
    float loudest = 0.0f;
    for (const std::int16_t input : Programme()) {
        float value = input;
        processor->ProcessSample(value, 44100.0f, false);
        Require(std::isfinite(value), "an output value is not finite", settings);
        loudest = std::max(loudest, std::fabs(value));
    }
    Require(loudest > 0.0f || silenceAllowed, "the output is silent", settings);
    return 0;
}
