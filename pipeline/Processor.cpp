#include "pipeline/Processor.h"

#include "pipeline/SettingsBridge.h"
#include "pipeline/StageLoops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane {
namespace {

// values[i] = limiter.process(values[i] * inGain, channel of i) * outGain for count values
// whose channels alternate from firstChannel on: the whole pairs in one run of the limiter,
// with the same arithmetic in the same order per value.
void LimitRun(LookaheadLimiter& limiter, float* values, int count, int firstChannel, float inGain,
              float outGain) {
    int i = 0;
    if ((firstChannel & 1) == 1 && count > 0) {
        values[0] = limiter.process(values[0] * inGain, 1) * outGain;
        i = 1;
    }
    float* pairs = values + i;
    const int paired = (count - i) / 2 * 2;
    for (int k = 0; k < paired; ++k) {
        pairs[k] *= inGain;
    }
    limiter.processPairs(pairs, paired / 2);
    for (int k = 0; k < paired; ++k) {
        pairs[k] *= outGain;
    }
    i += paired;
    if (i < count) {
        values[i] = limiter.process(values[i] * inGain, 0) * outGain;
    }
}

} // namespace

Processor::Processor() {
    for (auto role : {ImageRole::image, ImageRole::imageAfterBoost}) {
        imageProcessors.Slot(role) = std::make_unique<StereoImageProcessor>();
    }
    for (const RoleRow<DynamicsRole>& row : kDynamicsRoles) {
        multibandObjects.Slot(row.role) =
            std::make_unique<MultibandDynamics>(row.log2Size, row.layout);
    }
    singlebandState = std::make_unique<LimiterDelayBlock>();
    channelDelayBlock = std::make_unique<ChannelDelayBlock>();
    for (std::size_t i = 0; i < kRoleCount<FilterRole>; ++i) {
        bandPassFilters.Slot(static_cast<FilterRole>(i)) = std::make_unique<FftBandPassFilter>();
    }
    emphasisFilters.Slot(EmphasisRole::blockEmphasis) = std::make_unique<EmphasisFilter>(true);
    emphasisFilters.Slot(EmphasisRole::deEmphasis) = std::make_unique<EmphasisFilter>(false);
    for (auto role : {DelayRole::deepBass, DelayRole::deepBassProtection}) {
        delayLines.Slot(role) = std::make_unique<DelayLine>();
    }
    for (const RoleRow<ClipPairRole>& row : kClipPairRoles) {
        const std::size_t first = 2 * static_cast<std::size_t>(row.role);
        spectralClippers[first] = std::make_unique<SpectralClipper>(row.log2Size);
        spectralClippers[first + 1] = std::make_unique<SpectralClipper>(row.log2Size);
    }
    for (const RoleRow<RestorerRole>& row : kRestorerRoles) {
        spectralRestorers.Slot(row.role) = std::make_unique<SpectralRestorer>(row.log2Size);
    }
    for (std::size_t i = 0; i < kRoleCount<LimiterRole>; ++i) {
        lookaheadLimiters.Slot(static_cast<LimiterRole>(i)) = std::make_unique<LookaheadLimiter>();
    }
    calibrationFilter = std::make_unique<CalibrationFilter>();
    xlPreProcessor = std::make_unique<TwoBandLookaheadLimiter>();
    levelGuard = std::make_unique<LookaheadLimiter>();
    multiplexBandLimiter = std::make_unique<FftBandPassFilter>();
    rdsEncoder = std::make_unique<RdsEncoder>();

    imageProcessor = imageProcessors[ImageRole::image];
    imageProcessor2 = imageProcessors[ImageRole::imageAfterBoost];
    reverbReference = spectralRestorers[RestorerRole::reverbReference];
    reverbRestorer = spectralRestorers[RestorerRole::reverbRestorer];
    preCompressor = multibandObjects[DynamicsRole::preCompressor];
    multibandCompressor = multibandObjects[DynamicsRole::multibandCompressor];
    stereoBoost = multibandObjects[DynamicsRole::stereoBoost];
    noiseGate = multibandObjects[DynamicsRole::noiseGate];
    monitorPreCompressor = multibandObjects[DynamicsRole::monitorPreCompressor];
    monitorMultiband = multibandObjects[DynamicsRole::monitorMultiband];
    const auto filter = [this](FilterRole role) { return bandPassFilters[role]; };
    outputFilter = filter(FilterRole::outputFilter);
    preLowpass = filter(FilterRole::preLowpass);
    decimationFilter = filter(FilterRole::decimation);
    interpolationFilter = filter(FilterRole::interpolation);
    blockEmphasis = emphasisFilters[EmphasisRole::blockEmphasis];
    deEmphasis = emphasisFilters[EmphasisRole::deEmphasis];
    preLimiter = lookaheadLimiters[LimiterRole::preLimiter];
    peakRemover = lookaheadLimiters[LimiterRole::peakRemover];
    hardLimitUpsampler = filter(FilterRole::hardLimitUpsampler);
    reBandLimiter = filter(FilterRole::reBandLimiter);
    soundcardUpsampler = filter(FilterRole::soundcardUpsampler);
    overdriveUpsampler = filter(FilterRole::overdriveUpsampler);
    rdsLowpass = filter(FilterRole::rdsLowpass);
    hardLimitClipPair = ClipPair(ClipPairRole::hardLimit);

    transmitter.rds = rdsEncoder.get();
    TransmitterObjects& t = transmitter.objects;
    t.deEmphasis = deEmphasis;
    t.calibration = calibrationFilter.get();
    t.hardLimitUpsampler = hardLimitUpsampler;
    t.reBandLimiter = reBandLimiter;
    t.soundcardUpsampler = soundcardUpsampler;
    t.overdriveUpsampler = overdriveUpsampler;
    t.rdsLowpass = rdsLowpass;
    t.bandLimiter = multiplexBandLimiter.get();
    t.hardLimitClipPair[0] = hardLimitClipPair.first;
    t.hardLimitClipPair[1] = hardLimitClipPair.second;
    t.hardLimiter1 = lookaheadLimiters[LimiterRole::hardLimiter1];
    t.hardLimiter2 = lookaheadLimiters[LimiterRole::hardLimiter2];
    t.hardLimiter3 = lookaheadLimiters[LimiterRole::hardLimiter3];
    t.overdriveLimiter = lookaheadLimiters[LimiterRole::overdriveLimiter];

    bassProtection = std::make_unique<BassProtection>();
    BassProtection& bass = *bassProtection;
    bass.bassSplit = filter(FilterRole::bassSplit);
    bass.bassSplit2 = filter(FilterRole::bassSplit2);
    bass.deepBassSplit = filter(FilterRole::deepBassSplit);
    bass.deepBassSmooth = filter(FilterRole::deepBassSmooth);
    bass.dbpSplit = filter(FilterRole::deepBassProtectionSplit);
    bass.dbpSmooth = filter(FilterRole::deepBassProtectionSmooth);
    bass.bassClipPair = ClipPair(ClipPairRole::bass);
    bass.bassClipPair2 = ClipPair(ClipPairRole::bass2);
    bass.deepBassDelay = delayLines[DelayRole::deepBass];
    bass.dbpDelay = delayLines[DelayRole::deepBassProtection];
    truePeakLimiter = std::make_unique<TruePeakLimiter>();
    loudnessControl = std::make_unique<LoudnessControl>();
    finalLimiter = std::make_unique<FinalLimiter>();
    FinalLimiter& limiter = *finalLimiter;
    limiter.lowSplit = filter(FilterRole::limiterLowSplit);
    limiter.lowSmooth = filter(FilterRole::limiterLowSmooth);
    limiter.midSplit = filter(FilterRole::limiterMidSplit);
    limiter.midSmooth = filter(FilterRole::limiterMidSmooth);
    limiter.highSmooth = filter(FilterRole::limiterHighSmooth);
    limiter.clipPair1 = ClipPair(ClipPairRole::finalLimiter1);
    limiter.clipPair2 = ClipPair(ClipPairRole::finalLimiter2);
    limiter.clipPair3 = ClipPair(ClipPairRole::finalLimiter3);
    extraLoudnessClipper = std::make_unique<ExtraLoudnessClipper>();
    ExtraLoudnessClipper& extra = *extraLoudnessClipper;
    extra.topSplit = filter(FilterRole::extraTopSplit);
    extra.bassA = filter(FilterRole::extraBassA);
    extra.bassB = filter(FilterRole::extraBassB);
    extra.bassC = filter(FilterRole::extraBassC);
    extra.bassD = filter(FilterRole::extraBassD);
    extra.highSmooth = filter(FilterRole::extraHighSmooth);
    extra.highSmooth2 = filter(FilterRole::extraHighSmooth2);
    extra.topLowpass = filter(FilterRole::extraTopLowpass);
    extra.clipPairs = {
        ClipPair(ClipPairRole::extraLoudness1), ClipPair(ClipPairRole::extraLoudness2),
        ClipPair(ClipPairRole::extraLoudness3), ClipPair(ClipPairRole::extraLoudness4),
        ClipPair(ClipPairRole::extraLoudness5)};
    extra.preProcessor = xlPreProcessor.get();
    limiter.ShareAnalyses();
    extra.ShareAnalyses();

    inputHistory.assign(2, 0.0f);
    limiterHistory.assign(2, 0.0f);
    channelDelayRing.assign(kChannelDelayRing, 0.0f);
    preCompressorDelayRing.assign(kCompensationRing, 0.0f);

    // The built-in settings are in force from the start exactly as a file holding every default
    // would leave them: some parameters (the noise gate's band thresholds) are derived from the
    // record rather than kept as object defaults.
    ApplySettings(SettingsRecord{}, *this);
}

