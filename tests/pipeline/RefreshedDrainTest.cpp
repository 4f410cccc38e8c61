// A track's drain pushes the chain's whole delay of silence through refreshed calls. The cheap
// form of those calls must give the very values of the full refresh, bit for bit, for every
// kind of chain: the main output, and the composite a sound card would receive.

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "settings/IniFile.h"
#include "support/CaptureSink.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::CaptureSink;

struct DrainCase {
    const char* name;
    const char* settings;
    float rate;
    bool direct; // the composite goes to a sink at the oversampled rate
};

constexpr const char* kFm = "[FM Transmitter]\nEnabled=1\nPre-emphasize=1\n"
                            "Stereo encoder enabled=1\nRDS encoder enabled=1\n";

struct DrainRun {
    std::vector<float> output;
    std::vector<float> composite;
};

// The programme, then a drain of `drainValues` silent refreshed values, then programme again
// (the next track), as the run loop does between tracks.
DrainRun RunWithDrain(const DrainCase& c, bool cheap) {
    auto processor = std::make_unique<Processor>();
    CaptureSink sink;
    LoadSettings(*processor, IniFile::Parse(c.settings), nullptr);
    // The clock-time groups carry the programme clock: both runs start it at the same moment,
    // or a minute turning between them would tell them apart.
    processor->rdsEncoder->programmeClock.start(UnixTime{1700000000, 0});
    if (c.direct) {
        processor->parameters.directOutputEnabled = true;
        processor->transmitter.sink = &sink;
    }
    const std::vector<std::int16_t> pcm =
        MakeDenseProgramme(0.5, static_cast<std::uint32_t>(c.rate));
    const std::vector<float> programme(pcm.begin(), pcm.end());
    DrainRun run;
    const auto feed = [&](bool first) {
        for (std::size_t i = 0; i < programme.size(); ++i) {
            float v = programme[i];
            processor->ProcessSample(v, c.rate, first && i == 0);
            run.output.push_back(v);
        }
    };
    feed(true);
    const int drainValues = processor->Latency() + 2000;
    for (int i = 0; i < drainValues; ++i) {
        float v = 0.0f;
        if (cheap) {
            processor->ProcessSampleRefreshed(v, c.rate);
        } else {
            processor->ProcessSample(v, c.rate, true);
        }
        run.output.push_back(v);
    }
    feed(false);
    run.composite = sink.values;
    return run;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // An empty vector's data() may be null, which memcmp must not see.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class RefreshedDrain : public testing::TestWithParam<DrainCase> {};

TEST_P(RefreshedDrain, GivesTheValuesOfTheFullRefreshBitForBit) {
    const DrainRun full = RunWithDrain(GetParam(), false);
    const DrainRun cheap = RunWithDrain(GetParam(), true);
    EXPECT_TRUE(SameBits(full.output, cheap.output));
    EXPECT_TRUE(SameBits(full.composite, cheap.composite));
    if (GetParam().direct) {
        EXPECT_FALSE(full.composite.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, RefreshedDrain,
    testing::Values(DrainCase{"Defaults", "", 44100.0f, false},
                    DrainCase{"Loud",
                              "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\nExtra "
                              "loudness=3\nBass protection - Two steps=1\n[Multiband Compressor]\n"
                              "Very high quality enabled=1\n",
                              48000.0f, false},
                    DrainCase{"LowLatency", "[Quorvane Configuration]\nProcess for low latency=1\n",
                              44100.0f, false},
                    DrainCase{"Decimated96k", "", 96000.0f, false},
                    DrainCase{"FmFileComposite", kFm, 44100.0f, false},
                    DrainCase{"FmDirect192k", kFm, 48000.0f, true}),
    test::CaseName());

} // namespace
} // namespace quorvane
