#include "transmitter/MultiplexPowerControl.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr double kFullScale = 32767.0;
constexpr double kFullScaleDeviationKHz = 75.0;
constexpr double kReferenceDeviationKHz = 19.0; // 0 dBr: a sine of this peak deviation

// Mean square on the 16-bit scale of a power in dBr, and back.
double MeanSquareOfDbr(double dbr) {
    const double reference = kReferenceDeviationKHz / kFullScaleDeviationKHz * kFullScale;
    return 0.5 * reference * reference * std::pow(10.0, dbr / 10.0);
}

double DbrOfMeanSquare(double meanSquare) {
    if (!(meanSquare > 0.0)) {
        return -INFINITY;
    }
    return 10.0 * std::log10(meanSquare / MeanSquareOfDbr(0.0));
}

// The guard aims a little above the limit, inside the tolerance, so that it stays out of the
// way on steady programme, where the 10 s gain already holds the window at the limit.
constexpr double kGuardAllowance = 1.0233; // +0.1 dB
// The 1 s level, so weighted, stands for the programme only once it is clearly louder than
// the 10 s level: at an onset, not on the usual swing of a programme.
constexpr double kRecentWeight = 0.9;
constexpr float kLargestFall = 0.89125094f; // -1 dB per block
constexpr float kLargestRise = 1.0023052f;  // +0.02 dB per block

} // namespace

MultiplexPowerControl::MultiplexPowerControl()
    : programmeBlocks(kWindowBlocks, 0.0), fixedBlocks(kWindowBlocks, 0.0),
      outputBlocks(kWindowBlocks, 0.0), uncontrolledBlocks(kWindowBlocks, 0.0) {}

void MultiplexPowerControl::Configure(float compositeRate, float limitDbr, bool on) {
    enabled = on;
    limitMeanSquare = MeanSquareOfDbr(limitDbr);
    blockLength = std::max<std::int64_t>(1, static_cast<std::int64_t>(compositeRate / 10.0f));
    std::fill(programmeBlocks.begin(), programmeBlocks.end(), 0.0);
    std::fill(fixedBlocks.begin(), fixedBlocks.end(), 0.0);
    std::fill(outputBlocks.begin(), outputBlocks.end(), 0.0);
    std::fill(uncontrolledBlocks.begin(), uncontrolledBlocks.end(), 0.0);
    blocks = 0;
    position = 0;
    programmeEnergy = fixedEnergy = outputEnergy = uncontrolledEnergy = 0.0;
    outputWindow = uncontrolledWindow = 0.0;
    largestOutputWindow = largestUncontrolledWindow = 0.0;
    totalOutput = totalUncontrolled = 0.0;
    gain = 1.0f;
    gainStep = 0.0f;
}

double MultiplexPowerControl::Recent(const std::vector<double>& ring, int count) const {
    const std::int64_t available = std::min<std::int64_t>(count, blocks);
    double sum = 0.0;
    for (std::int64_t i = 1; i <= available; ++i) {
        sum += ring[static_cast<std::size_t>((blocks - i) % kWindowBlocks)];
    }
    return sum;
}

void MultiplexPowerControl::EndBlock() {
    const std::size_t slot = static_cast<std::size_t>(blocks % kWindowBlocks);
    outputWindow += outputEnergy - outputBlocks[slot];
    uncontrolledWindow += uncontrolledEnergy - uncontrolledBlocks[slot];
    programmeBlocks[slot] = programmeEnergy;
    fixedBlocks[slot] = fixedEnergy;
    outputBlocks[slot] = outputEnergy;
    uncontrolledBlocks[slot] = uncontrolledEnergy;
    totalOutput += outputEnergy;
    totalUncontrolled += uncontrolledEnergy;
    ++blocks;
    if (blocks >= kWindowBlocks) {
        largestOutputWindow = std::max(largestOutputWindow, outputWindow);
        largestUncontrolledWindow = std::max(largestUncontrolledWindow, uncontrolledWindow);
    }
    programmeEnergy = fixedEnergy = outputEnergy = uncontrolledEnergy = 0.0;
    position = 0;

    float target = 1.0f;
    if (enabled) {
        const double n = static_cast<double>(blockLength);
        const double programmeBlocksSpan =
            static_cast<double>(std::min<std::int64_t>(kProgrammeBlocks, blocks));
        const double recentSpan =
            static_cast<double>(std::min<std::int64_t>(kRecentBlocks, blocks));
        // Mean squares of the programme part and of pilot and RDS.
        const double programme =
            Recent(programmeBlocks, kProgrammeBlocks) / (programmeBlocksSpan * n);
        const double recent =
            kRecentWeight * Recent(programmeBlocks, kRecentBlocks) / (recentSpan * n);
        const double fixed = Recent(fixedBlocks, kProgrammeBlocks) / (programmeBlocksSpan * n);
        const double room = std::max(limitMeanSquare - fixed, 0.0);
        const double level = std::max(programme, recent);
        double wanted = level > room ? room / level : 1.0;

        // The window 10 s on: the present window less the blocks that leave it by then (or,
        // while it is not yet full, less nothing), plus 10 s at the recent level.
        const double recentLevel = Recent(programmeBlocks, kRecentBlocks) / (recentSpan * n);
        if (recentLevel > 0.0) {
            const std::int64_t first = std::max<std::int64_t>(0, blocks - kWindowBlocks);
            const std::int64_t end = blocks - (kWindowBlocks - kGuardBlocks);
            double left = 0.0;
            for (std::int64_t i = first; i < end; ++i) {
                left += outputBlocks[static_cast<std::size_t>(i % kWindowBlocks)];
            }
            const double ahead = kGuardBlocks * n;
            const double allowed =
                kGuardAllowance * limitMeanSquare * kWindowBlocks * n - (outputWindow - left);
            const double guard = std::max(allowed / ahead - fixed, 0.0) / recentLevel;
            wanted = std::min(wanted, guard);
        }
        target = static_cast<float>(std::sqrt(std::max(wanted, 0.0)));
        target = std::clamp(target, gain * kLargestFall, std::min(gain * kLargestRise, 1.0f));
    }
    gainStep = (target - gain) / static_cast<float>(blockLength);
}

MultiplexPowerFigures MultiplexPowerControl::Figures() const {
    MultiplexPowerFigures f;
    const double n = static_cast<double>(blockLength);
    if (blocks >= kWindowBlocks) {
        f.largestWindowDbr = DbrOfMeanSquare(largestOutputWindow / (kWindowBlocks * n));
        f.largestUncontrolledWindowDbr =
            DbrOfMeanSquare(largestUncontrolledWindow / (kWindowBlocks * n));
    } else if (blocks > 0) {
        const double values = static_cast<double>(blocks) * n;
        f.largestWindowDbr = DbrOfMeanSquare(totalOutput / values);
        f.largestUncontrolledWindowDbr = DbrOfMeanSquare(totalUncontrolled / values);
    }
    f.gainDb = 20.0 * std::log10(std::max(static_cast<double>(gain), 1e-12));
    return f;
}

} // namespace quorvane