Processor::~Processor() = default;

void Processor::ProcessSample(float& value, float sampleRate, bool refresh) {
    refreshesInRow = 0;
    if (refresh || settingsChanged) {
        RunRefreshPath(sampleRate);
    }
    ProcessValue(value, sampleRate);
}

void Processor::ProcessSampleRefreshed(float& value, float sampleRate) {
    // Switches are derived on left values only, so a left and a right refresh must both have
    // run before the configuration is known to be settled.
    if (refreshesInRow < 2 || settingsChanged || sampleRate != refreshedRate) {
        RunRefreshPath(sampleRate);
        refreshesInRow = sampleRate == refreshedRate ? refreshesInRow + 1 : 1;
        refreshedRate = sampleRate;
    } else {
        transmitter.SyncPilotOscillator();
    }
    ProcessValue(value, sampleRate);
}

void Processor::ProcessRun(float* values, int count, float sampleRate, bool refreshFirst) {
    if (count <= 0) {
        return;
    }
    refreshesInRow = 0;
    if (refreshFirst || settingsChanged) {
        RunRefreshPath(sampleRate);
    }
    int i = 0;
    while (i < count) {
        // Only the settings' owner raises settingsChanged, between calls; a refresh clears it.
        if (rates.decimation > 1 || !levelBlockReady) {
            ProcessValue(values[i], sampleRate);
            ++i;
            continue;
        }
        const int span = std::min(count - i, kBlockValues - blockPos);
        ProcessBlockSpan(values + i, span, sampleRate);
        i += span;
    }
}

