#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// ITU-R BS.412 multiplex power control: a slow gain on the programme part of the FM composite
// that keeps the power of every 60 s window of the whole composite, pilot and RDS included,
// at or below a limit, and lowers the programme no further than the limit needs.
//
// Power is measured as ITU-R BS.412 and SM.1268 define it: full scale (32767) is the peak
// deviation of 75 kHz, and 0 dBr is the power of a sine of +-19 kHz deviation. The control
// works in blocks of 100 ms of composite values, the steps in which the windows slide:
//   - the gain that holds the limit on the programme power of the last 10 s, or of the last
//     1 s when that is louder than nine tenths of it would hold (an onset), so that the
//     programme's rhythm (beats, phrases) does not reach the gain;
//   - a guard that looks at the 60 s window itself: the gain with which the window, as it
//     will stand 10 s from now with the programme of the last 1 s, stays within the limit
//     + 0.1 dB. It takes over when what the window still holds of a louder past would carry
//     it over;
//   - the gain slides to the lower of the two by at most 1 dB per block downwards and
//     0.02 dB per block upwards, interpolated linearly over the block's values, so no two
//     values differ in gain by more than a few ten-thousandths of a dB.
// Pilot and RDS are never scaled: only the programme part passes through Gain().
//
// The control also keeps the largest 60 s window the composite would have had without it,
// for the run report. Allocation only at construction; one thread.

namespace quorvane {

struct MultiplexPowerFigures {
    double largestWindowDbr = -INFINITY;             // the controlled composite, dBr
    double largestUncontrolledWindowDbr = -INFINITY; // the composite without the control, dBr
    double gainDb = 0.0;                             // the programme gain now, dB
};

class MultiplexPowerControl {
public:
    static constexpr int kWindowBlocks = 600;    // 60 s of 100 ms blocks
    static constexpr int kProgrammeBlocks = 100; // 10 s: the programme power the gain holds
    static constexpr int kRecentBlocks = 10;     // 1 s: the level the guard projects
    static constexpr int kGuardBlocks = 100;     // 10 s: how far ahead the guard looks

    MultiplexPowerControl();

    // A new composite rate or limit; restarts the measurement and the gain at 1.
    void Configure(float compositeRate, float limitDbr, bool enabled);

    // The gain for the programme part of the next composite value.
    float Gain() const { return gain; }

    // One composite value: the programme part before the gain and the pilot and RDS part.
    void Add(float programme, float pilotAndRds) {
        const double a = programme;
        const double f = pilotAndRds;
        const double out = a * gain + f;
        programmeEnergy += a * a;
        fixedEnergy += f * f;
        uncontrolledEnergy += (a + f) * (a + f);
        outputEnergy += out * out;
        gain += gainStep;
        if (++position == blockLength) {
            EndBlock();
        }
    }

    MultiplexPowerFigures Figures() const;

    // Parameters in force
    bool enabled = false;
    double limitMeanSquare = 0.0; // the limit as a mean square on the 16-bit scale

private:
    void EndBlock();
    // Sum of the last `count` entries of a block ring.
    double Recent(const std::vector<double>& ring, int count) const;

    std::int64_t blockLength = 4410; // composite values per 100 ms
    // Block sums of the squares, the last kWindowBlocks blocks, oldest overwritten first
    std::vector<double> programmeBlocks;
    std::vector<double> fixedBlocks;
    std::vector<double> outputBlocks;
    std::vector<double> uncontrolledBlocks;
    std::int64_t blocks = 0; // complete blocks since Configure
    std::int64_t position = 0;
    double programmeEnergy = 0.0, fixedEnergy = 0.0, outputEnergy = 0.0;
    double uncontrolledEnergy = 0.0;
    double outputWindow = 0.0, uncontrolledWindow = 0.0; // sums over the last 60 s
    double largestOutputWindow = 0.0, largestUncontrolledWindow = 0.0;
    double totalOutput = 0.0, totalUncontrolled = 0.0; // for runs shorter than a window
    float gain = 1.0f;                                 // programme gain of the next value
    float gainStep = 0.0f;                             // per value, over the current block
};

} // namespace quorvane
