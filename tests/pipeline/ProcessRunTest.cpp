// A run of values through the chain at once against the same values one call each: the same
// output bit for bit, and the same composite, whatever the run length and wherever the
// block stage's blocks and the chain's refreshes fall.

#include "pipeline/Processor.h"
#include "pipeline/SettingsBridge.h"
#include "settings/IniFile.h"
#include "support/CaptureSink.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

using test::CaptureSink;

struct RunCase {
    const char* name;
    const char* settings;
    float rate;
    bool direct; // the composite goes to a sink at the oversampled rate
    int runLength;
};

constexpr const char* kLoud = "[Quorvane Configuration]\nCPU usage - Quality=0\n[Common]\n"
                              "Extra loudness=3\nBass protection - Two steps=1\n"
                              "[Multiband Compressor]\nVery high quality enabled=1\n";
constexpr const char* kFm = "[FM Transmitter]\nEnabled=1\nPre-emphasize=1\n"
                            "Stereo encoder enabled=1\nRDS encoder enabled=1\n";

struct ChainRun {
    std::vector<float> output;
    std::vector<float> composite;
    float inputPeak[2]; // the meters of the input aligned with the output
};

// The programme through a fresh chain, value by value (runLength 0) or in runs; every 5000
// values a refresh is asked for, as the run loop does when a setting changes while running.
ChainRun RunChain(const RunCase& c, int runLength) {
    auto processor = std::make_unique<Processor>();
    CaptureSink sink;
    LoadSettings(*processor, IniFile::Parse(c.settings), nullptr);
    processor->rdsEncoder->programmeClock.start(UnixTime{1700000000, 0});
    if (c.direct) {
        processor->parameters.directOutputEnabled = true;
        processor->transmitter.sink = &sink;
    }
    const std::vector<std::int16_t> pcm =
        MakeDenseProgramme(1.2, static_cast<std::uint32_t>(c.rate));
    ChainRun run;
    run.output.assign(pcm.begin(), pcm.end());
    constexpr std::size_t kRefreshEvery = 5000;
    const std::size_t total = run.output.size();
    if (runLength == 0) {
        for (std::size_t i = 0; i < total; ++i) {
            processor->ProcessSample(run.output[i], c.rate, i % kRefreshEvery == 0);
        }
    } else {
        std::size_t i = 0;
        while (i < total) {
            // Runs end where a refresh is due, so it comes first in the next one.
            const std::size_t nextRefresh = (i / kRefreshEvery + 1) * kRefreshEvery;
            const std::size_t end =
                std::min({total, nextRefresh, i + static_cast<std::size_t>(runLength)});
            processor->ProcessRun(run.output.data() + i, static_cast<int>(end - i), c.rate,
                                  i % kRefreshEvery == 0);
            i = end;
        }
    }
    run.composite = sink.values;
    run.inputPeak[0] = processor->inputPeak[0];
    run.inputPeak[1] = processor->inputPeak[1];
    return run;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // An empty vector's data() may be null, which memcmp must not see.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

class ProcessRun : public testing::TestWithParam<RunCase> {};

TEST_P(ProcessRun, GivesTheValuesOfTheSingleCallsBitForBit) {
    const RunCase& c = GetParam();
    const ChainRun single = RunChain(c, 0);
    const ChainRun runs = RunChain(c, c.runLength);
    EXPECT_TRUE(SameBits(single.output, runs.output));
    EXPECT_TRUE(SameBits(single.composite, runs.composite));
    EXPECT_EQ(runs.inputPeak[0], single.inputPeak[0]);
    EXPECT_EQ(runs.inputPeak[1], single.inputPeak[1]);
    // With the direct output the programme leaves as the composite (full scale 1).
    const std::vector<float>& heard = c.direct ? single.composite : single.output;
    float peak = 0.0f;
    for (const float v : heard) {
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, c.direct ? 0.1f : 1000.0f) << "the chain passed the programme, not silence";
}

// Run lengths around the block stage's block of 64 values and an odd large one.
INSTANTIATE_TEST_SUITE_P(
    Chains, ProcessRun,
    testing::Values(RunCase{"DefaultsOne", "", 44100.0f, false, 1},
                    RunCase{"DefaultsBlockMinusOne", "", 44100.0f, false, 63},
                    RunCase{"DefaultsBlock", "", 44100.0f, false, 64},
                    RunCase{"DefaultsBlockPlusOne", "", 44100.0f, false, 65},
                    RunCase{"DefaultsOddLarge", "", 44100.0f, false, 1001},
                    RunCase{"LoudBlockPlusOne", kLoud, 48000.0f, false, 65},
                    // The loudness control measures the output and sets the level stages' gain.
                    RunCase{"LoudnessTarget", "[Loudness]\nTarget enabled=1\n", 44100.0f, false,
                            64},
                    RunCase{"LoudOddLarge", kLoud, 48000.0f, false, 777},
                    RunCase{"Decimated96k", "", 96000.0f, false, 129},
                    RunCase{"FmFileComposite", kFm, 44100.0f, false, 255},
                    RunCase{"FmDirect", kFm, 48000.0f, true, 1001}),
    test::CaseName());

} // namespace
} // namespace quorvane
