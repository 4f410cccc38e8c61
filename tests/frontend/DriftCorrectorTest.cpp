#include "frontend/DriftCorrector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

// The device layer alone on two simulated clocks: a source that makes a period of frames at
// exactly 48 kHz of true time, and a playback device whose crystal runs 200 ppm fast (or
// slow), which takes frames from its buffer as its hardware pointer moves. Nothing but the
// drift corrector stands between them, so whatever goes wrong is the corrector's.

#if QUORVANE_HAVE_ZITA_RESAMPLER

namespace quorvane {
namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 480;  // the source's period, 10 ms
constexpr int kBuffer = 1920; // the device's buffer, 40 ms

class SimulatedPlayback final : public AudioDevice {
public:
    SimulatedPlayback(double ppm, int pointerStep, std::size_t keptFrames)
        : clockRatio(1.0 + ppm * 1e-6), step(pointerStep), kept(keptFrames), tail(keptFrames) {}

    const std::string& Name() const override { return name; }
    unsigned Rate() const override { return kRate; }
    int PeriodFrames() const override { return kPeriod; }
    int BufferFrames() const override { return kBuffer; }
    const std::string& ClockName() const override { return name; }
    std::int64_t Xruns() const override { return xruns; }

    int Read(std::int16_t*, int, int) override { return 0; }
    int Write(const std::int16_t* frames, int count, int) override {
        const int room = kBuffer - Fill();
        const int put = std::min(room, count);
        if (put < count) {
            ++overflows; // the corrector queued more than the buffer holds
        }
        for (int i = 0; i < 2 * put; ++i) {
            queue[(queuedEnd * 2 + i) % queue.size()] = frames[i];
        }
        queuedEnd += put;
        return put;
    }
    int Fill() override { return static_cast<int>(queuedEnd - consumed); }
    void Close() override {}

    // True time moves on: the hardware pointer takes what its clock has played by then, in
    // steps of `step` frames. Running dry is an underrun: counted, and the device waits.
    void AdvanceTo(double seconds) {
        const auto pointer =
            static_cast<std::int64_t>(std::floor(seconds * kRate * clockRatio / step)) * step;
        for (; played < pointer; ++played) {
            if (consumed == queuedEnd) {
                ++xruns; // an underrun restarts the stream from what is queued next
                played = pointer;
                break;
            }
            if (kept > 0) {
                const auto at = static_cast<std::size_t>(
                    consumed % static_cast<std::int64_t>(queue.size() / 2));
                tail[static_cast<std::size_t>(consumed) % kept] = queue[2 * at];
            }
            ++consumed;
        }
        minFill = std::min(minFill, Fill());
        maxFill = std::max(maxFill, Fill());
    }
    void ResetBounds() {
        minFill = Fill();
        maxFill = Fill();
    }

    // The left channel of the last frames played, in order.
    std::vector<std::int16_t> Tail() const {
        std::vector<std::int16_t> ordered(kept);
        for (std::size_t i = 0; i < kept; ++i) {
            ordered[i] = tail[(static_cast<std::size_t>(consumed) + i) % kept];
        }
        return ordered;
    }
    std::int64_t overflows = 0;
    int minFill = kBuffer, maxFill = 0;

private:
    std::string name = "simulated";
    double clockRatio;
    int step;
    std::size_t kept;
    std::vector<std::int16_t> tail; // a ring of the last `kept` frames played
    std::array<std::int16_t, 2 * 8192> queue{};
    std::int64_t queuedEnd = 0, consumed = 0, played = 0;
    std::int64_t xruns = 0;
};

// A 1 kHz tone at 0.9 of full scale, left and right alike, generated on the source's clock.
struct ToneSource {
    std::int64_t next = 0;
    void Period(std::int16_t* frames) {
        for (int i = 0; i < kPeriod; ++i, ++next) {
            const double phase =
                2.0 * std::numbers::pi * 1000.0 * static_cast<double>(next) / kRate;
            const auto v = static_cast<std::int16_t>(std::lround(0.9 * 32767.0 * std::sin(phase)));
            frames[2 * i] = frames[2 * i + 1] = v;
        }
    }
};

// THD+N of a tone near `hz` (per sample of the device's rate): the residual after the best
// fit of a sine whose amplitude and frequency may both move a little, relative to the tone.
double ThdPlusNoiseDb(const std::vector<std::int16_t>& x, double hz) {
    const std::size_t n = x.size();
    const double w = 2.0 * std::numbers::pi * hz / kRate;
    const double mid = static_cast<double>(n) / 2.0;
    // Basis: cos, sin, and t·cos, t·sin for the small frequency and amplitude deviations.
    std::array<std::array<double, 5>, 5> a{};
    std::array<double, 5> b{};
    auto basis = [&](std::size_t i, std::array<double, 5>& f) {
        const double t = (static_cast<double>(i) - mid) / static_cast<double>(n);
        f = {std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)),
             t * std::cos(w * static_cast<double>(i)), t * std::sin(w * static_cast<double>(i)),
             1.0};
    };
    std::array<double, 5> f{};
    for (std::size_t i = 0; i < n; ++i) {
        basis(i, f);
        for (int r = 0; r < 5; ++r) {
            b[r] += f[r] * x[i];
            for (int c = 0; c < 5; ++c) {
                a[r][c] += f[r] * f[c];
            }
        }
    }
    for (int p = 0; p < 5; ++p) { // Gaussian elimination; the normal matrix is well posed
        for (int r = p + 1; r < 5; ++r) {
            const double m = a[r][p] / a[p][p];
            for (int c = p; c < 5; ++c) {
                a[r][c] -= m * a[p][c];
            }
            b[r] -= m * b[p];
        }
    }
    std::array<double, 5> k{};
    for (int r = 4; r >= 0; --r) {
        double s = b[r];
        for (int c = r + 1; c < 5; ++c) {
            s -= a[r][c] * k[c];
        }
        k[r] = s / a[r][r];
    }
    double signal = 0.0, residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        basis(i, f);
        double fit = 0.0;
        for (int c = 0; c < 4; ++c) {
            fit += k[c] * f[c];
        }
        signal += fit * fit;
        const double e = x[i] - fit - k[4];
        residual += e * e;
    }
    return 10.0 * std::log10(residual / signal);
}