void Processor::ProcessBlockSpan(float* values, int count, float sampleRate) {
    // ProcessValue's steps in its order, value by value; only what stays the same over the
    // span (the stage switches, the history rings) is read once, and the input meters and
    // the channel stay in locals (neither the block nor the frame stages read them).
    // The block completes at most on the last value.
    float* const inputs = inputHistory.data();
    float* const limiterInputs = limiterHistory.data();
    const bool keepLimiterInput = switches.finalLimiterStage;
    const bool finish = truePeakStage || loudnessStage;
    const int length = latency;
    int history = historyIndex;
    const int first = blockPos;
    int c = channel;
    float peaks[2] = {inputPeak[0], inputPeak[1]};
    for (int k = 0; k < count; ++k) {
        const float raw = values[k];
        const float alignedInput = inputs[history];
        peaks[c] = std::max(peaks[c], std::fabs(alignedInput));
        const int position = first + k;
        blockIn[position] = raw;
        float value = levelOut[position];
        if (keepLimiterInput) {
            limiterInputs[history] = levelScaled[position];
        }
        if (position + 1 == kBlockValues) {
            blockPos = 0;
            ProcessBlock();
            levelBlockReady = batchLevelStages;
            if (levelBlockReady) {
                std::memcpy(levelOut, blockOut, sizeof levelOut);
                RunLevelStages(levelOut, levelScaled, kBlockValues, 0);
            }
        }
        inputs[history] = raw;
        value = transmitter.processSample(value, history, sampleRate, alignedInput);
        if (finish) {
            if (c == 0) {
                truePeakHeld[0] = value;
                value = truePeakOut[0];
            } else {
                FinishFrame(value);
            }
        }
        if (outputStartCountdown >= 0) {
            --outputStartCountdown;
        }
        if (++history >= length) {
            history = 0;
        }
        c ^= 1;
        values[k] = value;
    }
    channel = c;
    inputPeak[0] = peaks[0];
    inputPeak[1] = peaks[1];
    historyIndex = history;
    if (first + count < kBlockValues) {
        blockPos = first + count;
    }
}

