// RDS as a listener's receiver gets it from the program: the multiplex of "--mpx-out" for a
// 48 kHz programme (composite at 192 kHz), and the composite that a file run of a 192 kHz
// programme writes as its output, decoded from the files.

#include "ProgramRunner.h"
#include "support/CaseName.h"
#include "transmitter/RdsTestDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::ProgramResult;
using test::RunProgram;
using test::TempDir;

using Bytes = std::vector<unsigned char>;

const std::string kProgram = QUORVANE_BINARY;
constexpr double kRate = 192000.0;

// Sets an environment variable for the programs a test starts, and restores it afterwards.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : variable(name) {
        if (const char* old = std::getenv(name)) {
            saved = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (saved) {
            ::setenv(variable, saved->c_str(), 1);
        } else {
            ::unsetenv(variable);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* variable;
    std::optional<std::string> saved;
};

// The two ways a composite leaves the program.
struct Route {
    const char* name;
    const char* inputRate;
    bool multiplexOutput; // --mpx-out, else the main output of a file run
};

class RdsEndToEnd : public testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        // SOURCE_DATE_EPOCH is 2009-12-31 23:59:58 UTC: the first minute change comes two
        // seconds in.
        ASSERT_EQ(RunProgram({QUORVANE_SIGGEN, "--seconds", "4", "--rate", GetParam().inputRate,
                              dir.Path("programme.wav")})
                      .exitCode,
                  0);
        Bytes settings;
        test::AppendText(settings,
                         "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                         "RDS encoder enabled=1\nRDS PI=49320\nRDS PTY=10\nRDS TP=1\n"
                         "RDS Music=0\nRDS Alternative frequency 1=87.6\n"
                         "RDS Alternative frequency 2=95.8\nRDS Alternative frequency 3=531\n"
                         "RDS PS text=2s:STATION\nRDS RadioText text=60s:Live from the studio\n");
        test::WriteFile(dir.Path("station.qvp"), settings);
    }

    // The composite of one run, one value per composite pair.
    std::vector<float> Composite(const std::string& name) {
        std::vector<std::string> arguments = {kProgram};
        if (GetParam().multiplexOutput) {
            arguments.insert(arguments.end(), {"--mpx-out", dir.Path(name)});
        }
        const std::string output = GetParam().multiplexOutput ? "programme-out.wav" : name;
        arguments.insert(arguments.end(),
                         {dir.Path("programme.wav"), dir.Path(output), dir.Path("station.qvp")});
        const ProgramResult result = RunProgram(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.console;
        const std::vector<std::int16_t> values = test::Values(test::ReadFile(dir.Path(name)), 44);
        EXPECT_EQ(values.size(), static_cast<std::size_t>(2 * 4 * kRate));
        std::vector<float> composite;
        for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
            // Both channels carry the composite; a file run dithers each on its own.
            EXPECT_LE(std::abs(values[i] - values[i + 1]), GetParam().multiplexOutput ? 0 : 1)
                << "value " << i;
            composite.push_back(0.5f * static_cast<float>(values[i] + values[i + 1]));
        }
        return composite;
    }

    TempDir dir;
    ScopedVariable epoch{"SOURCE_DATE_EPOCH", "1262303998"};
    ScopedVariable zone{"TZ", "CET-1"};
};

TEST_P(RdsEndToEnd, AReceiverOnTheCompositeGetsTheStationsData) {
    const std::vector<float> composite = Composite("composite.wav");

    const test::Reception reception = test::Receive(composite, kRate);
    ASSERT_TRUE(test::CleanReception(reception, 35, 49320, 10, true));

    std::vector<int> afCodes;
    std::vector<test::Group> clock;
    const test::Group* previous = nullptr;
    for (const test::Group& g : reception.received.groups) {
        // A frame boundary sends the last group again: no new AF pair.
        const bool repeat = previous != nullptr && previous->info == g.info;
        previous = &g;
        if (g.type() == 0) {
            EXPECT_FALSE(g.music());
            // d2 "Compressed" (on by default) in segment 1, d0 stereo in segment 3.
            EXPECT_EQ(g.di(), g.psSegment() == 1 || g.psSegment() == 3);
            if (!repeat) {
                afCodes.push_back(g.info[2] >> 8);
                afCodes.push_back(g.info[2] & 0xFF);
            }
        } else if (g.type() == 4) {
            clock.push_back(g);
        }
    }
    EXPECT_EQ(reception.ps.name, "STATION ");
    EXPECT_EQ(reception.radioText.complete, "Live from the studio");
    // Three frequencies, the medium-wave one after its filler, and the filler that makes the
    // list even: 227, 1, 83, 250, 16, 205 in pairs.
    const std::vector<int> list = {227, 1, 83, 250, 16, 205};
    std::size_t start = 0;
    while (start < afCodes.size() && afCodes[start] != 227) {
        start += 2;
    }
    ASSERT_LT(start + 12, afCodes.size());
    for (std::size_t i = start; i < afCodes.size(); ++i) {
        EXPECT_EQ(afCodes[i], list[(i - start) % list.size()]) << "AF code " << i;
    }
    ASSERT_EQ(clock.size(), 1u);
    EXPECT_EQ(clock[0].mjd(), 55197); // 2010-01-01
    EXPECT_EQ(clock[0].utcHour(), 0);
    EXPECT_EQ(clock[0].utcMinute(), 0);
    EXPECT_EQ(clock[0].offsetHalfHours(), 2);
}

