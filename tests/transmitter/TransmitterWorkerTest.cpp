// The transmitter stage on its worker thread gives exactly what the direct call gives, in the
// same order, whatever the batching; stopping never hangs. These tests also run under
// ThreadSanitizer.

#include "transmitter/TransmitterWorker.h"
#include "support/CaseName.h"
#include "tools/ProgrammeSignal.h"
#include "transmitter/FmTransmitterStage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quorvane::test {
namespace {

using test::PrintTo;

std::vector<float> Programme(double seconds) {
    const std::vector<std::int16_t> values = MakeProgramme(seconds, 44100);
    return std::vector<float>(values.begin(), values.end());
}

std::vector<float> Direct(const std::vector<float>& input, FmTransmitterStage& stage) {
    std::vector<float> out(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        out[i] =
            stage.processSample(input[i] * 0.5f, static_cast<int>(i % 777), 44100.0f, input[i]);
    }
    return out;
}

struct BatchCase {
    const char* name;
    std::size_t batch; // values the pipeline queues before it waits for the previous batch
};

class WorkerBatches : public ::testing::TestWithParam<BatchCase> {};

// The run loop's pattern: queue batch k + 1 while the worker runs batch k, then take batch
// k's results. A batch larger than the ring makes the pipeline wait for room.
TEST_P(WorkerBatches, ResultsAreThoseOfTheDirectCall) {
    const std::vector<float> input = Programme(6.0);
    FmTransmitterStage directStage;
    directStage.postAmpGain = 1.3f;
    const std::vector<float> expected = Direct(input, directStage);

    FmTransmitterStage stage;
    stage.postAmpGain = 1.3f;
    TransmitterWorker worker(stage);
    worker.Start();
    std::vector<float> out(input.size());
    const std::size_t batch = GetParam().batch;
    std::uint64_t previousTicket = 0;
    std::size_t previousStart = 0, previousEnd = 0;
    std::vector<float> taken(input.size());
    for (std::size_t start = 0; start < input.size(); start += batch) {
        const std::size_t end = std::min(input.size(), start + batch);
        for (std::size_t i = start; i < end; ++i) {
            out[i] = input[i] * 0.5f;
            worker.Queue(&out[i], static_cast<int>(i % 777), 44100.0f, input[i]);
        }
        worker.WaitFor(previousTicket);
        std::memcpy(taken.data() + previousStart, out.data() + previousStart,
                    (previousEnd - previousStart) * sizeof(float));
        previousTicket = worker.Queued();
        previousStart = start;
        previousEnd = end;
    }
    worker.Drain();
    std::memcpy(taken.data() + previousStart, out.data() + previousStart,
                (previousEnd - previousStart) * sizeof(float));
    worker.Stop();
    EXPECT_FALSE(worker.Running());
    ASSERT_EQ(std::memcmp(taken.data(), expected.data(), expected.size() * sizeof(float)), 0);
    EXPECT_EQ(stage.outputPeak[0], directStage.outputPeak[0]);
    EXPECT_EQ(stage.outputPeak[1], directStage.outputPeak[1]);
}

INSTANTIATE_TEST_SUITE_P(Batches, WorkerBatches,
                         ::testing::Values(BatchCase{"One", 1}, BatchCase{"Odd", 1023},
                                           BatchCase{"RunLoop", 1024},
                                           BatchCase{"LargerThanTheRing", 20001}),
                         test::CaseName());

TEST(TransmitterWorker, StopWhileWaitingEndsTheThread) {
    FmTransmitterStage stage;
    TransmitterWorker worker(stage);
    worker.Start();
    EXPECT_TRUE(worker.Running());
    worker.Stop();
    EXPECT_FALSE(worker.Running());
    worker.Stop(); // a second stop is harmless
}

// Destroyed with work queued and never waited for: the destructor lets the worker finish and
// joins it, so no thread outlives its owner.
TEST(TransmitterWorker, DestructorJoinsWithWorkInFlight) {
    FmTransmitterStage stage;
    std::vector<float> values(5000, 100.0f);
    {
        TransmitterWorker worker(stage);
        worker.Start();
        for (float& v : values) {
            worker.Queue(&v, 0, 44100.0f, v);
        }
    }
    EXPECT_EQ(stage.outputPeak[0], 100.0f);
    EXPECT_EQ(values.back(), 100.0f);
}

// Without a thread the queued entries run on the caller's thread at Drain; a change of the
// stream rate takes effect exactly at its sample.
TEST(TransmitterWorker, UnstartedWorkerAndRateChangeKeepTheOrder) {
    const std::vector<float> input = Programme(1.0);
    for (const bool threaded : {false, true}) {
        FmTransmitterStage stage;
        TransmitterWorker worker(stage);
        if (threaded) {
            worker.Start();
        }
        std::vector<float> out(input);
        for (std::size_t i = 0; i < out.size(); ++i) {
            worker.Queue(&out[i], 0, i < out.size() / 2 ? 44100.0f : 48000.0f, input[i]);
        }
        worker.Drain();
        EXPECT_EQ(out, input) << (threaded ? "threaded" : "unstarted");
        EXPECT_EQ(worker.Queued(), input.size());
    }
}

} // namespace
} // namespace quorvane::test
