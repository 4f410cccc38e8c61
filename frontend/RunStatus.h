#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

// A snapshot of a running processor's figures, for whoever asks while it runs: the control
// channel's `status` command and the metrics server give the same JSON from it. Levels are
// in dB; a level of digital silence is -infinity (null in the JSON). A plain value: the run
// loop fills one and hands a copy over; no thread shares one while it is written.

namespace quorvane {

struct RunStatus {
    static constexpr int kMaxBands = 10; // the multiband compressor's bands

    // Levels of the last metering interval, largest |value| per channel, dBFS
    std::array<double, 2> inputPeakDbfs{-INFINITY, -INFINITY};  // left, right
    std::array<double, 2> outputPeakDbfs{-INFINITY, -INFINITY}; // left, right

    // Loudness of the output (EBU R128)
    double shortTermLufs = -INFINITY;  // the last 3 s
    double integratedLufs = -INFINITY; // gated, since the start
    double truePeakDbtp = -INFINITY;   // largest since the start, 4x oversampled

    // Gain reduction of the multiband compressor per band, dB (0: none, positive: reduced)
    int bands = 0; // bands in use, at most kMaxBands
    std::array<double, kMaxBands> gainReductionDb{};

    // FM transmitter (when on)
    bool transmitter = false;       // "FM Transmitter" / "Enabled"
    double mpxPowerDbr = -INFINITY; // ITU-R BS.412, the last 60 s
    bool pilot = false;             // the 19 kHz pilot is sent
    bool rds = false;               // RDS is sent

    // Live input and output (sound cards)
    bool live = false;
    std::int64_t xruns = 0;      // overruns and underruns since the start
    bool silence = false;        // the silence alarm is raised
    double silenceSeconds = 0.0; // length of the current silence, s

    // Settings
    std::int64_t reloads = 0; // settings reloads applied since the start
    std::string settingsFile; // the settings file in force; empty: the defaults

    double uptimeSeconds = 0.0; // since the audio started, s

    double processedSeconds = 0.0; // programme through the chain since the start, s
};

// The snapshot as one line of JSON (no line end).
std::string ToJson(const RunStatus& status);

} // namespace quorvane
