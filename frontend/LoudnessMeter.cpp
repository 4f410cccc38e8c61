#include "frontend/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace quorvane {
namespace {

double Decibels(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

// Values gathered before they go to libebur128 in one call.
constexpr std::size_t kChunkValues = 4096;

} // namespace

struct LoudnessMeter::Measurement {
    ebur128_state* state = nullptr;
};

// The histogram keeps the gating memory constant however long a stream runs (a pipe may run
// for days); its 0.1 LU bins are finer than the meter's own tolerance.
LoudnessMeter::LoudnessMeter(unsigned long sampleRate, Share part)
    : measurement(std::make_unique<Measurement>()), share(part) {
    constexpr int kGated =
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM;
    const bool oneChannel = share == Share::TruePeakLeft || share == Share::TruePeakRight;
    const int mode = share == Share::Everything ? kGated | EBUR128_MODE_TRUE_PEAK
                     : share == Share::Loudness ? kGated
                                                : EBUR128_MODE_TRUE_PEAK;
    measurement->state = ebur128_init(oneChannel ? 1 : 2, sampleRate, mode);
    if (!measurement->state) {
        throw std::bad_alloc();
    }
    frame.reserve(kChunkValues);
}

LoudnessMeter::~LoudnessMeter() {
    ebur128_destroy(&measurement->state);
}

void LoudnessMeter::Add(const std::int16_t* input, std::size_t count) {
    values += static_cast<std::int64_t>(count);
    ebur128_state* state = measurement->state;
    if (share == Share::TruePeakLeft || share == Share::TruePeakRight) {
        const std::size_t mine = share == Share::TruePeakLeft ? 0 : 1;
        for (std::size_t i = 0; i < count; ++i) {
            if (channelOfNext == mine) {
                frame.push_back(input[i]);
                if (frame.size() == kChunkValues) {
                    ebur128_add_frames_short(state, frame.data(), frame.size());
                    frame.clear();
                }
            }
            channelOfNext ^= 1;
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        valuesAtLimits += input[i] == INT16_MIN || input[i] == INT16_MAX;
    }
    if (count == 0) {
        return;
    }
    if (!frame.empty()) {
        const std::int16_t pair[2] = {frame[0], input[0]};
        ebur128_add_frames_short(state, pair, 1);
        frame.clear();
        ++input;
        --count;
    }
    const std::size_t frames = count / 2;
    if (frames > 0) {
        ebur128_add_frames_short(state, input, frames);
    }
    if (count % 2 != 0) {
        frame.push_back(input[count - 1]);
    }
}

LoudnessFigures LoudnessMeter::Figures() {
    LoudnessFigures f;
    ebur128_state* state = measurement->state;
    const bool oneChannel = share == Share::TruePeakLeft || share == Share::TruePeakRight;
    if (oneChannel) {
        // The values still gathered have not reached the interpolator yet.
        if (!frame.empty()) {
            ebur128_add_frames_short(state, frame.data(), frame.size());
            frame.clear();
        }
        double peak = 0.0;
        ebur128_true_peak(state, 0, &peak);
        f.truePeakDbtp = Decibels(peak);
        f.values = values;
        return f;
    }
    if (ebur128_loudness_global(state, &f.integratedLufs) != EBUR128_SUCCESS) {
        f.integratedLufs = -std::numeric_limits<double>::infinity();
    }
    if (ebur128_loudness_range(state, &f.loudnessRangeLu) != EBUR128_SUCCESS) {
        f.loudnessRangeLu = 0.0;
    }
    double truePeak = 0.0;
    double samplePeak = 0.0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        if (share == Share::Everything &&
            ebur128_true_peak(state, channel, &peak) == EBUR128_SUCCESS) {
            truePeak = std::fmax(truePeak, peak);
        }
        if (ebur128_sample_peak(state, channel, &peak) == EBUR128_SUCCESS) {
            samplePeak = std::fmax(samplePeak, peak);
        }
    }
    f.truePeakDbtp = share == Share::Everything ? Decibels(truePeak) : 0.0;
    f.samplePeakDbfs = Decibels(samplePeak);
    f.values = values;
    f.valuesAtLimits = valuesAtLimits;
    return f;
}

double LoudnessMeter::ShortTermLufs() {
    double lufs = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_shortterm(measurement->state, &lufs) != EBUR128_SUCCESS ||
        !std::isfinite(lufs)) {
        return -std::numeric_limits<double>::infinity();
    }
    return lufs;
}

