/*
 * Runs the startup configuration on a fresh processor and checks the state it leaves: settings,
 * encoder fields, default scripts and the programme clock's start. The environment is passed in as
 * a struct, so the tests can choose the processor count, home folder and start time. Default
 * scripts are checked by what a listener would see: they are parsed, laid out into pages and
 * compared frame by frame under a clock that stands still. The last test loads a settings file
 * after startup, the order in which the file's values win over the defaults.
 */
#include "pipeline/StartupConfiguration.h"

#include "pipeline/SettingsBridge.h"
#include "transmitter/RdsPage.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// A clock that stands at 09:05:07.
class NineOhFive : public RdsClock {
public:
    // Ignores the time passed in and gives the same value for UTC and local time, so neither the
    // run time nor the time zone changes the text. The one-digit hour lets the tests see its
    // leading blank.
    bool read(std::chrono::nanoseconds, ClockReading& reading) override {
        reading.utc = reading.local = CivilTime{2009, 1, 1, 9, 5, 7};
        return true;
    }
};

// Every frame of a script as the encoder's page builder lays it out, with each frame's
// minimum time on air.
struct Shown {
    std::string text;
    float duration;
    int minRepeats;
};

// Parses the script, then lays out one script frame at a time until none is left. A width of 8
// stands for the PS name, which is padded with spaces; radio text uses 64 without padding.
std::vector<Shown> LaidOut(const std::string& script, int width) {
    RdsTextScript parsed;
    parsed.set(script);
    NineOhFive clock;
    RdsPageBuilder builder;
    std::vector<Shown> shown;
    ScriptFrame frame;
    while (parsed.nextFrame(frame, ScriptServices{&clock, {}, nullptr})) {
        RdsPage page;
        page.width = width;
        page.padWithSpaces = width == 8;
        builder.layout(page, frame.timing, frame.text, frame.scroll, frame.split,
                       width == 8 ? 1.5f : 60.0f);
        // A scrolling script frame becomes several page frames. They go into one flat list, so the
        // indices in the tests count page frames, not script frames.
        for (int f = 0; f < page.frameCount; ++f) {
            // The text is stored as a string of its own because the page ends with this pass of
            // the loop.
            shown.push_back({std::string(page.frameText(f)),
                             page.duration[static_cast<std::size_t>(f)],
                             page.minRepeats[static_cast<std::size_t>(f)]});
        }
    }
    return shown;
}

TEST(StartupConfiguration, InstallsTheDefaultsAndMarksTheSettingsChanged) {
    auto processor = std::make_unique<Processor>();
    // Cleared first, and a recent file put in below, so that the checks prove the call raised the
    // flag and emptied the list.
    processor->settingsChanged = false;
    processor->settings.presets.recentFiles[0] = "old.qvp";
    StartupEnvironment environment;
    environment.numberOfProcessors = "4";
    environment.home = "/home/studio";
    const StartupState state = ConfigureAtStartup(*processor, environment);
    EXPECT_TRUE(state.multiProcessor);
    EXPECT_EQ(state.iniPath, "/home/studio/dsp_quorvane.ini");
    EXPECT_TRUE(state.asioDrivers.empty());
    EXPECT_EQ(processor->settings.asio.driver, -1);
    EXPECT_TRUE(processor->settings.presets.recentFiles[0].empty());
    EXPECT_TRUE(processor->settingsChanged);

    const RdsEncoder& rds = *processor->rdsEncoder;
    EXPECT_EQ(rds.pi, 0xFFFF);
    EXPECT_EQ(rds.pty, 0);
    EXPECT_FALSE(rds.tp || rds.ta || rds.artificialHead || rds.dynamicPty || rds.stereo);
    EXPECT_TRUE(rds.music && rds.compressed);
    EXPECT_EQ(rds.alternativeFrequencies, (std::array<int, 25>{}));
    EXPECT_EQ(rds.psScript.source, DefaultPsScript());
    EXPECT_EQ(rds.rtScript.source, DefaultRadioTextScript());
}