void Processor::ProcessValue(float& value, float sampleRate) {
    const float raw = value;

    // The input that matches the value now leaving the chain.
    const float alignedInput = inputHistory[historyIndex];
    inputPeak[channel] = std::max(inputPeak[channel], std::fabs(alignedInput));

    bool processThisFrame = true;
    if (rates.decimation > 1) {
        decimationFilter->PushSample(value);
        decimationCounter = (decimationCounter - channel + 1) & (rates.decimation - 1);
        processThisFrame = decimationCounter == 0;
    }

    if (processThisFrame) {
        // The block stage adds exactly 64 values of delay: the value read out belongs to the
        // previous block.
        blockIn[blockPos] = value;
        float limiterInput = 0.0f;
        if (levelBlockReady) {
            // The previous block has been through the per-value stages as a whole.
            value = levelOut[blockPos];
            limiterInput = levelScaled[blockPos];
        } else {
            value = blockOut[blockPos];
            RunLevelStages(&value, &limiterInput, 1, channel);
        }
        if (switches.finalLimiterStage) {
            limiterHistory[static_cast<std::size_t>(historyIndex)] = limiterInput;
        }
        if (++blockPos == kBlockValues) {
            blockPos = 0;
            ProcessBlock();
            // The per-value stages take the new block at once, object by object: the same
            // values in the same order as value by value, at a fraction of the cost.
            levelBlockReady = batchLevelStages;
            if (levelBlockReady) {
                std::memcpy(levelOut, blockOut, sizeof levelOut);
                RunLevelStages(levelOut, levelScaled, kBlockValues, 0);
            }
        }
    }

    if (rates.decimation > 1) {
        // Hold the last processed value over the skipped frames; the interpolation filter
        // removes the images that the hold leaves.
        if (decimationCounter == 0) {
            heldOutput[channel] = value;
        } else {
            value = heldOutput[channel];
        }
        interpolationFilter->PushSample(value);
        if (levelGuardStage && guardAtStreamRate) {
            value = levelGuard->process(value * kLevelGuardIn, channel) * kLevelGuardOut;
        }
    }

    inputHistory[historyIndex] = raw;
    // The unprocessed input that goes out instead of the programme must leave as late as
    // the programme would, or the run loop's delay compensation would cut off its start.
    value = transmitter.processSample(value, historyIndex, sampleRate, alignedInput);
    if (truePeakStage || loudnessStage) {
        FinishOutput(value);
    }
    if (outputStartCountdown >= 0) {
        --outputStartCountdown;
    }
    if (++historyIndex >= latency) {
        historyIndex = 0;
    }
    channel ^= 1;
}

void Processor::FinishOutput(float& value) {
    // Frames go through as a whole once their right value is in; both values of a frame
    // leave one frame later, so the channels stay aligned.
    if (channel == 0) {
        truePeakHeld[0] = value;
        value = truePeakOut[0];
        return;
    }
    FinishFrame(value);
}

