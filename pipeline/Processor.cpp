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
    // The objects in their creation order.
    imageProcessors[0] = std::make_unique<StereoImageProcessor>();
    imageProcessors[1] = std::make_unique<StereoImageProcessor>();
    multibandObjects[0] = std::make_unique<MultibandDynamics>(11, 3);
    multibandObjects[1] = std::make_unique<MultibandDynamics>(11, 11);
    multibandObjects[2] = std::make_unique<MultibandDynamics>(11, 11);
    singlebandState = std::make_unique<LimiterDelayBlock>();
    channelDelayBlock = std::make_unique<ChannelDelayBlock>();
    multibandObjects[3] = std::make_unique<MultibandDynamics>(10, 8);
    for (std::size_t i = 0; i < 4; ++i) {
        bandPassFilters[i] = std::make_unique<FftBandPassFilter>();
    }
    emphasisFilters[0] = std::make_unique<EmphasisFilter>(true);
    emphasisFilters[1] = std::make_unique<EmphasisFilter>(false);
    for (std::size_t i = 4; i < 25; ++i) {
        bandPassFilters[i] = std::make_unique<FftBandPassFilter>();
        if (i == 8) {
            bandPassFilters[i]->SetFftSize(13);
        }
    }
    delayLines[0] = std::make_unique<DelayLine>();
    bandPassFilters[25] = std::make_unique<FftBandPassFilter>();
    bandPassFilters[26] = std::make_unique<FftBandPassFilter>();
    delayLines[1] = std::make_unique<DelayLine>();
    for (std::size_t i = 27; i < 32; ++i) {
        bandPassFilters[i] = std::make_unique<FftBandPassFilter>();
    }
    constexpr int kClipperSizes[22] = {10, 10, 8,  8,  10, 10, 11, 11, 11, 11, 8,
                                       8,  11, 11, 11, 11, 8,  8,  12, 12, 12, 12};
    for (std::size_t i = 0; i < 22; ++i) {
        spectralClippers[i] = std::make_unique<SpectralClipper>(kClipperSizes[i]);
    }
    spectralRestorers[0] = std::make_unique<SpectralRestorer>(8);
    spectralRestorers[1] = std::make_unique<SpectralRestorer>(8);
    spectralClippers[22] = std::make_unique<SpectralClipper>(11);
    spectralClippers[23] = std::make_unique<SpectralClipper>(11);
    for (std::size_t i = 0; i < 4; ++i) {
        lookaheadLimiters[i] = std::make_unique<LookaheadLimiter>();
    }
    bandPassFilters[32] = std::make_unique<FftBandPassFilter>();
    calibrationFilter = std::make_unique<CalibrationFilter>();
    bandPassFilters[33] = std::make_unique<FftBandPassFilter>();
    xlPreProcessor = std::make_unique<TwoBandLookaheadLimiter>();
    lookaheadLimiters[4] = std::make_unique<LookaheadLimiter>();
    lookaheadLimiters[5] = std::make_unique<LookaheadLimiter>();
    multibandObjects[4] = std::make_unique<MultibandDynamics>(7, 3);
    multibandObjects[5] = std::make_unique<MultibandDynamics>(8, 11);
    levelGuard = std::make_unique<LookaheadLimiter>();
    multiplexBandLimiter = std::make_unique<FftBandPassFilter>();
    rdsEncoder = std::make_unique<RdsEncoder>();

    imageProcessor = imageProcessors[0].get();
    imageProcessor2 = imageProcessors[1].get();
    reverbReference = spectralRestorers[0].get();
    reverbRestorer = spectralRestorers[1].get();
    preCompressor = multibandObjects[0].get();
    multibandCompressor = multibandObjects[1].get();
    stereoBoost = multibandObjects[2].get();
    noiseGate = multibandObjects[3].get();
    monitorPreCompressor = multibandObjects[4].get();
    monitorMultiband = multibandObjects[5].get();
    outputFilter = bandPassFilters[0].get();
    preLowpass = bandPassFilters[1].get();
    decimationFilter = bandPassFilters[4].get();
    interpolationFilter = bandPassFilters[5].get();
    blockEmphasis = emphasisFilters[0].get();
    deEmphasis = emphasisFilters[1].get();
    preLimiter = lookaheadLimiters[4].get();
    peakRemover = lookaheadLimiters[5].get();
    hardLimitUpsampler = bandPassFilters[2].get();
    reBandLimiter = bandPassFilters[3].get();
    soundcardUpsampler = bandPassFilters[6].get();
    overdriveUpsampler = bandPassFilters[7].get();
    rdsLowpass = bandPassFilters[32].get();
    hardLimitClipPair = {spectralClippers[22].get(), spectralClippers[23].get()};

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
    t.hardLimiter1 = lookaheadLimiters[0].get();
    t.hardLimiter2 = lookaheadLimiters[1].get();
    t.hardLimiter3 = lookaheadLimiters[2].get();
    t.overdriveLimiter = lookaheadLimiters[3].get();

    // The level stages' roles: band-pass filters and clipper pairs by creation number.
    const auto filter = [this](int number) { return bandPassFilters[number - 1].get(); };
    const auto pair = [this](int number) {
        return ClipperPair{spectralClippers[number - 1].get(), spectralClippers[number].get()};
    };
    bassProtection = std::make_unique<BassProtection>();
    BassProtection& bass = *bassProtection;
    bass.bassSplit = filter(22);
    bass.bassSplit2 = filter(23);
    bass.deepBassSplit = filter(24);
    bass.deepBassSmooth = filter(25);
    bass.dbpSplit = filter(26);
    bass.dbpSmooth = filter(27);
    bass.bassClipPair = pair(19);
    bass.bassClipPair2 = pair(21);
    bass.deepBassDelay = delayLines[0].get();
    bass.dbpDelay = delayLines[1].get();
    truePeakLimiter = std::make_unique<TruePeakLimiter>();
    loudnessControl = std::make_unique<LoudnessControl>();
    finalLimiter = std::make_unique<FinalLimiter>();
    FinalLimiter& limiter = *finalLimiter;
    limiter.lowSplit = filter(28);
    limiter.lowSmooth = filter(29);
    limiter.midSplit = filter(30);
    limiter.midSmooth = filter(31);
    limiter.highSmooth = filter(32);
    limiter.clipPair1 = pair(13);
    limiter.clipPair2 = pair(15);
    limiter.clipPair3 = pair(17);
    extraLoudnessClipper = std::make_unique<ExtraLoudnessClipper>();
    ExtraLoudnessClipper& xl = *extraLoudnessClipper;
    xl.lowSplit = filter(10);
    xl.topSplit = filter(11);
    xl.lowClip = filter(12);
    xl.bassA = filter(13);
    xl.bassB = filter(14);
    xl.bassC = filter(15);
    xl.bassD = filter(16);
    xl.highSplit = filter(17);
    xl.midSplit = filter(18);
    xl.highSmooth = filter(19);
    xl.highSmooth2 = filter(20);
    xl.topLowpass = filter(21);
    xl.clipPairs = {pair(1), pair(5), pair(7), pair(9), pair(11)};
    xl.preProcessor = xlPreProcessor.get();
    limiter.ShareAnalyses();
    xl.ShareAnalyses();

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
    // span (the stage switches, the history rings) is read once. The block completes at most
    // on the last value.
    float* const inputs = inputHistory.data();
    float* const limiterInputs = limiterHistory.data();
    const bool keepLimiterInput = switches.finalLimiterStage;
    const bool finish = truePeakStage || loudnessStage;
    const int length = latency;
    int history = historyIndex;
    const int first = blockPos;
    for (int k = 0; k < count; ++k) {
        const float raw = values[k];
        const float alignedInput = inputs[history];
        inputPeak[channel] = std::max(inputPeak[channel], std::fabs(alignedInput));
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
            FinishOutput(value);
        }
        if (outputStartCountdown >= 0) {
            --outputStartCountdown;
        }
        if (++history >= length) {
            history = 0;
        }
        channel ^= 1;
        values[k] = value;
    }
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
