#include "frontend/LoudnessMeter.h"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <new>

namespace quorvane {
namespace {

double Decibels(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

} // namespace

struct LoudnessMeter::Measurement {
    ebur128_state* state = nullptr;
};

// The histogram keeps the gating memory constant however long a stream runs (a pipe may run
// for days); its 0.1 LU bins are finer than the meter's own tolerance.
LoudnessMeter::LoudnessMeter(unsigned long sampleRate)
    : measurement(std::make_unique<Measurement>()) {
    measurement->state = ebur128_init(2, sampleRate,
                                      EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                                          EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_HISTOGRAM);
    if (!measurement->state) {
        throw std::bad_alloc();
    }
}

LoudnessMeter::~LoudnessMeter() {
    ebur128_destroy(&measurement->state);
}

void LoudnessMeter::Add(const std::int16_t* input, std::size_t count) {
    values += static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
        valuesAtLimits += input[i] == INT16_MIN || input[i] == INT16_MAX;
    }
    if (count == 0) {
        return;
    }
    if (hasPending) {
        const std::int16_t frame[2] = {pendingLeft, input[0]};
        ebur128_add_frames_short(measurement->state, frame, 1);
        hasPending = false;
        ++input;
        --count;
    }
    const std::size_t frames = count / 2;
    if (frames > 0) {
        ebur128_add_frames_short(measurement->state, input, frames);
    }
    if (count % 2 != 0) {
        pendingLeft = input[count - 1];
        hasPending = true;
    }
}

LoudnessFigures LoudnessMeter::Figures() const {
    LoudnessFigures f;
    if (ebur128_loudness_global(measurement->state, &f.integratedLufs) != EBUR128_SUCCESS) {
        f.integratedLufs = -std::numeric_limits<double>::infinity();
    }
    if (ebur128_loudness_range(measurement->state, &f.loudnessRangeLu) != EBUR128_SUCCESS) {
        f.loudnessRangeLu = 0.0;
    }
    double truePeak = 0.0;
    double samplePeak = 0.0;
    for (unsigned channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        if (ebur128_true_peak(measurement->state, channel, &peak) == EBUR128_SUCCESS) {
            truePeak = std::fmax(truePeak, peak);
        }
        if (ebur128_sample_peak(measurement->state, channel, &peak) == EBUR128_SUCCESS) {
            samplePeak = std::fmax(samplePeak, peak);
        }
    }
    f.truePeakDbtp = Decibels(truePeak);
    f.samplePeakDbfs = Decibels(samplePeak);
    f.values = values;
    f.valuesAtLimits = valuesAtLimits;
    return f;
}

MeterThread::MeterThread(unsigned long sampleRate, bool multiplex)
    : blocks(new Block[kBlocks]), current(blocks[0].values), meter(sampleRate),
      multiplexMeter(multiplex ? std::make_unique<MultiplexMeter>(static_cast<double>(sampleRate))
                               : nullptr),
      worker([this] { Measure(); }) {}

MeterThread::~MeterThread() {
    Finish();
}

void MeterThread::Publish() {
    blocks[handedOver % kBlocks].count = fill;
    ++handedOver;
    published.store(handedOver, std::memory_order_release);
    published.notify_one();
    // The next slot is free once the meter is less than a whole ring behind.
    std::uint64_t done = measured.load(std::memory_order_acquire);
    while (handedOver - done >= kBlocks) {
        measured.wait(done, std::memory_order_acquire);
        done = measured.load(std::memory_order_acquire);
    }
    current = blocks[handedOver % kBlocks].values;
    fill = 0;
}

void MeterThread::Measure() {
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
        meter.Add(block.values, block.count);
        if (multiplexMeter) {
            // Blocks hold an even count, so every block starts with a left value.
            for (std::size_t i = 0; i < block.count; i += 2) {
                multiplexMeter->Add(block.values[i]);
            }
        }
        ++done;
        measured.store(done, std::memory_order_release);
        measured.notify_one();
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
    published.notify_one();
    worker.join();
    figures = meter.Figures();
    return figures;
}

std::optional<MultiplexFigures> MeterThread::Multiplex() const {
    if (!finished || !multiplexMeter) {
        return std::nullopt;
    }
    return multiplexMeter->Figures();
}

} // namespace quorvane
