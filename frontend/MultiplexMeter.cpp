/*
 * Accumulates a multiplex composite block by block and turns the sums into peak, power and pilot
 * figures. Values update a running peak, an energy sum and a correlation with a windowed 19 kHz
 * reference; a full block goes through EndBlock into a ring that carries the sliding window.
 * Figures and RecentPowerDbr only read this state, so they can be called mid-run.
 */
#include "frontend/MultiplexMeter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane {
namespace {

constexpr double kFullScale = 32767.0;
constexpr double kFullScaleDeviationKHz = 75.0;
constexpr double kReferenceDeviationKHz = 19.0; // 0 dBr: a sine of this peak deviation
constexpr double kPilotHz = 19000.0;

// dBr of a mean square on the 16-bit scale.
double MultiplexPowerDbr(double meanSquare) {
    const double scale = kFullScaleDeviationKHz / kFullScale;
    const double meanSquareKHz = meanSquare * scale * scale;
    // The factor 2 turns a mean square into a squared sine peak: a 19 kHz peak gives 180.5,
    // doubled 361 = 19², hence 0 dBr. Silence gives -infinity.
    return 10.0 *
           std::log10(2.0 * meanSquareKHz / (kReferenceDeviationKHz * kReferenceDeviationKHz));
}

} // namespace

// At 192000 Hz a block holds 19200 values and the table 38400 floats. The minimum of 1 keeps later
// divisions and the ring arithmetic away from a zero length.
MultiplexMeter::MultiplexMeter(double sampleRate)
    : blockLength(std::max<std::size_t>(1, static_cast<std::size_t>(sampleRate / 10.0))),
      pilotTable(2 * blockLength), blockEnergies(kWindowBlocks, 0.0) {
    const double omega = 2.0 * std::numbers::pi * kPilotHz / sampleRate;
    for (std::size_t n = 0; n < blockLength; ++n) {
        // The half-step offset keeps every weight above zero, so pilotWindowSum can be divided by
        // even when a block is one value long.
        const double w =
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(n) + 0.5) /
                                 static_cast<double>(blockLength));
        pilotTable[2 * n] = static_cast<float>(w * std::cos(omega * static_cast<double>(n)));
        pilotTable[2 * n + 1] = static_cast<float>(w * std::sin(omega * static_cast<double>(n)));
        pilotWindowSum += w;
    }
}

void MultiplexMeter::AddLeftValues(const std::int16_t* values, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        // Up to the end of the current block, the running sums stay local.
        const std::size_t room = blockLength - position;
        // Each block position consumes two array entries. With an odd count such as 5, indices 0,
        // 2 and 4 are still taken, and position advances by 3.
        const std::size_t end = std::min(count, i + 2 * room);
        float largest = peak;
        double energy = blockEnergy;
        double sumCos = pilotCos;
        double sumSin = pilotSin;
        const float* table = pilotTable.data() + 2 * position;
        std::size_t at = position;
        for (; i < end; i += 2, ++at) {
            const auto composite = static_cast<float>(values[i]);
            const float magnitude = composite < 0.0f ? -composite : composite;
            largest = magnitude > largest ? magnitude : largest;
            const double x = composite;
            energy += x * x;
            sumCos += x * table[0];
            sumSin += x * table[1];
            table += 2;
        }
        peak = largest;
        blockEnergy = energy;
        pilotCos = sumCos;
        pilotSin = sumSin;
        position = at;
        if (position == blockLength) {
            EndBlock();
        }
    }
}

void MultiplexMeter::EndBlock() {
    // The slot holds the block from 600 blocks ago, or zero during the first round, so it must be
    // subtracted before being overwritten.
    double& slot = blockEnergies[static_cast<std::size_t>(blocks % kWindowBlocks)];
    windowEnergy += blockEnergy - slot;
    slot = blockEnergy;
    totalEnergy += blockEnergy;
    ++blocks;
    // Tested after the increment, so the 600th block completes the first full window.
    if (blocks >= kWindowBlocks) {
        largestWindowEnergy = std::max(largestWindowEnergy, windowEnergy);
    }
    // The block starts the reference at phase 0: its amplitude does not depend on the phase.
    pilotAmplitudeSum += 2.0 * std::hypot(pilotCos, pilotSin) / pilotWindowSum;
    blockEnergy = pilotCos = pilotSin = 0.0;
    position = 0;
}

MultiplexFigures MultiplexMeter::Figures() const {
    MultiplexFigures f;
    f.compositePeakPercent = 100.0 * static_cast<double>(peak) / kFullScale;
    if (blocks >= kWindowBlocks) {
        f.mpxPowerDbr = MultiplexPowerDbr(largestWindowEnergy /
                                          static_cast<double>(kWindowBlocks * blockLength));
    } else {
        // Before a full window exists, the unfinished block counts too, and the mean is over the
        // values actually received.
        const double values = static_cast<double>(blocks) * static_cast<double>(blockLength) +
                              static_cast<double>(position);
        f.mpxPowerDbr =
            values > 0.0 ? MultiplexPowerDbr((totalEnergy + blockEnergy) / values) : -INFINITY;
    }
    // Only complete blocks contribute; before the first one there is no pilot figure, hence NAN.
    f.pilotLevelPercent =
        blocks > 0 ? 100.0 * pilotAmplitudeSum / static_cast<double>(blocks) / kFullScale : NAN;
    return f;
}

double MultiplexMeter::RecentPowerDbr() const {
    if (blocks >= kWindowBlocks) {
        // Uses the current window, not the largest, and moves only when a block completes.
        return MultiplexPowerDbr(windowEnergy / static_cast<double>(kWindowBlocks * blockLength));
    }
    const double values = static_cast<double>(blocks) * static_cast<double>(blockLength) +
                          static_cast<double>(position);
    return values > 0.0 ? MultiplexPowerDbr((totalEnergy + blockEnergy) / values) : -INFINITY;
}

} // namespace quorvane
