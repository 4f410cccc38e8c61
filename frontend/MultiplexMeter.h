#pragma once

#include <cstdint>
#include <vector>

// Figures of an FM multiplex composite for the run report: its peak, the level of the 19 kHz
// pilot, and its multiplex power after ITU-R BS.412, the largest over any 60 s window.
//
// The composite is on the 16-bit scale, and full scale (32767) is taken as the peak
// deviation of 75 kHz. With the deviation d in kHz, the power of a window is
// 10 log10(2 mean(d^2) / 19^2) dBr, so that a sine of +-19 kHz peak deviation is 0 dBr.
// Windows slide in steps of 100 ms; a programme shorter than 60 s is one window.
// The pilot is measured per 100 ms block, with a Hann window against the leakage of the
// audio below it, and its amplitudes averaged over the blocks. All storage is sized at
// construction; Add allocates nothing. One thread.

namespace quorvane {

struct MultiplexFigures {
    double compositePeakPercent = 0.0; // largest |composite|, % of full scale
    double pilotLevelPercent = 0.0;    // pilot amplitude, % of full scale
    double mpxPowerDbr = 0.0;          // ITU-R BS.412 power, largest 60 s window, dBr
};

class MultiplexMeter {
public:
    explicit MultiplexMeter(double sampleRate);

    void Add(float composite) {
        const float magnitude = composite < 0.0f ? -composite : composite;
        peak = magnitude > peak ? magnitude : peak;
        const double x = composite;
        blockEnergy += x * x;
        pilotCos += x * pilotTable[2 * position];
        pilotSin += x * pilotTable[2 * position + 1];
        if (++position == blockLength) {
            EndBlock();
        }
    }

    // Add for values[0], values[2], ... of `count` values (the left ones of a stereo run),
    // with the sums in registers: the same figures as value by value.
    void AddLeftValues(const std::int16_t* values, std::size_t count);

    MultiplexFigures Figures() const;
    // The power of the last 60 s (of all so far when shorter), dBr; -infinity before any value.
    double RecentPowerDbr() const;

private:
    static constexpr int kWindowBlocks = 600; // 60 s of 100 ms blocks

    void EndBlock();

    std::size_t blockLength;           // values per 100 ms block
    std::vector<float> pilotTable;     // per block position: Hann w * cos, w * sin at 19 kHz
    double pilotWindowSum = 0.0;       // sum of the Hann weights
    std::vector<double> blockEnergies; // ring of the last kWindowBlocks block sums of x^2
    std::size_t position = 0;          // in the current block
    double blockEnergy = 0.0;          // sum of x^2 in the current block
    double pilotCos = 0.0, pilotSin = 0.0;
    std::int64_t blocks = 0;   // complete blocks
    double windowEnergy = 0.0; // sum of x^2 over the last kWindowBlocks blocks
    double totalEnergy = 0.0;  // over all complete blocks
    double largestWindowEnergy = 0.0;
    double pilotAmplitudeSum = 0.0; // sum of the blocks' pilot amplitudes
    float peak = 0.0f;              // largest |composite|
};

} // namespace quorvane
