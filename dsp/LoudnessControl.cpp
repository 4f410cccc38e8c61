#include "dsp/LoudnessControl.h"

#include "dsp/KWeighting.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvane {
namespace {

constexpr double kFullScale = 32768.0;
constexpr double kAbsoluteGateLufs = -70.0;
constexpr double kRelativeGateLu = -10.0;
constexpr double kTakeOverGateLu = -20.0;
constexpr int kTakeOverBlocks = 30;        // 3 s of blocks between the two gates
constexpr double kRunningBlocks = 300.0;   // the running loudness: about 30 s of blocks
constexpr double kMaxStepDb = 0.1;         // per block once settled: 1 dB per second
constexpr double kAcquisitionStepDb = 1.0; // per block in the first seconds
constexpr double kMaxRiseDb = 0.05;        // per block, upwards, once settled
constexpr double kAcquisitionRiseDb = 0.3; // per block, upwards, in the first seconds
constexpr int kAcquisitionBlocks = 30;
constexpr double kCorrectionRangeDb = 6.0;
constexpr double kLowestGainDb = -24.0;
constexpr double kHighestGainDb = 18.0;

double Lufs(double meanSquare) {
    return -0.691 + 10.0 * std::log10(std::max(meanSquare, 1e-20));
}

double Step(double b0, double b1, double b2, double a1, double a2, std::array<double, 2>& s,
            double x) {
    const double y = b0 * x + s[0];
    s[0] = b1 * x - a1 * y + s[1];
    s[1] = b2 * x - a2 * y;
    return y;
}

} // namespace

void LoudnessControl::BlockMeter::Design(float sampleRate) {
    rate = sampleRate;
    const double fs = sampleRate > 0.0f ? sampleRate : 44100.0;
    const KWeighting weighting = KWeighting::Design(fs);
    shelf = weighting.shelf;
    highpass = weighting.highpass;
    hopFrames = std::max(1, static_cast<int>(std::lround(fs * 0.1)));
    Clear();
}

void LoudnessControl::BlockMeter::Clear() {
    for (auto& s : shelfState) {
        s.fill(0.0);
    }
    for (auto& s : highpassState) {
        s.fill(0.0);
    }
    hopCount = 0;
    hopSum = 0.0;
    rawHopSum = 0.0;
    hopPowers.fill(0.0);
    rawHopPowers.fill(0.0);
    hopsSeen = 0;
    hopPos = 0;
}

double LoudnessControl::BlockMeter::Weigh(double x, int channel) {
    const auto c = static_cast<std::size_t>(channel & 1);
    const double shelved =
        Step(shelf.b0, shelf.b1, shelf.b2, shelf.a1, shelf.a2, shelfState[c], x / kFullScale);
    return Step(highpass.b0, highpass.b1, highpass.b2, highpass.a1, highpass.a2, highpassState[c],
                shelved);
}

bool LoudnessControl::BlockMeter::EndFrame(double squares, double rawSquares, double& block,
                                           double& rawBlock) {
    hopSum += squares;
    rawHopSum += rawSquares;
    if (++hopCount < hopFrames) {
        return false;
    }
    hopPowers[static_cast<std::size_t>(hopPos)] = hopSum / hopFrames;
    rawHopPowers[static_cast<std::size_t>(hopPos)] = rawHopSum / hopFrames;
    hopPos = (hopPos + 1) & 3;
    hopCount = 0;
    hopSum = 0.0;
    rawHopSum = 0.0;
    if (hopsSeen < 4 && ++hopsSeen < 4) {
        return false; // the first 400 ms block is not complete yet
    }
    block = 0.25 * (hopPowers[0] + hopPowers[1] + hopPowers[2] + hopPowers[3]);
    rawBlock = 0.25 * (rawHopPowers[0] + rawHopPowers[1] + rawHopPowers[2] + rawHopPowers[3]);
    return true;
}

LoudnessControl::LoudnessControl() {
    Configure(44100.0f, 44100.0f, -16.0f);
}

void LoudnessControl::Configure(float gainRate, float outputRate, float targetLufs) {
    target = targetLufs;
    if (gainRate != inputMeter.rate || outputRate != outputMeter.rate) {
        inputMeter.Design(gainRate);
        outputMeter.Design(outputRate);
        Reset();
    }
}

void LoudnessControl::Reset() {
    inputMeter.Clear();
    outputMeter.Clear();
    inputSquares = 0.0;
    inputPower = 0.0;
    inputRawPower = 0.0;
    inputRawSquares = 0.0;
    offsetDb = 0.0;
    outputRawPower = 0.0;
    outputBlocks = 0;
    correctionDb = 0.0f;
    blocksCounted = 0;
    quietBlocks = 0;
    gainDb = 0.0f;
    gain = 1.0f;
}

void LoudnessControl::MeasureInput(float value, int channel) {
    const double y = inputMeter.Weigh(value, channel);
    const double x = static_cast<double>(value) / kFullScale;
    if ((channel & 1) == 0) {
        inputSquares = y * y;
        inputRawSquares = x * x;
        return;
    }
    double block = 0.0;
    double rawBlock = 0.0;
    if (inputMeter.EndFrame(inputSquares + y * y, inputRawSquares + x * x, block, rawBlock)) {
        UpdateGain(block, rawBlock);
    }
}