void Processor::FinishFrame(float& value) {
    float left = truePeakHeld[0];
    float right = value;
    // This frame leaves as the first kept output: what came before it is cut off.
    if (outputStartCountdown ==
        2 * static_cast<std::int64_t>(truePeakLimiter->LatencyFrames()) + 1) {
        truePeakLimiter->ForgetHistory();
    }
    if (truePeakStage) {
        truePeakLimiter->ProcessFrame(left, right);
    }
    if (loudnessStage) {
        loudnessControl->MeasureOutput(left, right);
    }
    value = truePeakOut[1];
    truePeakOut[0] = left;
    truePeakOut[1] = right;
}

void Processor::RunLevelStages(float* values, float* limiterInputs, int count, int firstChannel) {
    const StageSwitches& w = switches;
    if (w.singlebandStage) {
        SinglebandCompressor& compressor = singlebandState->singleband;
        for (int i = 0; i < count; ++i) {
            compressor.Compress(values[i], true);
            values[i] = w.singlebandDifference
                            ? compressor.lastOut - compressor.lastIn * compressor.maximumVolume
                            : compressor.lastOut;
        }
    }
    if (w.preLimiterStage) {
        LimitRun(*preLimiter, values, count, firstChannel, w.preLimiterInGain, w.preLimiterOutGain);
    }
    if (w.bassProtectionStage) {
        bassProtection->ProtectBass(values, count, firstChannel);
    }
    if (w.deepBassProtectionStage) {
        bassProtection->ProtectDeepBass(values, count);
    }
    if (loudnessStage) {
        // The control's gain changes once per 100 ms; it glides over about 20 ms so that no
        // step reaches the limiter.
        LoudnessControl& control = *loudnessControl;
        control.MeasureInputBlock(values, count, firstChannel);
        const float target = control.Gain();
        float g = loudnessGain;
        for (int i = 0; i < count; ++i) {
            g += (target - g) * kLoudnessGlide;
            values[i] *= g;
        }
        loudnessGain = g;
    }
    if (w.finalLimiterStage) {
        finalLimiter->ProcessBlock(values, limiterInputs, count, firstChannel);
    }
    if (w.extraLoudness > 0.0f) {
        extraLoudnessClipper->ProcessBlock(values, count, firstChannel);
    }
    if (levelGuardStage && !guardAtStreamRate) {
        LimitRun(*levelGuard, values, count, firstChannel, kLevelGuardIn, kLevelGuardOut);
    }
    if (w.outputFilterStage) {
        outputFilter->PushSampleSpan(values, count);
    }
}

