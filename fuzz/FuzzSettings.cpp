// The settings reader with arbitrary bytes as the file: the INI parse (UTF-8, UTF-16, any line
// ends) and the key table's reading with its range holding and per-key rules. Properties:
//   - no crash;
//   - reading is deterministic: the same bytes read twice give the same settings and warnings;
//   - write -> read -> write is stable: the text written for what was read reads back to the
//     same settings, and writes the same text again, without a warning (what the system
//     writes is always in range).

#include "settings/IniFile.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsRecord.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Device names as the sound-card layer may report them, failed queries included, so that the
// device keys match, miss and fall back.
const quorvane::DeviceNames& Devices() {
    static const quorvane::DeviceNames devices{
        {"Speakers (High Definition Audio)", "", "ERROR: CRASH"},
        {"Line In (USB Audio CODEC)", "Speakers (High Definition Audio)"},
        {"ASIO4ALL v2", "ERROR: CRASH"},
    };
    return devices;
}

struct Reading {
    std::string text; // the settings read, as the writer puts them
    std::vector<std::string> warnings;
};

Reading Read(std::string_view bytes) {
    quorvane::SettingsRecord record; // the built-in defaults
    Reading reading;
    quorvane::ReadSettings(record, quorvane::IniFile::Parse(bytes), Devices(), &reading.warnings);
    reading.text = quorvane::SettingsText(record, Devices());
    return reading;
}

void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "settings property broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > quorvane::IniFile::kMaxFileBytes) {
        return 0; // no settings file: the loader refuses it unread
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const Reading first = Read(bytes);
    const Reading again = Read(bytes);
    Require(first.text == again.text, "the same file read twice gave different settings");
    Require(first.warnings == again.warnings, "the same file read twice gave different warnings");

    const Reading written = Read(first.text);
    if (written.text != first.text) {
        std::fprintf(stderr, "--- written\n%s\n--- read back and written again\n%s\n",
                     first.text.c_str(), written.text.c_str());
    }
    Require(written.text == first.text, "write -> read -> write changed the settings");
    Require(written.warnings.empty(), "the system's own settings text reads with warnings");
    return 0;
}