void LoudnessControl::MeasureInputBlock(const float* values, int count, int firstChannel) {
    int i = 0;
    if ((firstChannel & 1) == 1 && count > 0) {
        MeasureInput(values[0], 1);
        i = 1;
    }
    BlockMeter& m = inputMeter;
    // Whole frames: the two channels' filters are independent chains, run side by side.
    for (; i + 1 < count; i += 2) {
        const double left = static_cast<double>(values[i]) / kFullScale;
        const double right = static_cast<double>(values[i + 1]) / kFullScale;
        const double shelvedLeft =
            Step(m.shelf.b0, m.shelf.b1, m.shelf.b2, m.shelf.a1, m.shelf.a2, m.shelfState[0], left);
        const double shelvedRight = Step(m.shelf.b0, m.shelf.b1, m.shelf.b2, m.shelf.a1, m.shelf.a2,
                                         m.shelfState[1], right);
        const double weightedLeft = Step(m.highpass.b0, m.highpass.b1, m.highpass.b2, m.highpass.a1,
                                         m.highpass.a2, m.highpassState[0], shelvedLeft);
        const double weightedRight =
            Step(m.highpass.b0, m.highpass.b1, m.highpass.b2, m.highpass.a1, m.highpass.a2,
                 m.highpassState[1], shelvedRight);
        double block = 0.0;
        double rawBlock = 0.0;
        if (m.EndFrame(weightedLeft * weightedLeft + weightedRight * weightedRight,
                       left * left + right * right, block, rawBlock)) {
            UpdateGain(block, rawBlock);
        }
    }
    if (i < count) {
        MeasureInput(values[i], 0);
    }
}

void LoudnessControl::MeasureOutput(float left, float right) {
    // Unweighted: what the stages after the gain change is broadband, so the mean square
    // tells it as well as the weighted one, for a fraction of the cost per frame.
    const double l = static_cast<double>(left) / kFullScale;
    const double r = static_cast<double>(right) / kFullScale;
    const double squares = l * l + r * r;
    double block = 0.0;
    double rawBlock = 0.0;
    if (!outputMeter.EndFrame(squares, squares, block, rawBlock) ||
        Lufs(block) < kAbsoluteGateLufs) {
        return;
    }
    // Pauses are told by the target, which the output is brought to: a gate relative to the
    // output's own mean would lock out every block after a loud start.
    if (Lufs(block) < static_cast<double>(target) + kRelativeGateLu) {
        return;
    }
    if (inputRawPower <= 0.0) {
        return;
    }
    // How much louder the output is than the programme at the gain times the gain: what the
    // stages after the gain add (or take away). An estimate, not an integral, so that a long
    // loud passage while the gain is still on its way down winds nothing up.
    ++outputBlocks;
    const double share = std::max(1.0 / outputBlocks, 1.0 / kRunningBlocks);
    const double unityGain = block / (static_cast<double>(gain) * static_cast<double>(gain));
    outputRawPower += share * (unityGain - outputRawPower);
    offsetDb = 10.0 * std::log10(outputRawPower / inputRawPower);
    correctionDb =
        static_cast<float>(std::clamp(-offsetDb, -kCorrectionRangeDb, kCorrectionRangeDb));
}

void LoudnessControl::UpdateGain(double block, double rawBlock) {
    const double blockLufs = Lufs(block);
    if (blockLufs < kAbsoluteGateLufs) {
        return;
    }
    if (inputPower > 0.0 && blockLufs < Lufs(inputPower) + kRelativeGateLu) {
        // A programme that turned much quieter for good (a quiet voice after loud music)
        // counts again after a while, and so moves the running loudness down at its pace;
        // what lies far below it (a pause, the noise floor) never does.
        const bool nearby = blockLufs >= Lufs(inputPower) + kTakeOverGateLu;
        quietBlocks = nearby ? quietBlocks + 1 : 0;
        if (quietBlocks < kTakeOverBlocks) {
            return;
        }
    } else {
        quietBlocks = 0;
    }
    // A plain mean over the first blocks, then an exponential one of about kRunningBlocks.
    ++blocksCounted;
    const double share = std::max(1.0 / blocksCounted, 1.0 / kRunningBlocks);
    inputPower = inputPower > 0.0 ? inputPower + share * (block - inputPower) : block;
    inputRawPower =
        inputRawPower > 0.0 ? inputRawPower + share * (rawBlock - inputRawPower) : rawBlock;
    const double wanted =
        std::clamp(target - Lufs(inputPower) + correctionDb, kLowestGainDb, kHighestGainDb);
    // Down fast, up slowly: a programme that starts quietly must not be met at full drive
    // when it turns loud.
    const bool acquiring = blocksCounted < kAcquisitionBlocks;
    const double down = acquiring ? kAcquisitionStepDb : kMaxStepDb;
    const double up = acquiring ? kAcquisitionRiseDb : kMaxRiseDb;
    gainDb = static_cast<float>(gainDb + std::clamp(wanted - gainDb, -down, up));
    gain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

} // namespace quorvane