TEST_P(RdsEndToEnd, TheClockOnThePsDisplayRunsWithTheProgrammeAndRunsRepeatExactly) {
    // Local time (UTC + 1) on the display, seconds included: reproducible only because the
    // clock starts at SOURCE_DATE_EPOCH and runs with the programme.
    Bytes settings;
    test::AppendText(settings, "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                               "RDS encoder enabled=1\nRDS PS text=1s:\\T02h\\:\\T02m\\:\\T02s\n");
    test::WriteFile(dir.Path("station.qvp"), settings);
    const std::vector<float> composite = Composite("first.wav");
    EXPECT_TRUE(composite == Composite("second.wav"));

    const test::BitDecode received =
        test::DecodeBits(test::DemodulateComposite(composite, kRate).bits);
    EXPECT_EQ(received.invalidBlocks, 0);
    test::PsReceiver ps;
    std::vector<std::string> shown;
    int segmentsSeen = 0; // the name counts once all four segments have come in
    for (const test::Group& g : received.groups) {
        ps.take(g);
        if (g.type() == 0) {
            segmentsSeen |= 1 << g.psSegment();
        }
        if (segmentsSeen == 15 && g.type() == 0 && g.psSegment() == 3 &&
            (shown.empty() || shown.back() != ps.name)) {
            shown.push_back(ps.name);
        }
    }
    // Each frame is parsed when it goes on air and stays a little over a second; the first
    // shows the start, and the programme's four seconds pass 01:00:00.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown.front(), "00:59:58");
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_LT(shown[i - 1], shown[i]) << "the clock only moves on";
    }
    EXPECT_NE(std::find(shown.begin(), shown.end(), "01:00:00"), shown.end());
}

TEST_P(RdsEndToEnd, AReceiverShowsTheStationsUtf8TextWithItsAccents) {
    // The settings file and the now-playing file are UTF-8, as editors and playout systems
    // write them; the now-playing file is named relative to the settings file's folder, which
    // is not the working directory; the PI is written in hex.
    Bytes settings;
    test::AppendText(settings, "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                               "RDS encoder enabled=1\nRDS PI=0xC201\n"
                               "RDS PS text=2s:Caf\u00E9\u2013FM\n"
                               "RDS RadioText text=60s:On air: \\r\"np.txt\"\n");
    test::WriteFile(dir.Path("station.qvp"), settings);
    Bytes nowPlaying;
    test::AppendText(nowPlaying, "Mot\u00F6rhead\n");
    test::WriteFile(dir.Path("np.txt"), nowPlaying);

    const test::Reception reception = test::Receive(Composite("composite.wav"), kRate);
    ASSERT_TRUE(test::CleanReception(reception, 35, 0xC201, 0, false));
    // The codes of the RDS table: é is 0x82, ö 0x97; the en dash goes as a hyphen. The colon
    // after "On air" is text, not a timing.
    EXPECT_EQ(reception.ps.name, "Caf\x82-FM ");
    EXPECT_EQ(reception.radioText.complete, "On air: Mot\x97rhead");
}

INSTANTIATE_TEST_SUITE_P(Routes, RdsEndToEnd,
                         testing::Values(Route{"MultiplexOutputOf48k", "48000", true},
                                         Route{"FileRunAt192k", "192000", false}),
                         test::CaseName());

} // namespace
} // namespace quorvane
