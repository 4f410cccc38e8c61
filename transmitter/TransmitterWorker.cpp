/*
 * Moves the stage's per-sample work to a second thread through a ring of entries indexed by counts
 * that only grow. Queue fills slots, Publish hands them over, Run processes them in order and
 * reports its progress, and WaitFor blocks until a given count is done. Without a running thread,
 * WaitFor does the queued work on the caller's thread, so results are the same either way. Start,
 * Stop and the queueing calls belong to the pipeline thread.
 */
#include "transmitter/TransmitterWorker.h"

#include <algorithm>

namespace quorvane {

TransmitterWorker::TransmitterWorker(FmTransmitterStage& transmitterStage)
    : stage(transmitterStage), queuedResult(new float*[queueCapacity]),
      queuedDelayIndex(new int[queueCapacity]), queuedUnprocessed(new float[queueCapacity]) {}

TransmitterWorker::~TransmitterWorker() {
    Stop();
}

void TransmitterWorker::Start() {
    if (Running()) {
        return;
    }
    workerThread = std::thread([this] { Run(); });
}

void TransmitterWorker::Stop() {
    if (!Running()) {
        return;
    }
    // Includes a partly filled batch not yet published, so the worker finishes it before it quits.
    publishedCount = queueCount;
    published.store(queueCount | kQuit, std::memory_order_release);
    published.notify_one();
    workerThread.join();
    completedSeen = completed.load(std::memory_order_acquire);
    // Ready for a later Start: the counts run on, the quit mark is gone.
    published.store(publishedCount, std::memory_order_relaxed);
}

void TransmitterWorker::Publish() {
    if (publishedCount == queueCount) {
        return;
    }
    publishedCount = queueCount;
    published.store(publishedCount, std::memory_order_release);
    published.notify_one();
}

void TransmitterWorker::WaitFor(std::uint64_t ticket) {
    if (!Running()) {
        // No thread: run the queued entries here, in order, as the worker would.
        for (std::uint64_t i = completedSeen; i < queueCount; ++i) {
            // The capacity is a power of two, so the mask is a remainder: entry 8195 uses slot 3.
            const std::size_t slot = i & (queueCapacity - 1);
            *queuedResult[slot] = stage.processSample(*queuedResult[slot], queuedDelayIndex[slot],
                                                      sampleRateForWorker, queuedUnprocessed[slot]);
        }
        // The counts move together, so a thread started later begins behind the work done here.
        completedSeen = publishedCount = queueCount;
        completed.store(queueCount, std::memory_order_relaxed);
        published.store(queueCount, std::memory_order_relaxed);
        return;
    }
    // The cached count answers most calls without touching the atomic shared with the worker.
    if (completedSeen >= ticket) {
        return;
    }
    // An unpublished partial batch would leave the worker asleep and this wait without end.
    if (publishedCount < ticket) {
        Publish();
    }
    std::uint64_t done = completed.load(std::memory_order_acquire);
    // One wake-up may report only a single batch, short of the ticket, hence the loop.
    while (done < ticket) {
        completed.wait(done, std::memory_order_acquire);
        done = completed.load(std::memory_order_acquire);
    }
    completedSeen = done;
}

void TransmitterWorker::WaitForRoom() {
    if (!Running()) {
        Drain();
        return;
    }
    // Frees at least one batch, not one slot: with 10000 queued it waits for 2320 finished. Queue
    // calls this only with a full ring, so the subtraction cannot wrap.
    WaitFor(queueCount - queueCapacity + kBatch);
}

void TransmitterWorker::Run() {
    // Resumes from the finished count, since a restarted worker must not repeat old entries.
    std::uint64_t done = completed.load(std::memory_order_relaxed);
    for (;;) {
        std::uint64_t ready = published.load(std::memory_order_acquire);
        // The mark is masked out of the comparison, so quitting happens only once the entries
        // published with it are done.
        while ((ready & ~kQuit) == done) {
            if (ready & kQuit) {
                return;
            }
            published.wait(ready, std::memory_order_acquire);
            ready = published.load(std::memory_order_acquire);
        }
        workerBusy.store(true, std::memory_order_relaxed);
        const std::uint64_t end = ready & ~kQuit;
        const float sampleRate = sampleRateForWorker; // published with the entries
        float* const* const results = queuedResult.get();
        const int* const delayIndices = queuedDelayIndex.get();
        const float* const unprocessed = queuedUnprocessed.get();
        while (done < end) {
            // Results are handed back a batch at a time, so the pipeline can go on early.
            const std::uint64_t batchEnd = std::min<std::uint64_t>(end, done + kBatch);
            for (; done < batchEnd; ++done) {
                const std::size_t slot = done & (queueCapacity - 1);
                *results[slot] = stage.processSample(*results[slot], delayIndices[slot], sampleRate,
                                                     unprocessed[slot]);
            }
            // The release order makes the results written above visible to WaitFor's acquiring
            // load.
            completed.store(done, std::memory_order_release);
            completed.notify_one();
        }
        workerBusy.store(false, std::memory_order_relaxed);
    }
}

} // namespace quorvane