// Simulated hours of the soak: a bounded stretch by default (well past the few minutes in
// which 200 ppm would empty or overfill the buffer uncorrected); QUORVANE_DRIFT_HOURS=24 runs
// the whole day.
double SoakHours() {
    if (const char* hours = std::getenv("QUORVANE_DRIFT_HOURS")) {
        return std::max(0.01, std::atof(hours));
    }
    return 0.25;
}

struct DriftCase {
    const char* name;
    double ppm;      // the playback crystal against the source's
    int pointerStep; // granularity of the device's hardware pointer, frames
};

class DriftSoak : public ::testing::TestWithParam<DriftCase> {};

TEST_P(DriftSoak, NoXrunFillWithinBoundsAndAClearTone) {
    const DriftCase c = GetParam();
    SimulatedPlayback device(c.ppm, c.pointerStep, kRate);
    DriftCorrector corrector(device, kPeriod);
    ASSERT_TRUE(corrector.Prime(0));
    ToneSource tone;
    std::vector<std::int16_t> period(2 * kPeriod);
    const auto periods = static_cast<std::int64_t>(SoakHours() * 3600.0 * kRate / kPeriod);
    const std::int64_t settled = std::min<std::int64_t>(periods / 4, 6000); // after a minute
    for (std::int64_t p = 0; p < periods; ++p) {
        if (p == settled) {
            device.ResetBounds();
        }
        tone.Period(period.data());
        ASSERT_TRUE(corrector.Write(period.data(), kPeriod, 0));
        device.AdvanceTo(static_cast<double>((p + 1) * kPeriod) / kRate);
    }
    EXPECT_EQ(device.Xruns(), 0) << c.name;
    EXPECT_EQ(device.overflows, 0) << c.name;
    // Settled, the fill keeps near the middle: a period and the pointer's step either side.
    const int bound = kPeriod + c.pointerStep;
    EXPECT_GE(device.minFill, corrector.TargetFill() - bound) << c.name;
    EXPECT_LE(device.maxFill, corrector.TargetFill() + bound) << c.name;
    // The learnt ratio is the clocks' ratio.
    EXPECT_NEAR(corrector.Ratio(), 1.0 + c.ppm * 1e-6, 2e-6) << c.name;
    // The tone on the device's clock is 1 kHz of true time.
    EXPECT_LT(ThdPlusNoiseDb(device.Tail(), 1000.0 / (1.0 + c.ppm * 1e-6)), -90.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftSoak,
                         ::testing::ValuesIn(std::vector<DriftCase>{
                             {"PlaybackFastFinePointer", 200.0, 1},
                             {"PlaybackSlowFinePointer", -200.0, 1},
                             {"PlaybackFastUsbPointer", 200.0, 48},
                             {"PlaybackFastPeriodPointer", 200.0, 256},
                         }),
                         [](const auto& info) { return std::string(info.param.name); });

// The source stalls for half a second: the device runs dry once, is filled to its middle
// again with the next write, and plays on without a further xrun.
TEST(DriftCorrector, AnUnderrunIsRecoveredAtTheNextWrite) {
    SimulatedPlayback device(200.0, 1, 0);
    DriftCorrector corrector(device, kPeriod);
    ASSERT_TRUE(corrector.Prime(0));
    ToneSource tone;
    std::vector<std::int16_t> period(2 * kPeriod);
    double now = 0.0;
    for (int p = 0; p < 3000; ++p) {
        if (p == 1000) {
            now += 0.5; // nothing is written for 500 ms
            device.AdvanceTo(now);
            EXPECT_EQ(device.Xruns(), 1);
        }
        tone.Period(period.data());
        ASSERT_TRUE(corrector.Write(period.data(), kPeriod, 0));
        if (p == 1000) {
            EXPECT_GE(device.Fill(), corrector.TargetFill());
            device.ResetBounds();
        }
        now += static_cast<double>(kPeriod) / kRate;
        device.AdvanceTo(now);
    }
    EXPECT_EQ(device.Xruns(), 1);
    EXPECT_GT(device.minFill, 0);
}

} // namespace
} // namespace quorvane

#endif
