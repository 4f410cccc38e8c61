// `--transmitter-thread`: the transmitter stage on its worker thread gives byte for byte the
// run of the direct call: the output, the multiplex file, the level lines and the report's
// figures. Also run under ThreadSanitizer.

#include "ProgramRunner.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::test {
namespace {

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;

Bytes Track(double seconds, std::uint32_t seed) {
    std::vector<std::int16_t> values = MakeProgramme(seconds, 44100);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<std::int16_t>(values[i] ^ static_cast<std::int16_t>(seed & 7));
    }
    Bytes audio;
    for (const std::int16_t v : values) {
        Append16(audio, v);
    }
    return WaveFile(FormatChunkData(1, 2, 44100, 16), audio,
                    static_cast<std::uint32_t>(audio.size()));
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

struct ThreadCase {
    const char* name;
    const char* settings;
    bool multiplexFile; // "--mpx-out"
    int tracks;         // WAV tracks back to back on the input
    // RDS carries the time of day (its clock-time groups and the default PS frames), so its
    // composite differs from run to run however it is computed; the main output does not.
    bool rds;
};

class TransmitterThread : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(TransmitterThread, GivesTheBytesOfTheDirectCall) {
    const ThreadCase& c = GetParam();
    TempDir dir;
    Bytes input;
    for (int t = 0; t < c.tracks; ++t) {
        const Bytes track = Track(c.tracks == 1 ? 25.0 : 6.0, static_cast<std::uint32_t>(t));
        input.insert(input.end(), track.begin(), track.end());
    }
    WriteFile(dir.Path("in.wav"), input);
    Bytes settings;
    AppendText(settings, c.settings);
    WriteFile(dir.Path("fm.qvp"), settings);

    std::string runs[2][4]; // output, multiplex file, console, report without timings
    for (int threaded = 0; threaded < 2; ++threaded) {
        const std::string tag = threaded ? "threaded" : "direct";
        std::vector<std::string> args = {kProgram, "--report", dir.Path(tag + ".json")};
        if (threaded) {
            args.push_back("--transmitter-thread");
        }
        if (c.multiplexFile) {
            args.insert(args.end(), {"--mpx-out", dir.Path(tag + "-mpx.wav")});
        }
        args.insert(args.end(), {dir.Path("in.wav"), dir.Path(tag + ".wav"), dir.Path("fm.qvp")});
        const ProgramResult result = RunProgram(args);
        ASSERT_EQ(result.exitCode, 0) << result.console;
        runs[threaded][0] = Text(ReadFile(dir.Path(tag + ".wav")));
        runs[threaded][1] = c.multiplexFile ? Text(ReadFile(dir.Path(tag + "-mpx.wav"))) : "";
        // The console names the files; the names differ only in the tag.
        std::string console = result.console;
        for (std::size_t at; (at = console.find(tag)) != std::string::npos;) {
            console.replace(at, tag.size(), "run");
        }
        const std::string notice = "Transmitter stage on a second thread\n";
        const std::size_t noticeAt = console.find(notice);
        EXPECT_EQ(noticeAt != std::string::npos, threaded == 1);
        if (noticeAt != std::string::npos) {
            console.erase(noticeAt, notice.size());
        }
        runs[threaded][2] = console;
        // The report's figures, without the times and the names.
        const std::string json = Text(ReadFile(dir.Path(tag + ".json")));
        runs[threaded][3] = json.substr(json.find("\"input\":"));
    }
    ASSERT_GT(runs[0][0].size(), 1000000u);
    EXPECT_TRUE(runs[0][0] == runs[1][0]) << "output differs";
    EXPECT_TRUE(runs[0][2] == runs[1][2]) << "console differs";
    if (!c.rds) {
        EXPECT_TRUE(runs[0][1] == runs[1][1]) << "multiplex file differs";
        EXPECT_EQ(runs[0][3], runs[1][3]);
    }
    if (c.multiplexFile) {
        EXPECT_GT(runs[0][1].size(), 4 * runs[0][0].size() - 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TransmitterThread,
    ::testing::Values(ThreadCase{"MultiplexFile",
                                 "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                                 "FM overdrive volume=1.5\n",
                                 true, 1, false},
                      ThreadCase{"CompositeOnTheOutput",
                                 "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n", false,
                                 1, false},
                      ThreadCase{"TracksBackToBack",
                                 "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                                 "RDS encoder enabled=1\n[Common]\nHard limit output=1\n",
                                 true, 3, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quorvane::test
