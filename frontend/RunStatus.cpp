/*
 * Renders a status snapshot as a single line of JSON. ToJson appends keys and values in a fixed
 * order to one string, and the small helpers above it do the escaping, rounding and commas. The
 * text written so far is their only shared state, so a value must directly follow its key.
 */
#include "frontend/RunStatus.h"

#include <cmath>
#include <cstdio>

namespace quorvane {
namespace {

void Number(std::string& out, double value, int decimals) {
    // JSON has no infinity: a level of digital silence is null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    out += number;
}

// The last character tells whether a comma is due: none right after an opening bracket. The string
// must not be empty, which ToJson ensures by starting with a brace.
void Key(std::string& out, const char* key) {
    if (out.back() != '{' && out.back() != '[') {
        out += ',';
    }
    out += '"';
    out += key;
    out += "\":";
}

void Text(std::string& out, const std::string& value) {
    out += '"';
    for (const unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void Pair(std::string& out, const char* key, const std::array<double, 2>& values) {
    Key(out, key);
    out += '[';
    Number(out, values[0], 2);
    out += ',';
    Number(out, values[1], 2);
    out += ']';
}

const char* Flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::string ToJson(const RunStatus& s) {
    std::string out = "{";
    Key(out, "uptime_seconds");
    Number(out, s.uptimeSeconds, 1);
    Key(out, "processed_seconds");
    Number(out, s.processedSeconds, 1);
    Pair(out, "input_peak_dbfs", s.inputPeakDbfs);
    Pair(out, "output_peak_dbfs", s.outputPeakDbfs);
    Key(out, "short_term_lufs");
    Number(out, s.shortTermLufs, 2);
    Key(out, "integrated_lufs");
    Number(out, s.integratedLufs, 2);
    Key(out, "true_peak_dbtp");
    Number(out, s.truePeakDbtp, 2);
    Key(out, "gain_reduction_db");
    out += '[';
    // Keeps the index within gainReductionDb whatever the count says: -1 gives 0 bands and an
    // empty list, 12 gives 10.
    const int bands =
        s.bands < 0 ? 0 : (s.bands > RunStatus::kMaxBands ? RunStatus::kMaxBands : s.bands);
    for (int band = 0; band < bands; ++band) {
        if (band > 0) {
            out += ',';
        }
        Number(out, s.gainReductionDb[static_cast<std::size_t>(band)], 2);
    }
    out += ']';
    Key(out, "transmitter");
    out += Flag(s.transmitter);
    Key(out, "mpx_power_dbr");
    // With the transmitter off the power is null, and pilot and rds below read false whatever
    // their own fields hold.
    if (s.transmitter) {
        Number(out, s.mpxPowerDbr, 2);
    } else {
        out += "null";
    }
    Key(out, "pilot");
    out += Flag(s.transmitter && s.pilot);
    Key(out, "rds");
    out += Flag(s.transmitter && s.rds);
    Key(out, "live");
    out += Flag(s.live);
    Key(out, "xruns");
    out += std::to_string(s.xruns);
    Key(out, "silence");
    out += Flag(s.silence);
    Key(out, "silence_seconds");
    Number(out, s.silenceSeconds, 1);
    Key(out, "reloads");
    out += std::to_string(s.reloads);
    Key(out, "settings_file");
    if (s.settingsFile.empty()) {
        out += "null";
    } else {
        Text(out, s.settingsFile);
    }
    out += '}';
    return out;
}

} // namespace quorvane
