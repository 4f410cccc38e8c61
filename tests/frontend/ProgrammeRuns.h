#pragma once

// Generated programmes through the built program as a user runs it: a WAV file in, a settings
// file, the processed WAV file and its run report out.

#include "ProgramRunner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorvane::test {

inline std::vector<unsigned char> WaveOf(const std::vector<std::int16_t>& values,
                                         std::uint32_t rate) {
    std::vector<unsigned char> file;
    AppendText(file, "RIFF");
    Append32(file, static_cast<std::uint32_t>(36 + 2 * values.size()));
    AppendText(file, "WAVE");
    AppendChunk(file, "fmt ", FormatChunkData(1, 2, rate, 16));
    AppendText(file, "data");
    Append32(file, static_cast<std::uint32_t>(2 * values.size()));
    for (const std::int16_t v : values) {
        Append16(file, v);
    }
    return file;
}

struct ProcessedRun {
    std::vector<std::int16_t> output; // interleaved, as long as the input
    std::string report;               // the run report's JSON text
};

// Runs the program on `input` with a settings file holding `settings` (none when empty).
inline ProcessedRun RunOnProgramme(const std::vector<std::int16_t>& input, std::uint32_t rate,
                                   const std::string& settings) {
    TempDir dir;
    WriteFile(dir.Path("in.wav"), WaveOf(input, rate));
    std::vector<std::string> args = {QUORVANE_BINARY, "--report", dir.Path("run.json"),
                                     dir.Path("in.wav"), dir.Path("out.wav")};
    if (!settings.empty()) {
        WriteFile(dir.Path("station.qvp"),
                  std::vector<unsigned char>(settings.begin(), settings.end()));
        args.push_back(dir.Path("station.qvp"));
    }
    const ProgramResult result = RunProgram(args);
    EXPECT_EQ(result.exitCode, 0) << result.console;
    ProcessedRun run;
    const std::vector<unsigned char> file = ReadFile(dir.Path("out.wav"));
    // The program copies the 44-byte header unchanged.
    for (std::size_t i = 44; i + 1 < file.size(); i += 2) {
        run.output.push_back(static_cast<std::int16_t>(file[i] | (file[i + 1] << 8)));
    }
    const std::vector<unsigned char> json = ReadFile(dir.Path("run.json"));
    run.report.assign(json.begin(), json.end());
    return run;
}

// A number of the run report: `key` inside the object `object` ("input" or "output").
inline double ReportNumber(const std::string& json, const std::string& object,
                           const std::string& key) {
    const std::size_t from = json.find("\"" + object + "\": {");
    const std::size_t at = from == std::string::npos ? from : json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no " << object << "." << key << " in " << json;
        return 0.0;
    }
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// Values [fromSeconds, toSeconds) of an interleaved stereo stream.
inline std::vector<std::int16_t> Stretch(const std::vector<std::int16_t>& values,
                                         std::uint32_t rate, double fromSeconds, double toSeconds) {
    const auto first = static_cast<std::size_t>(fromSeconds * rate) * 2;
    const auto last = std::min(values.size(), static_cast<std::size_t>(toSeconds * rate) * 2);
    if (first >= last) {
        return {};
    }
    return {values.begin() + static_cast<std::ptrdiff_t>(first),
            values.begin() + static_cast<std::ptrdiff_t>(last)};
}

} // namespace quorvane::test