MeterThread::MeterThread(unsigned long sampleRate, Scope scope)
    : blocks(new Block[kBlocks]), current(blocks[0].values) {
    constexpr LoudnessMeter::Share kShares[kMeters] = {LoudnessMeter::Share::Loudness,
                                                       LoudnessMeter::Share::TruePeakLeft,
                                                       LoudnessMeter::Share::TruePeakRight};
    const int threads = scope == Scope::MultiplexOnly ? 1 : kMeters;
    if (scope != Scope::MultiplexOnly) {
        for (int i = 0; i < kMeters; ++i) {
            meters[i].meter = std::make_unique<LoudnessMeter>(sampleRate, kShares[i]);
        }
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
        while ((ready & ~kEnded) == done) {
            if (ready & kEnded) {
                return;
            }
            published.wait(ready, std::memory_order_acquire);
            ready = published.load(std::memory_order_acquire);
        }
        const Block& block = blocks[done % kBlocks];
        if (meter.meter) {
            meter.meter->Add(block.values, block.count);
        }
        if (meter.multiplex) {
            // Blocks hold an even count, so every block starts with a left value.
            for (std::size_t i = 0; i < block.count; i += 2) {
                meter.multiplex->Add(block.values[i]);
            }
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
    for (Meter& meter : meters) {
        PublishRunning(meter);
    }
    if (meters[0].meter) {
        figures = meters[0].meter->Figures();
        const double left = meters[1].meter->Figures().truePeakDbtp;
        const double right = meters[2].meter->Figures().truePeakDbtp;
        figures.truePeakDbtp = std::fmax(left, right);
    }
    return figures;
}

std::optional<MultiplexFigures> MeterThread::Multiplex() const {
    if (!finished || !meters[0].multiplex) {
        return std::nullopt;
    }
    return meters[0].multiplex->Figures();
}

void MeterThread::PublishRunning(Meter& meter) {
    // Measured outside the lock: a reader never waits for libebur128.
    LoudnessFigures share;
    double shortTerm = -INFINITY;
    if (meter.meter) {
        share = meter.meter->Figures();
        if (&meter == &meters[0]) {
            shortTerm = meter.meter->ShortTermLufs();
        }
    }
    std::optional<MultiplexFigures> composite;
    double recent = -INFINITY;
    if (meter.multiplex) {
        composite = meter.multiplex->Figures();
        recent = meter.multiplex->RecentPowerDbr();
    }
    const std::lock_guard<std::mutex> hold(meter.runningLock);
    meter.running = share;
    meter.shortTermLufs = shortTerm;
    meter.multiplexRunning = composite;
    meter.recentMpxPowerDbr = recent;
}

MeterThread::RunningFigures MeterThread::Combine() const {
    RunningFigures f;
    const Meter& loudness = meters[0];
    if (loudness.meter) {
        f.loudness = loudness.running;
        f.loudness.truePeakDbtp =
            std::fmax(meters[1].running.truePeakDbtp, meters[2].running.truePeakDbtp);
        f.shortTermLufs = loudness.shortTermLufs;
    }
    f.multiplex = loudness.multiplexRunning;
    f.recentMpxPowerDbr = loudness.recentMpxPowerDbr;
    return f;
}

MeterThread::RunningFigures MeterThread::Running() const {
    const std::scoped_lock hold(meters[0].runningLock, meters[1].runningLock,
                                meters[2].runningLock);
    return Combine();
}

bool MeterThread::TryRunning(RunningFigures& into) const {
    std::unique_lock<std::mutex> first(meters[0].runningLock, std::try_to_lock);
    std::unique_lock<std::mutex> second(meters[1].runningLock, std::try_to_lock);
    std::unique_lock<std::mutex> third(meters[2].runningLock, std::try_to_lock);
    if (!first.owns_lock() || !second.owns_lock() || !third.owns_lock()) {
        return false;
    }
    into = Combine();
    return true;
}

} // namespace quorvane
