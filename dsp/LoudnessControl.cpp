#include "dsp/LoudnessControl.h"

#include "dsp/KWeighting.h"
#include "dsp/VectorOps.h"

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
constexpr double kOvershootLu = 6.0; // a block further above the target brings the gain down fast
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
    return EndHop(block, rawBlock);
}

bool LoudnessControl::BlockMeter::EndHop(double& block, double& rawBlock) {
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
    // The frames that arrived before the new target are judged by the old one.
    MeasurePendingOutput();
    target = targetLufs;
    if (gainRate != inputMeter.rate || outputRate != outputMeter.rate) {
        inputMeter.Design(gainRate);
        outputMeter.Design(outputRate);
        Reset();
    }
}

void LoudnessControl::Reset() {
    pendingFrames = 0;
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
    MeasurePendingOutput();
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
    MeasurePendingOutput();
    int i = 0;
    if ((firstChannel & 1) == 1 && count > 0) {
        MeasureInput(values[0], 1);
        i = 1;
    }
    BlockMeter& m = inputMeter;
    // Whole frames: the two channels' filters are independent chains, run side by side in
    // the two lanes (each lane sees the very operations of Weigh), their state and the hop's
    // sums kept in registers between the rare ends of a hop.
    using namespace simd;
    const Double2 shelfB0 = BroadcastDouble(m.shelf.b0);
    const Double2 shelfB1 = BroadcastDouble(m.shelf.b1);
    const Double2 shelfB2 = BroadcastDouble(m.shelf.b2);
    const Double2 shelfA1 = BroadcastDouble(m.shelf.a1);
    const Double2 shelfA2 = BroadcastDouble(m.shelf.a2);
    const Double2 highpassB0 = BroadcastDouble(m.highpass.b0);
    const Double2 highpassB1 = BroadcastDouble(m.highpass.b1);
    const Double2 highpassB2 = BroadcastDouble(m.highpass.b2);
    const Double2 highpassA1 = BroadcastDouble(m.highpass.a1);
    const Double2 highpassA2 = BroadcastDouble(m.highpass.a2);
    Double2 shelf0 = MakeDouble2(m.shelfState[0][0], m.shelfState[1][0]);
    Double2 shelf1 = MakeDouble2(m.shelfState[0][1], m.shelfState[1][1]);
    Double2 highpass0 = MakeDouble2(m.highpassState[0][0], m.highpassState[1][0]);
    Double2 highpass1 = MakeDouble2(m.highpassState[0][1], m.highpassState[1][1]);
    const auto storeState = [&] {
        StoreLow(&m.shelfState[0][0], shelf0);
        StoreHigh(&m.shelfState[1][0], shelf0);
        StoreLow(&m.shelfState[0][1], shelf1);
        StoreHigh(&m.shelfState[1][1], shelf1);
        StoreLow(&m.highpassState[0][0], highpass0);
        StoreHigh(&m.highpassState[1][0], highpass0);
        StoreLow(&m.highpassState[0][1], highpass1);
        StoreHigh(&m.highpassState[1][1], highpass1);
    };
    double hopSum = m.hopSum;
    double rawHopSum = m.rawHopSum;
    int hopCount = m.hopCount;
    for (; i + 1 < count; i += 2) {
        const double left = static_cast<double>(values[i]) / kFullScale;
        const double right = static_cast<double>(values[i + 1]) / kFullScale;
        const Double2 x = MakeDouble2(left, right);
        const Double2 shelved = Add(Mul(shelfB0, x), shelf0);
        shelf0 = Add(Sub(Mul(shelfB1, x), Mul(shelfA1, shelved)), shelf1);
        shelf1 = Sub(Mul(shelfB2, x), Mul(shelfA2, shelved));
        const Double2 weighted = Add(Mul(highpassB0, shelved), highpass0);
        highpass0 = Add(Sub(Mul(highpassB1, shelved), Mul(highpassA1, weighted)), highpass1);
        highpass1 = Sub(Mul(highpassB2, shelved), Mul(highpassA2, weighted));
        alignas(16) double squares[2];
        const Double2 weightedSquares = Mul(weighted, weighted);
        StoreLow(&squares[0], weightedSquares);
        StoreHigh(&squares[1], weightedSquares);
        hopSum += squares[0] + squares[1];
        rawHopSum += left * left + right * right;
        if (++hopCount < m.hopFrames) {
            continue;
        }
        m.hopSum = hopSum;
        m.rawHopSum = rawHopSum;
        double block = 0.0;
        double rawBlock = 0.0;
        if (m.EndHop(block, rawBlock)) {
            UpdateGain(block, rawBlock);
        }
        hopSum = 0.0;
        rawHopSum = 0.0;
        hopCount = 0;
    }
    storeState();
    m.hopSum = hopSum;
    m.rawHopSum = rawHopSum;
    m.hopCount = hopCount;
    if (i < count) {
        MeasureInput(values[i], 0);
    }
}

void LoudnessControl::MeasurePendingOutput() {
    // Unweighted: what the stages after the gain change is broadband, so the mean square
    // tells it as well as the weighted one, for a fraction of the cost per frame.
    BlockMeter& m = outputMeter;
    double hopSum = m.hopSum;
    int hopCount = m.hopCount;
    for (int i = 0; i < pendingFrames; ++i) {
        const double l =
            static_cast<double>(pendingOutput[static_cast<std::size_t>(2 * i)]) / kFullScale;
        const double r =
            static_cast<double>(pendingOutput[static_cast<std::size_t>(2 * i + 1)]) / kFullScale;
        hopSum += l * l + r * r;
        if (++hopCount < m.hopFrames) {
            continue;
        }
        m.hopSum = hopSum;
        m.rawHopSum = hopSum;
        double block = 0.0;
        double rawBlock = 0.0;
        if (m.EndHop(block, rawBlock)) {
            MeasureOutputBlock(block);
        }
        hopSum = 0.0;
        hopCount = 0;
    }
    m.hopSum = hopSum;
    m.rawHopSum = hopSum;
    m.hopCount = hopCount;
    pendingFrames = 0;
}

void LoudnessControl::MeasureOutputBlock(double block) {
    if (Lufs(block) < kAbsoluteGateLufs) {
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
    double down = acquiring ? kAcquisitionStepDb : kMaxStepDb;
    // A passage far louder than the running loudness (a crescendo after a quiet opening)
    // would sit far above the target while the gain falls at its settled pace, and the
    // integrated loudness is an energy mean that such a passage rules: the gain falls fast
    // as long as the passage lies more than kOvershootLu above the target.
    const double overshootGain = target + kOvershootLu - blockLufs + correctionDb;
    if (wanted < gainDb && gainDb > overshootGain) {
        down =
            std::max(down, std::min(kAcquisitionStepDb, gainDb - std::max(overshootGain, wanted)));
    }
    const double up = acquiring ? kAcquisitionRiseDb : kMaxRiseDb;
    gainDb = static_cast<float>(gainDb + std::clamp(wanted - gainDb, -down, up));
    gain = static_cast<float>(std::pow(10.0, gainDb / 20.0));
}

} // namespace quorvane