void Processor::ProcessBlock() {
    const StageSwitches& w = switches;
    const bool fm = fmActive;
    const bool anyBlockStage = w.noiseGateStage || w.imageStage || w.boosterStage ||
                               w.imageStage2 || w.preCompressorStage ||
                               (fm && w.blockEmphasisStage) || w.preLowpassStage ||
                               w.multibandStage;
    // Every running stage hands back its own output block; without one the block must be
    // copied, since blockIn is refilled while this block is read out.
    float* block = blockIn;
    if (!anyBlockStage) {
        std::memcpy(blockCopy, blockIn, sizeof blockCopy);
        block = blockCopy;
    }

    if (w.noiseGateStage) {
        // The gate's object keeps what lies below the thresholds, the part to remove; with
        // the difference pull and the negation the rest is heard (or, with "Difference",
        // the removed part itself, inverted).
        noiseGate->PushChunk(block);
        noiseGate->PullChunk(block, !w.noiseGateDifference);
        for (int j = 0; j < kBlockValues; ++j) {
            block[j] = -block[j];
        }
    }

    // Keep 1e-9 on the signal so that the spectral stages never run into denormals.
    const float preAmpGain = w.preAmpGain;
    for (int j = 0; j < kBlockValues; ++j) {
        block[j] = block[j] * preAmpGain + 1e-9f;
    }

    if (w.imageStage) {
        // Before a second image instance this one only corrects the azimuth: the difference
        // is listened to after the second one.
        imageProcessor->PushChunk(block);
        imageProcessor->PullChunk(block, w.stereoDifference && !w.imageStage2);
    }
    if (w.boosterStage) {
        stereoBoost->PushChunk(block);
        stereoBoost->PullChunkAndDry(block, boostDry, false);
        if (w.reverbProtectionStage) {
            // Where the boost raised a bin above the dry signal (with 1.4 dB of headroom),
            // the restorer takes it back down: reverb tails must not be blown up.
            for (int j = 0; j < kBlockValues; ++j) {
                boostDry[j] *= 1.175f;
            }
            SpectralRestorer& reference = *reverbReference;
            SpectralRestorer& restorer = *reverbRestorer;
            // The restorer reads the reference's spectrum when both complete a block on the
            // same value. Standing at the same place, with a block longer than this one, the
            // reference's whole run can go first: it completes at most that one block.
            if (reference.hopFloats == restorer.hopFloats &&
                reference.BlockFill() == restorer.BlockFill() &&
                reference.hopFloats > kBlockValues) {
                reference.PushSpan(boostDry, kBlockValues);
                restorer.PushPullSpan(block, kBlockValues, false);
            } else {
                for (int j = 0; j < kBlockValues; ++j) {
                    reference.PushSampleGated(boostDry[j], true);
                    restorer.PushSampleGated(block[j], true);
                    restorer.PullSample(block[j], false);
                }
            }
        }
    }
    if (w.imageStage2) {
        imageProcessor2->PushChunk(block);
        imageProcessor2->PullChunk(block, w.stereoDifference);
    }
    if (w.preCompressorStage) {
        preCompressor->PushChunk(block);
        preCompressor->PullChunk(block, w.preCompressorDifference);
        if (w.peakRemovalStage) {
            LimitRun(*peakRemover, block, kBlockValues, 0, peakInGain, peakOutGain);
        }
    } else if (w.preCompressorDelay && preCompressorDelayLength > 0) {
        // The stage is off but its delay is counted in the latency: the programme must be
        // delayed by as much, or the run loop's compensation would cut off its start.
        for (int j = 0; j < kBlockValues; ++j) {
            float& slot = preCompressorDelayRing[static_cast<std::size_t>(preCompressorDelayPos)];
            const float delayed = slot;
            slot = block[j];
            block[j] = delayed;
            if (++preCompressorDelayPos >= preCompressorDelayLength) {
                preCompressorDelayPos = 0;
            }
        }
    }

    if (fm && w.blockEmphasisStage) {
        blockEmphasis->PushChunk(block);
        blockEmphasis->PullChunk(block, false);
    }
    if (w.preLowpassStage) {
        preLowpass->PushChunk(block);
        preLowpass->PullChunk(block, false);
    }
    if (w.multibandStage) {
        multibandCompressor->PushChunk(block);
        multibandCompressor->PullChunk(block, w.multibandDifference);
    }
    if (w.channelDelayStage) {
        for (int j = 0; j < kBlockValues; ++j) {
            block[j] = DelayChannel(block[j]);
        }
    }
    blockOut = block;
}

float Processor::DelayChannel(float value) {
    channelDelayToggle = !channelDelayToggle; // true on left values
    const float seconds = channelDelayBlock->delaySeconds;
    const bool delayed =
        (seconds > 0.0f && channelDelayToggle) || (seconds < 0.0f && !channelDelayToggle);
    if (!delayed) {
        return value;
    }
    // Bounded before the conversion: a delay beyond the ring (or not a number) would not fit
    // an int.
    const float wanted = std::fabs(seconds) * channelDelayBlock->sampleRate;
    constexpr float longest = static_cast<float>(kChannelDelayRing - 1);
    const int frames = wanted >= 0.0f && wanted < longest
                           ? static_cast<int>(wanted)
                           : (wanted >= longest ? kChannelDelayRing - 1 : 0);
    int slot = channelDelayWrite + frames;
    if (slot >= kChannelDelayRing) {
        slot -= kChannelDelayRing;
    }
    channelDelayRing[static_cast<std::size_t>(slot)] = value;
    const float out = channelDelayRing[static_cast<std::size_t>(channelDelayWrite)];
    if (++channelDelayWrite == kChannelDelayRing) {
        channelDelayWrite = 0;
    }
    return out;
}

} // namespace quorvane
