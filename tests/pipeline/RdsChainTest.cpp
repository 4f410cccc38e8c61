// RDS through the whole chain: settings from a file, the encoder in the transmitter stage,
// and a receiver on the composite that a file run at 192 kHz returns.

#include "pipeline/SettingsBridge.h"
#include "pipeline/StartupConfiguration.h"
#include "tools/PassThrough.h"

#include "transmitter/RdsTestDecoder.h"
#include "transmitter/RdsTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr float kRate = 192000.0f;

class RdsChain : public testing::Test {
protected:
    void SetUp() override {
        // A fixed zone one hour ahead of UTC, without daylight saving.
        const char* zone = std::getenv("TZ");
        savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedZone) {
            ::setenv("TZ", savedZone->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // The composite of `seconds` of two tones, as the run loop drives the chain.
    std::vector<float> Composite(Processor& p, double seconds) {
        float v = 0.0f;
        p.ProcessSample(v, kRate, true);
        p.ProcessSample(v, kRate, false);
        const auto frames = static_cast<std::size_t>(seconds * kRate);
        std::vector<float> composite;
        composite.reserve(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            const double t = static_cast<double>(f) / kRate;
            float left = static_cast<float>(6000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * t));
            float right =
                static_cast<float>(4000.0 * std::sin(2.0 * std::numbers::pi * 2500.0 * t));
            p.ProcessSample(left, kRate, false);
            p.ProcessSample(right, kRate, false);
            EXPECT_EQ(left, right); // a file run carries the composite on both channels
            composite.push_back(left);
        }
        return composite;
    }

    std::optional<std::string> savedZone;
};

TEST_F(RdsChain, AReceiverGetsWhatTheSettingsFileSays) {
    auto p = std::make_unique<Processor>();
    StartupEnvironment environment;
    environment.sourceDateEpoch = std::to_string(test::UnixFromCivil(2009, 12, 31, 23, 59, 59));
    ConfigureAtStartup(*p, environment);
    ConfigurePassThrough(*p);
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "quorvane-rds-chain.qvp";
    std::ofstream(path) << "[FM Transmitter]\nEnabled=1\nStereo encoder enabled=1\n"
                           "RDS encoder enabled=1\nRDS PI=49320\nRDS PTY=10\nRDS TP=1\n"
                           "RDS TA=0\nRDS Music=0\nRDS Dynamic PTY=1\nRDS Compressed=0\n"
                           "RDS Alternative frequency 1=87.6\nRDS Alternative frequency 2=531\n"
                           "RDS PS text=2s:STATION\nRDS RadioText text=60s:HELLO WORLD\n";
    ASSERT_TRUE(LoadSettingsFile(*p, path.string()));
    std::filesystem::remove(path);

    const std::vector<float> composite = Composite(*p, 3.0);
    const test::Reception reception = test::Receive(composite, kRate);
    EXPECT_NEAR(reception.demodulated.pilotAmplitude, 0.09 * 32767.0, 10.0);
    ASSERT_TRUE(test::CleanReception(reception, 28, 49320, 10, true));

    std::vector<std::pair<int, int>> afPairs;
    int clockGroups = 0;
    for (const test::Group& g : reception.received.groups) {
        if (g.type() == 0) {
            EXPECT_FALSE(g.ta());
            EXPECT_FALSE(g.music());
            // d3 dynamic PTY on, d2 compressed off, d1 artificial head off, d0 stereo on.
            EXPECT_EQ(g.di(), g.psSegment() == 0 || g.psSegment() == 3);
            afPairs.push_back({g.info[2] >> 8, g.info[2] & 0xFF});
        } else if (g.type() == 4) {
            ++clockGroups;
            EXPECT_EQ(g.mjd(), 55197); // 2010-01-01
            EXPECT_EQ(g.utcHour(), 0);
            EXPECT_EQ(g.utcMinute(), 0);
            EXPECT_EQ(g.offsetHalfHours(), 2);
        } else {
            EXPECT_EQ(g.type(), 2);
        }
    }
    EXPECT_EQ(reception.ps.name, "STATION ");
    EXPECT_EQ(reception.radioText.complete, "HELLO WORLD");
    EXPECT_EQ(clockGroups, 1);
    // 87.6 MHz and 531 kHz: two frequencies, the second after its LF/MF filler.
    const std::vector<std::pair<int, int>> cycle = {{226, 1}, {250, 16}};
    int matched = 0;
    for (const auto& pair : afPairs) {
        EXPECT_TRUE(pair == cycle[0] || pair == cycle[1]);
        matched += pair == cycle[0] ? 1 : 0;
    }
    EXPECT_GT(matched, 2);
}

} // namespace
} // namespace quorvane