TEST(StartupConfiguration, DefaultPsScriptShowsNameVersionAddressAndClock) {
    const std::vector<Shown> shown = LaidOut(std::string(DefaultPsScript()), 8);
    // Two still frames, then the 20-character address through a window of 8, which has 20 - 8 + 1
    // = 13 positions (indices 2 to 14), then three clock frames. The assertion stops the test
    // before a short list is indexed.
    ASSERT_EQ(shown.size(), 2u + 13u + 3u);
    EXPECT_EQ(shown[0].text, "QUORVANE");
    EXPECT_EQ(shown[0].duration, 2.0f);
    std::string version = QUORVANE_VERSION; // a PS frame: 8 characters, padded with spaces
    version.resize(8, ' ');
    EXPECT_EQ(shown[1].text, version);
    // QUORVANE.EXAMPLE.ORG scrolls one character per frame: the ends stay 1.5 s, the
    // positions between are sent twice.
    EXPECT_EQ(shown[2].text, "QUORVANE");
    EXPECT_EQ(shown[2].duration, 1.5f);
    EXPECT_EQ(shown[3].text, "UORVANE.");
    EXPECT_EQ(shown[3].minRepeats, 2);
    EXPECT_EQ(shown[14].text, "MPLE.ORG");
    EXPECT_EQ(shown[14].duration, 1.5f);
    EXPECT_EQ(shown[15].text, " 9:05:07");
    // The clock stands still, so only the first separator differs between the three frames.
    EXPECT_EQ(shown[16].text, " 9.05:07");
    EXPECT_EQ(shown[17].text, " 9:05:07");
    EXPECT_EQ(shown[17].duration, 1.0f);
}

TEST(StartupConfiguration, DefaultRadioTextFitsAndCarriesTheWebAddress) {
    const std::vector<Shown> shown = LaidOut(std::string(DefaultRadioTextScript()), 64);
    ASSERT_EQ(shown.size(), 2u);
    // This text is exactly 64 characters, the full width; one more would not fit the frame.
    EXPECT_EQ(shown[0].text, "Quorvane broadcast audio processor https://quorvane.example.org/");
    EXPECT_EQ(shown[0].duration, 60.0f);
    // Only the century is compared, so the test does not depend on the year in the text.
    EXPECT_NE(shown[1].text.find("Quorvane (c) 20"), std::string::npos);
    EXPECT_NE(shown[1].text.find("quorvane.example.org"), std::string::npos);
    EXPECT_EQ(shown[1].duration, 30.0f);
}

TEST(StartupConfiguration, ClockStartsAtSourceDateEpochOrTheWallClock) {
    Processor processor;
    StartupEnvironment environment;
    environment.sourceDateEpoch = "1230768000"; // 2009-01-01 00:00 UTC
    ConfigureAtStartup(processor, environment);
    EXPECT_EQ(processor.rdsEncoder->programmeClock.startTime().seconds, 1230768000);
    EXPECT_EQ(processor.rdsEncoder->programmeClock.startTime().nanoseconds, 0);

    environment.sourceDateEpoch.reset();
    // The exact start cannot be known, so it is bracketed by a reading before and one after. Whole
    // seconds can be equal, hence the inclusive comparisons. The same processor is used again,
    // which also shows that a second call replaces the old start time.
    const std::int64_t before = WallClockNow().seconds;
    ConfigureAtStartup(processor, environment);
    const std::int64_t started = processor.rdsEncoder->programmeClock.startTime().seconds;
    EXPECT_GE(started, before);
    EXPECT_LE(started, WallClockNow().seconds);
}

TEST(StartupConfiguration, ASettingsFileStillReplacesTheDefaultPsScript) {
    Processor processor;
    ConfigureAtStartup(processor, StartupEnvironment{});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "quorvane-startup-ps.qvp";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded.
    std::ofstream(path) << "[FM Transmitter]\nRDS PS text=2s:STATION\n";
    ASSERT_TRUE(LoadSettingsFile(processor, path.string()));
    std::filesystem::remove(path);
    EXPECT_EQ(processor.rdsEncoder->psScript.source, "2s:STATION");
    // The file does not mention the radio text, and a key it leaves out keeps its default.
    EXPECT_EQ(processor.rdsEncoder->rtScript.source, DefaultRadioTextScript());
}

} // namespace
} // namespace quorvane
