/*
 * Measures the loudness and peaks of a 16-bit stereo stream, either directly or on a separate
 * thread. LoudnessMeter does the measuring, while MeterThread copies values into a ring of blocks
 * that its meter thread reads. Two counters govern the ring: `published` says how many blocks are
 * ready, `measured` how many slots may be reused. Running figures leave the meter thread through a
 * small locked copy, and the final ones are read after Finish has joined the thread.
 */
#include "frontend/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace quorvane {
namespace {

double Decibels(double linear) {
    // Half of full scale gives about -6.02 dB; zero skips the logarithm and gives -infinity.
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

} // namespace

LoudnessMeter::LoudnessMeter(unsigned long sampleRate)
    : loudness(sampleRate), truePeak(2, sampleRate) {
    // At most one value ever waits here, so Add never has to allocate for it.
    frame.reserve(1);
}

// Pieces may have odd lengths. Two pieces of 3 values make three frames: the first piece gives one
// frame and leaves its third value in `frame`, the second completes that pair and then gives one
// more frame.
void LoudnessMeter::Add(const std::int16_t* input, std::size_t count) {
    values += static_cast<std::int64_t>(count);
    truePeak.Add(input, count);
    for (std::size_t i = 0; i < count; ++i) {
        valuesAtLimits += input[i] == INT16_MIN || input[i] == INT16_MAX;
    }
    // An empty piece must stop here, because input[0] is read below when a left value is waiting.
    if (count == 0) {
        return;
    }
    if (!frame.empty()) {
        const std::int16_t pair[2] = {frame[0], input[0]};
        loudness.AddFrames(pair, 1);
        frame.clear();
        ++input;
        --count;
    }
    loudness.AddFrames(input, count / 2);
    if (count % 2 != 0) {
        frame.push_back(input[count - 1]);
    }
}

LoudnessFigures LoudnessMeter::Figures() {
    LoudnessFigures f;
    f.integratedLufs = loudness.IntegratedLufs();
    f.loudnessRangeLu = loudness.LoudnessRangeLu();
    // The louder channel counts; it is also the lower bound for the true peak below.
    const double samplePeak = std::fmax(loudness.SamplePeak(0), loudness.SamplePeak(1));
    // A lone left value at the end has its sample peak in the interpolator's figure.
    f.truePeakDbtp = Decibels(std::fmax(truePeak.Peak(), samplePeak));
    f.samplePeakDbfs = Decibels(samplePeak);
    f.values = values;
    f.valuesAtLimits = valuesAtLimits;
    return f;
}

double LoudnessMeter::ShortTermLufs() {
    return loudness.ShortTermLufs();
}

// The meters are created before the thread starts, because Measure reads these pointers without a
// lock. `current` can point into `blocks` since that member is declared, and so initialised,
// first.
MeterThread::MeterThread(unsigned long sampleRate, Scope scope)
    : blocks(new Block[kBlocks]), current(blocks[0].values) {
    const int threads = kMeters;
    if (scope != Scope::MultiplexOnly) {
        meters[0].meter = std::make_unique<LoudnessMeter>(sampleRate);
    }
    if (scope != Scope::Loudness) {
        meters[0].multiplex = std::make_unique<MultiplexMeter>(static_cast<double>(sampleRate));
    }
    for (int i = 0; i < threads; ++i) {
        Meter& meter = meters[i];
        meter.thread = std::thread([this, &meter] { Measure(meter); });
    }
}

MeterThread::~MeterThread() {
    Finish();
}

void MeterThread::Add(const std::int16_t* values, std::size_t count) {
    while (count > 0) {
        // With 8000 values in the block, a run of 500 is split: 192 fill it and go out through
        // Publish, which resets `current` and `fill`, and 308 start the next block.
        const std::size_t piece = std::min(count, kBlockValues - fill);
        std::memcpy(current + fill, values, piece * sizeof(std::int16_t));
        fill += piece;
        values += piece;
        count -= piece;
        if (fill == kBlockValues) {
            Publish();
        }
    }
}

// The count is written before the release store, so a meter that sees the new total also sees the
// whole block.
void MeterThread::Publish() {
    blocks[handedOver % kBlocks].count = fill;
    ++handedOver;
    published.store(handedOver, std::memory_order_release);
    if (handedOver % kWakeEvery == 0) {
        published.notify_all();
    }
    // The next slot is free once the slowest meter is less than a whole ring behind.
    for (Meter& meter : meters) {
        if (!meter.thread.joinable()) {
            continue;
        }
        std::uint64_t done = meter.measured.load(std::memory_order_acquire);
        // With 32 blocks handed over and none measured, the next slot is slot 0, still unread, so
        // the producer sleeps until `measured` moves on from the value just loaded.
        while (handedOver - done >= kBlocks) {
            published.notify_all(); // a meter may sleep on blocks not yet announced
            meter.measured.wait(done, std::memory_order_acquire);
            done = meter.measured.load(std::memory_order_acquire);
        }
    }
    current = blocks[handedOver % kBlocks].values;
    fill = 0;
}

void MeterThread::Measure(Meter& meter) {
    std::uint64_t done = 0;
    for (;;) {
        std::uint64_t ready = published.load(std::memory_order_acquire);
        // The end flag shares the word with the count, so the thread returns only when it is set
        // and every block has been measured. Setting the flag alone also changes the word, which
        // ends the wait below.
        while ((ready & ~kEnded) == done) {
            if (ready & kEnded) {
                return;
            }
            published.wait(ready, std::memory_order_acquire);
            ready = published.load(std::memory_order_acquire);
        }
        // Read in place, not copied: the producer may not refill the slot until `measured` is
        // raised, so that store must follow the last use of the block.
        const Block& block = blocks[done % kBlocks];
        if (meter.meter) {
            meter.meter->Add(block.values, block.count);
        }
        if (meter.multiplex) {
            // Blocks hold an even count, so every block starts with a left value.
            meter.multiplex->AddLeftValues(block.values, block.count);
        }
        ++done;
        if (done % kRunningEvery == 0) {
            PublishRunning(meter);
        }
        meter.measured.store(done, std::memory_order_release);
        meter.measured.notify_one();
    }
}

LoudnessFigures MeterThread::Finish() {
    if (finished) {
        return figures;
    }
    finished = true;
    if (fill > 0) {
        // The slot is free already, since Publish waited for it before making it current. A partly
        // filled block differs from a full one only in its count.
        blocks[handedOver % kBlocks].count = fill;
        ++handedOver;
        fill = 0;
    }
    published.store(handedOver | kEnded, std::memory_order_release);
    published.notify_all();
    for (Meter& meter : meters) {
        if (meter.thread.joinable()) {
            meter.thread.join();
        }
    }
    // With the threads joined, this thread may use the meters itself. It publishes once more to
    // cover blocks measured since the last running figures.
    for (Meter& meter : meters) {
        PublishRunning(meter);
    }
    if (meters[0].meter) {
        figures = meters[0].meter->Figures();
    }
    return figures;
}

std::optional<MultiplexFigures> MeterThread::Multiplex() const {
    // Before Finish the meter thread may still be changing these figures, so nothing is handed
    // out.
    if (!finished || !meters[0].multiplex) {
        return std::nullopt;
    }
    return meters[0].multiplex->Figures();
}

void MeterThread::PublishRunning(Meter& meter) {
    // Measured outside the lock: a reader never waits for the measurement.
    LoudnessFigures share;
    double shortTerm = -INFINITY;
    if (meter.meter) {
        share = meter.meter->Figures();
        shortTerm = meter.meter->ShortTermLufs();
    }
    std::optional<MultiplexFigures> composite;
    double recent = -INFINITY;
    if (meter.multiplex) {
        composite = meter.multiplex->Figures();
        recent = meter.multiplex->RecentPowerDbr();
    }
    // All four values change under one lock, so a reader gets figures from the same publication.
    const std::lock_guard<std::mutex> hold(meter.runningLock);
    meter.running = share;
    meter.shortTermLufs = shortTerm;
    meter.multiplexRunning = composite;
    meter.recentMpxPowerDbr = recent;
}

MeterThread::RunningFigures MeterThread::Combine() const {
    RunningFigures f;
    const Meter& meter = meters[0];
    if (meter.meter) {
        f.loudness = meter.running;
        f.shortTermLufs = meter.shortTermLufs;
    }
    f.multiplex = meter.multiplexRunning;
    f.recentMpxPowerDbr = meter.recentMpxPowerDbr;
    return f;
}

MeterThread::RunningFigures MeterThread::Running() const {
    const std::lock_guard<std::mutex> hold(meters[0].runningLock);
    return Combine();
}

bool MeterThread::TryRunning(RunningFigures& into) const {
    const std::unique_lock<std::mutex> hold(meters[0].runningLock, std::try_to_lock);
    if (!hold.owns_lock()) {
        return false;
    }
    into = Combine();
    return true;
}

} // namespace quorvane
