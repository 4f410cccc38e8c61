#include "frontend/DriftCorrector.h"

#if QUORVANE_HAVE_ZITA_RESAMPLER
#include <zita-resampler/vresampler.h>
#endif

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane {
namespace {

constexpr int kChannels = 2;
constexpr int kHalfTaps = 32; // VResampler's filter half-length
// The loop locks fast and then narrows: its natural frequency starts at 0.2 rad/s and falls
// to 0.01 rad/s within a minute and a half, so it follows the drift of any crystal pair at
// once and then leaves the pitch alone. The fill's two low-passes have their corner at the
// same number in Hz (six times the loop's frequency).
constexpr double kAcquireRadians = 0.2;
constexpr double kTrackRadians = 0.01;
constexpr double kNarrowingSeconds = 30.0; // time constant of the narrowing
constexpr double kMostCorrection = 1.0e-3; // ±1000 ppm, far beyond any pair of crystals

} // namespace

#if QUORVANE_HAVE_ZITA_RESAMPLER
struct DriftCorrector::Resampler {
    VResampler engine;
};
#else
struct DriftCorrector::Resampler {};
#endif

DriftCorrector::DriftCorrector(AudioDevice& playback, int maxFrames)
    : device(playback), resampler(std::make_unique<Resampler>()) {
    // The ratio moves by at most 1000 ppm: a few frames of room beyond the input's count.
    const int most = maxFrames + maxFrames / 256 + 8;
    input.assign(static_cast<std::size_t>(kChannels * maxFrames), 0.0f);
    output.assign(static_cast<std::size_t>(kChannels * most), 0.0f);
    converted.assign(output.size(), 0);
    target = device.BufferFrames() / 2;
    smoothed[0] = smoothed[1] = target;
#if QUORVANE_HAVE_ZITA_RESAMPLER
    VResampler& r = resampler->engine;
    r.setup(1.0, kChannels, kHalfTaps);
    // The filter's history starts silent, so the first output frame is the first input's.
    r.inp_count = static_cast<unsigned>(r.inpsize() / 2 - 1);
    r.inp_data = nullptr;
    r.out_count = 1000000;
    r.out_data = nullptr;
    r.process();
#endif
}

DriftCorrector::~DriftCorrector() = default;

bool DriftCorrector::Queue(int frames, int timeoutMs) {
    int done = 0;
    while (done < frames) {
        const int put = device.Write(converted.data() + kChannels * done, frames - done, timeoutMs);
        if (put < 0) {
            return false;
        }
        if (put == 0) {
            break; // the device takes nothing in time: the frames are dropped, not waited for
        }
        done += put;
    }
    return true;
}

bool DriftCorrector::Prime(int timeoutMs) {
    int missing = target - device.Fill();
    std::fill(converted.begin(), converted.end(), std::int16_t{0});
    const int chunk = static_cast<int>(converted.size() / kChannels);
    while (missing > 0) {
        const int frames = std::min(missing, chunk);
        if (!Queue(frames, timeoutMs)) {
            return false;
        }
        missing -= frames;
    }
    xrunsSeen = device.Xruns();
    primed = true;
    return true;
}

bool DriftCorrector::Write(const std::int16_t* interleaved, int frames, int timeoutMs) {
    // More than the buffers hold goes in pieces.
    const int most = static_cast<int>(input.size() / kChannels);
    while (frames > most) {
        if (!Write(interleaved, most, timeoutMs)) {
            return false;
        }
        interleaved += kChannels * most;
        frames -= most;
    }
    if (!primed || device.Xruns() != xrunsSeen) {
        // The device ran dry or over and restarted: back to its middle at once.
        if (!Prime(timeoutMs)) {
            return false;
        }
        smoothed[0] = smoothed[1] = target;
    }
    const double rate = device.Rate();
    const double seconds = frames / rate;
    const double fill = device.Fill();
    elapsed += seconds;
    const double w =
        std::max(kTrackRadians, kAcquireRadians * std::exp(-elapsed / kNarrowingSeconds));
    const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * w * seconds);
    smoothed[0] += a * (fill - smoothed[0]);
    smoothed[1] += a * (smoothed[0] - smoothed[1]);
    const double error = smoothed[1] - target;
    // Critically damped: kp = 2 w / rate, ki = w² / rate (e in frames, time in seconds).
    integral += w * w / rate * error * seconds;
    integral = std::clamp(integral, -kMostCorrection, kMostCorrection);
    const double correction =
        std::clamp(-(2.0 * w / rate * error + integral), -kMostCorrection, kMostCorrection);
    ratio = 1.0 + correction;

    int made = 0;
#if QUORVANE_HAVE_ZITA_RESAMPLER
    for (int i = 0; i < kChannels * frames; ++i) {
        input[static_cast<std::size_t>(i)] = interleaved[i];
    }
    VResampler& r = resampler->engine;
    r.set_rratio(ratio);
    r.inp_count = static_cast<unsigned>(frames);
    r.inp_data = input.data();
    const auto room = static_cast<unsigned>(output.size() / kChannels);
    r.out_count = room;
    r.out_data = output.data();
    r.process();
    made = static_cast<int>(room - r.out_count);
    for (int i = 0; i < kChannels * made; ++i) {
        const float v = std::round(output[static_cast<std::size_t>(i)]);
        converted[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
#else
    // Without the resampler the frames go unchanged (the run refuses two clocks then).
    made = frames;
    std::copy(interleaved, interleaved + kChannels * frames, converted.begin());
#endif
    return Queue(made, timeoutMs);
}

} // namespace quorvane
