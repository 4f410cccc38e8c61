#pragma once

#include "transmitter/FmTransmitterStage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

// Runs the transmitter stage on a second thread, so that the composite work of one batch
// overlaps the chain's processing of the next. The pipeline queues each channel sample (the
// processed sample already stored at its result address, with the call's other arguments);
// the worker calls the stage on the queued samples in order and writes each result back in
// place.
//
// The queue is a bounded single-producer, single-consumer ring: the pipeline thread writes
// the entries and publishes them through an atomic count with release order, the worker
// publishes the count of finished entries the same way, and each side sleeps on the other's
// count (no flag is shared without ordering, and no wake-up can be lost: the counts only
// grow). The producer publishes every `kBatch` samples and whenever it waits; it waits for
// room when the worker is a whole ring behind, and reads a result only after WaitFor says it
// is written. While the worker runs, the stage belongs to it: reconfigure the stage or read
// its meters only after Drain.
//
// The thread is started by Start and always joined, by Stop or by the destructor; a worker
// that was never started has no thread.

namespace quorvane {

class TransmitterWorker {
public:
    static constexpr int kBatch = 512;                   // channel samples per wake-up
    static constexpr std::uint64_t queueCapacity = 8192; // 16 batches in flight at most

    explicit TransmitterWorker(FmTransmitterStage& stage);
    ~TransmitterWorker();
    TransmitterWorker(const TransmitterWorker&) = delete;
    TransmitterWorker& operator=(const TransmitterWorker&) = delete;

    void Start();
    // Lets the worker finish what is queued, then ends and joins it.
    void Stop();
    bool Running() const { return workerThread.joinable(); }

    // Pipeline thread. *result holds the processed sample; once WaitFor covers this entry it
    // holds the stage's result.
    void Queue(float* result, int delayIndex, float sampleRate, float unprocessedSample) {
        if (sampleRate != sampleRateForWorker) {
            Drain(); // the rate is read by the worker for every queued sample
            sampleRateForWorker = sampleRate;
        }
        if (queueCount - completedSeen >= queueCapacity) {
            WaitForRoom();
        }
        const std::size_t slot = queueCount & (queueCapacity - 1);
        queuedResult[slot] = result;
        queuedDelayIndex[slot] = delayIndex;
        queuedUnprocessed[slot] = unprocessedSample;
        ++queueCount;
        if (++wakeCounter == kBatch) {
            wakeCounter = 0;
            Publish();
        }
    }

    // Entries queued so far: the ticket that WaitFor takes.
    std::uint64_t Queued() const { return queueCount; }
    // Returns once the results of the first `ticket` entries are written.
    void WaitFor(std::uint64_t ticket);
    void Drain() { WaitFor(queueCount); }

private:
    static constexpr std::uint64_t kQuit = std::uint64_t{1} << 63; // in `published`

    void Publish();
    void WaitForRoom();
    void Run();

    // Each group on cache lines of its own: the pipeline thread writes its counters for every
    // sample, and a line shared with what the worker reads would travel between the cores
    // at that rate.
    static constexpr std::size_t kLine = 64;

    // Read by the worker, written only before the thread starts
    FmTransmitterStage& stage;
    std::unique_ptr<float*[]> queuedResult;  // where the processed sample lies and the result goes
    std::unique_ptr<int[]> queuedDelayIndex; // the pipeline's history position (meters)
    std::unique_ptr<float[]> queuedUnprocessed; // the raw input of this channel

    // Pipeline thread only, apart from sampleRateForWorker, which the worker reads once per
    // wake-up and which changes only while the queue is drained
    alignas(kLine) std::uint64_t queueCount = 0; // entries queued since start
    std::uint64_t publishedCount = 0;            // entries handed to the worker
    std::uint64_t completedSeen = 0;             // the worker's count when last read
    int wakeCounter = 0;                         // entries queued since the last publication
    float sampleRateForWorker = 0.0f;            // Hz, one value for every queued sample

    // Shared
    alignas(kLine) std::atomic<std::uint64_t> published{
        0}; // entries the worker may take; kQuit: stop after them
    alignas(kLine) std::atomic<std::uint64_t> completed{0}; // entries whose results are written
    alignas(kLine) std::atomic<bool> workerBusy{false}; // the worker is processing (diagnostics)

    alignas(kLine) std::thread workerThread;
};

} // namespace quorvane
