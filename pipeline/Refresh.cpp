// The refresh path: from the settings in force to stage switches, object configuration and
// the latency sum. Each stage's configuration lives in one place below.

#include "pipeline/Processor.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kDecimationThreshold = 63000.0f; // Hz: from here the chain runs at fs / 2
constexpr float kMpxRate = 120000.0f;            // Hz a composite with RDS needs

// Smallest power of two with factor * rate >= target; 1 for rates of 0 or less.
int OversamplingFor(float rate, float target) {
    int factor = 1;
    if (rate > 0.0f) {
        while (static_cast<float>(factor) * rate < target && factor < 64) {
            factor *= 2;
        }
    }
    return factor;
}

// The monitor copies follow their originals' band and limiter parameters.
void CopyBandParameters(const MultibandDynamics& from, MultibandDynamics& to) {
    for (int b = 0; b < MultibandDynamics::kBandSlots; ++b) {
        to.targetLevel[b] = from.targetLevel[b];
        to.upSpeed[b] = from.upSpeed[b];
        to.downSpeed[b] = from.downSpeed[b];
        to.clipRatio[b] = from.clipRatio[b];
        to.equalizerGain[b] = from.equalizerGain[b];
        to.bandFactorA[b] = from.bandFactorA[b];
        to.bandFactorB[b] = from.bandFactorB[b];
        to.maxGain[b] = from.maxGain[b];
    }
    to.aboveTop = from.aboveTop;
    to.sumLimitValue = from.sumLimitValue;
    to.clippingOn = from.clippingOn;
    to.postprocessingOn = from.postprocessingOn;
    to.equalizerOn = from.equalizerOn;
    to.equalizeAfterCompression = from.equalizeAfterCompression;
    to.boostOn = from.boostOn;
    to.boostStrength = from.boostStrength;
    to.boostMaxAmplification = from.boostMaxAmplification;
    to.boostMultiplier = from.boostMultiplier;
    to.boostNeverReduce = from.boostNeverReduce;
}

} // namespace

void Processor::RunRefreshPath(float sampleRate) {
    fmActive = parameters.fmEnabled;
    // The direct output runs only where there is something to deliver to.
    directOutputOn = parameters.directOutputEnabled && transmitter.sink != nullptr;
    const bool qualityOrModeChanged = settingsChanged || parameters.quality != previousQuality ||
                                      static_cast<int>(parameters.lowLatency) != previousLowLatency;
    const bool modeChanged =
        settingsChanged || static_cast<int>(parameters.lowLatency) != previousLowLatency;
    if (channel == 0) {
        switches = DeriveStageSwitches(parameters, {.image = *imageProcessor,
                                                    .outputLowpassHz = outputFilter->upperHz,
                                                    .channelDelay = channelDelayBlock->delaySeconds,
                                                    .fmActive = fmActive,
                                                    .directOutputOn = directOutputOn});
    }
    ConfigureRates(sampleRate);
    ConfigureQualityAndLatencyMode();
    ConfigureLookaheadWindows(sampleRate);
    ConfigureOutputFilterChain();
    ConfigureMultibandInstances();
    ConfigureLevelStages();
    ConfigureStereoImage();
    ConfigureTransmitter(sampleRate, qualityOrModeChanged, modeChanged);

    // The peak remover limits at the pre compressor's summed band targets.
    peakOutGain =
        (preCompressor->targetLevel[1] + preCompressor->targetLevel[2]) * 1.125f / 32768.0f;
    peakInGain = 1.0f / (peakOutGain + 1e-10f);
    preLimiter->returnReduction = parameters.finalLimiterDifference && switches.limiterReduced;
    // The punch changes only with the settings, so its reciprocal is kept here, not per value.
    punchInverse = 1.0f / (parameters.punch + 1e-14f);

    // The ceiling holds the programme that leaves as the main output, as the last of the level
    // stages: it runs with them (the final limiter or the extra loudness). With the
    // transmitter on, that output carries what the transmitter settings ask for instead.
    truePeakStage = !fmActive && levelGuardStage;
    truePeakLimiter->Configure(sampleRate, parameters.truePeakCeilingDb);
    loudnessStage = parameters.loudnessTargetEnabled;
    loudnessControl->Configure(rates.internalRate, sampleRate, parameters.loudnessTarget);
    if (!loudnessStage) {
        loudnessControl->Reset();
        loudnessGain = 1.0f;
    }

    const int newLatency = ComputeLatency();
    if (newLatency != previousLatency || settingsChanged) {
        // The histories must span the whole chain so that meters see the matching input.
        inputHistory.assign(static_cast<std::size_t>(newLatency) + 2, 0.0f);
        limiterHistory.assign(static_cast<std::size_t>(newLatency) + 2, 0.0f);
        historyIndex = 0;
        previousLatency = newLatency;
    }
    latency = newLatency;
    settingsChanged = false;
    MarkSwitchedOffStages();
}

void Processor::ConfigureRates(float fs) {
    RateFactors& r = rates;
    const bool fm = fmActive;
    r.decimation = 1;
    r.internalRate = fs;
    if (fs >= kDecimationThreshold) {
        r.decimation = 2;
        r.internalRate = fs / 2.0f;
        if (fs / 2.0f >= kDecimationThreshold) {
            r.decimation = 4;
            r.internalRate = fs / 4.0f;
        }
    }
    // The direct output oversamples the composite so that pilot, stereo carrier and RDS fit.
    const bool direct = fm && directOutputOn;
    r.outputOversampling = direct && fs > 0.0f ? OversamplingFor(fs, kMpxRate) : 1;
    r.mpxSampleRate = direct ? static_cast<float>(r.outputOversampling) * fs : fs;
    r.hardLimitOversampling = 1;
    if (fm && switches.mpxOversampling && fs > 0.0f && fs < kMpxRate) {
        r.hardLimitOversampling = OversamplingFor(fs, kMpxRate);
    }
    r.hardLimitLog2 = 0;
    while ((1 << r.hardLimitLog2) < r.hardLimitOversampling) {
        ++r.hardLimitLog2;
    }
    r.overdriveOversampling = switches.mpxOversampling ? (parameters.quality == 0 ? 8 : 4) : 1;
    r.hardLimitOversampled =
        parameters.hardLimitOutput && fm && r.hardLimitOversampling >= 2 && parameters.quality <= 1;

    // Every stage of the block stage and of the per-value chain runs at the internal rate.
    const float fsi = r.internalRate;
    outputFilter->sampleRate = fsi;
    preLowpass->sampleRate = fsi;
    blockEmphasis->sampleRate = fsi;
    channelDelayBlock->sampleRate = fsi;
    for (auto& dynamics : multibandObjects) {
        dynamics->sampleRate = fsi;
    }
    singlebandState->sampleRate = fsi;
    for (auto& image : imageProcessors) {
        image->sampleRate = fsi;
    }
    for (auto& restorer : spectralRestorers) {
        restorer->sampleRate = fsi;
    }
    for (FftBandPassFilter* filter : {decimationFilter, interpolationFilter}) {
        filter->sampleRate = fs;
        filter->upperHz = fsi / 2.0f - 300.0f;
        filter->analysisShift = 0;
        filter->synthesisShift = 0;
    }
}

void Processor::ConfigureQualityAndLatencyMode() {
    const int quality = parameters.quality;
    const bool lowLatency = parameters.lowLatency;
    const bool qualityChanged = settingsChanged || quality != previousQuality ||
                                static_cast<int>(lowLatency) != previousLowLatency;
    const bool latencyModeChanged =
        settingsChanged || static_cast<int>(lowLatency) != previousLowLatency;
    if (qualityChanged) {
        outputFilter->overlapShift = quality;
        outputFilter->ConfigureBlocks(quality, false);
        preLowpass->overlapShift = quality + 1;
        preLowpass->ConfigureBlocks(quality + 1, true);
        const int emphasisShift = lowLatency ? std::min(quality + 1, 2) : quality + 1;
        blockEmphasis->overlapShift = emphasisShift;
        blockEmphasis->ConfigureBlocks(emphasisShift, true);
        for (FftBandPassFilter* filter : {decimationFilter, interpolationFilter}) {
            filter->overlapShift = lowLatency ? 0 : 3;
            filter->ConfigureBlocks(filter->overlapShift, false);
        }
        const int bandShift = lowLatency ? 0 : quality;
        for (MultibandDynamics* dynamics :
             {noiseGate, preCompressor, stereoBoost, multibandCompressor}) {
            dynamics->overlapShift = bandShift;
            dynamics->ConfigureBlocks(bandShift);
        }
        for (MultibandDynamics* monitor : {monitorPreCompressor, monitorMultiband}) {
            monitor->overlapShift = 0;
            monitor->ConfigureBlocks(0);
        }
        bassProtection->ConfigureBlocks(lowLatency, quality);
        finalLimiter->ConfigureBlocks(lowLatency, quality);
        extraLoudnessClipper->ConfigureBlocks(quality);
        // The image keeps its half overlap; the shift only coarsens its azimuth search.
        for (auto& image : imageProcessors) {
            image->ConfigureBlocks(std::clamp(quality, 0, 2));
        }
    }
    // In low-latency mode an image that only corrects the azimuth gets by with N = 256.
    const int imageEnabled = static_cast<int>(parameters.imageEnabled);
    if (latencyModeChanged || (lowLatency && imageEnabled != previousImageEnabled)) {
        imageProcessor->SetFftSize(lowLatency && !parameters.imageEnabled ? 8 : 10);
        imageProcessor2->SetFftSize(10);
    }
    previousImageEnabled = imageEnabled;
    if (latencyModeChanged) {
        const bool longOutputFilter = outputFilter->upperHz > 0.0f && !parameters.multibandEnabled;
        outputFilter->SetFftSize(lowLatency ? 8 : (longOutputFilter ? 13 : 11));
        preLowpass->SetFftSize(lowLatency ? 7 : 9);
        blockEmphasis->SetFftSize(lowLatency ? 8 : 10);
        decimationFilter->SetFftSize(lowLatency ? 9 : 11);
        interpolationFilter->SetFftSize(lowLatency ? 9 : 11);
        const bool highQuality = parameters.multibandVeryHighQuality;
        multibandCompressor->SetFftSize(lowLatency ? 9 : (highQuality ? 13 : 11));
        stereoBoost->SetFftSize(lowLatency ? 9 : (highQuality ? 11 : 10));
        noiseGate->SetFftSize(lowLatency ? 8 : 10);
        preCompressor->SetFftSize(lowLatency ? 8 : 10);
        bassProtection->ConfigureSizes(lowLatency);
        finalLimiter->ConfigureSizes(lowLatency);
        extraLoudnessClipper->ConfigureSizes();
    }
    previousQuality = quality;
    previousLowLatency = static_cast<int>(lowLatency);
}

void Processor::ConfigureLookaheadWindows(float fs) {
    // Longer windows at the doubled and quadrupled rates keep the look-ahead time.
    int scale = 1;
    if (fs >= kDecimationThreshold) {
        scale = fs >= 2.0f * kDecimationThreshold ? 4 : 2;
    }
    // A limiter whose stage comes back on starts from an empty delay, not from the audio it
    // held when the stage stopped: a window of another length clears it.
    const auto restartIfComingOn = [](LookaheadLimiter& limiter, bool on, bool wasOn) {
        if (on && !wasOn) {
            limiter.totalLength = 4;
            limiter.configure();
        }
    };
    restartIfComingOn(*preLimiter, switches.preLimiterStage, preLimiterStageOn);
    preLimiterStageOn = switches.preLimiterStage;
    preLimiter->totalLength = 2048 * scale;
    preLimiter->blockLength = 512 * scale;
    preLimiter->enabled = true;
    preLimiter->configure();
    const bool lowLatency = parameters.lowLatency;
    peakRemover->totalLength = lowLatency ? 512 : 4096;
    peakRemover->blockLength = lowLatency ? 128 : 1024;
    peakRemover->enabled = true;
    peakRemover->configure();

    const bool guard = switches.finalLimiterStage || switches.extraLoudness > 0.0f;
    restartIfComingOn(*levelGuard, guard, levelGuardStage);
    levelGuardStage = guard;
    // At the doubled and quadrupled rates the hold and the interpolation filter rebuild the
    // values between the processed ones, and with them the inter-sample peaks of the clipped
    // programme (more than 1 dB above the guard's ceiling): there the guard holds the stream
    // itself, after the interpolation, over the same look-ahead time.
    const int d = rates.decimation;
    guardAtStreamRate = d > 1;
    levelGuard->totalLength = kLevelGuardWindow * d;
    levelGuard->blockLength = kLevelGuardBlock * d;
    levelGuard->enabled = true;
    levelGuard->configure();
}

void Processor::ConfigureOutputFilterChain() {
    // "Lowpass filter" is the output filter's -3 dB point.
    outputFilter->halfPowerEdge = true;
    const float lowpass = outputFilter->upperHz;
    preLowpass->upperHz = lowpass + (parameters.lowLatency ? 600.0f : 400.0f);
    multibandCompressor->lowpassOn = switches.steepLowpass;
    multibandCompressor->upperHz = lowpass;
    if (parameters.outputFilterEnabled) {
        // The multiband compressor takes over the high-pass when it runs.
        const bool multiband = parameters.multibandEnabled;
        outputFilter->highpassOn = !multiband;
        multibandCompressor->lowBandHighpassOn = multiband;
        multibandCompressor->highpassHz = outputFilter->highpassHz;
    } else {
        outputFilter->highpassOn = false;
        multibandCompressor->lowBandHighpassOn = false;
    }
}

void Processor::ConfigureMultibandInstances() {
    const bool fm = fmActive;
    const bool lowLatency = parameters.lowLatency;
    MultibandDynamics& mb = *multibandCompressor;

    // Pre-emphasis compensation: each band's target rises with the emphasis the transmitter
    // adds at the band's frequency, so the compressor does not fight the emphasis.
    const bool emphasis = fm && parameters.preEmphasis;
    for (int b = 1; b <= 10; ++b) {
        const float hz = b <= 8 ? static_cast<float>(1 << b) / 1024.0f * 22050.0f
                                : (b == 9 ? 10000.0f : 15000.0f);
        mb.bandFactorA[b] = emphasis ? blockEmphasis->Magnitude(hz) : 1.0f;
    }
    mb.emphasisOn = emphasis;
    mb.emphasisBoost = true;
    mb.emphasisMode = blockEmphasis->emphasisMode;
    // Small transforms separate the lowest bands less well; these weights even them out.
    constexpr float kLowLatencyLevels[4] = {0.925f, 1.25f, 1.25f, 1.125f};
    for (int b = 1; b <= 4; ++b) {
        mb.bandFactorB[b] = lowLatency ? kLowLatencyLevels[b - 1] : 1.0f;
    }
    // Without an object of its own, the boost runs inside the multiband compressor.
    mb.boostOn =
        parameters.stereoEnabled && parameters.stereoBoostEnabled && !switches.boosterStage;

    if (parameters.lowLatencyOutputEnabled) {
        CopyBandParameters(mb, *monitorMultiband);
        CopyBandParameters(*preCompressor, *monitorPreCompressor);
        monitorPreCompressor->clippingOn = false;
        monitorPreCompressor->postprocessingOn = false;
    }

    if (switches.boosterStage) {
        // Five boost bands, each covering two compressor bands; the boost only widens.
        MultibandDynamics& boost = *stereoBoost;
        for (int b = 1; b <= 5; ++b) {
            const int lo = 2 * b - 1, hi = 2 * b;
            boost.targetLevel[b] = mb.targetLevel[lo] + mb.targetLevel[hi];
            boost.maxGain[b] = 0.5f * (mb.maxGain[lo] + mb.maxGain[hi]);
            boost.upSpeed[b] = 0.5f * (mb.upSpeed[lo] + mb.upSpeed[hi]);
            boost.downSpeed[b] = 0.5f * (mb.downSpeed[lo] + mb.downSpeed[hi]);
        }
        boost.levelControlOff = true;
        boost.aboveTop = mb.aboveTop;
        boost.clippingOn = false;
        boost.postprocessingOn = false;
        boost.boostOn = true;
        boost.boostStrength = mb.boostStrength;
        boost.boostMaxAmplification = mb.boostMaxAmplification;
        boost.boostMultiplier = mb.boostMultiplier;
        boost.boostNeverReduce = mb.boostNeverReduce;
        boost.sumLimitValue = 1.0f;
    }
}

void Processor::ConfigureLevelStages() {
    const float fsi = rates.internalRate;
    const int quality = parameters.quality;
    const float lowpass = outputFilter->upperHz;

    BassProtectionConfig bass;
    bass.clipLevel = parameters.bassProtectionClipLevel;
    bass.boostPercent = parameters.bassProtectionDeepBassBoost;
    bass.raiseAbove = parameters.bassProtectionRaiseClipLevelAbove;
    bass.maximumRaise = parameters.bassProtectionMaximumClipLevelRaise;
    bass.deepProtectionValue = parameters.deepBassProtectionValue;
    bass.deepProtectionDifference = parameters.deepBassProtectionDifference;
    bass.finalLimiterStage = switches.finalLimiterStage;
    bass.limiterInputGain = switches.limiterInputGain;
    bass.extraLoudness = switches.extraLoudness;
    bass.twoSteps = switches.bassTwoSteps;
    bass.deepBassBoost = switches.deepBassBoost;
    bass.lowLatency = parameters.lowLatency;
    bass.quality = quality;
    bassProtection->Configure(bass, fsi);

    FinalLimiterConfig limiter;
    limiter.lowLatency = parameters.lowLatency;
    limiter.bassProtectionStage = switches.bassProtectionStage;
    limiter.bandSplit = quality <= 1 || switches.limiterAlternate;
    limiter.secondPair = switches.extraLoudness == 0.0f;
    limiter.inputGain = switches.limiterInputGain;
    limiter.difference = parameters.finalLimiterDifference;
    limiter.topLimitOn = parameters.outputFilterEnabled;
    limiter.lowpassHz = lowpass;
    finalLimiter->Configure(limiter, fsi);

    // The extra loudness in force is above 0 only outside low-latency mode and below quality 2.
    const float extraLoudness = switches.extraLoudness;
    ExtraLoudnessConfig extra;
    extra.amount = extraLoudness;
    extra.lowClipOffset = switches.lowClipOffset;
    extra.quality = quality;
    extra.punchInverse = punchInverse;
    extra.maxPunchPeak = parameters.maxPunchPeak;
    extra.topLimitOn = parameters.outputFilterEnabled;
    extra.lowpassHz = lowpass;
    extraLoudnessClipper->Configure(extra, fsi);

    // A large raise first takes the level of loud passages down slowly, at quality 0 and 1.
    TwoBandLookaheadLimiter& pre = *xlPreProcessor;
    pre.windowLength = 2048;
    pre.analysisStep = 256;
    pre.smoothWidth = 16;
    pre.splitDelay = 1024;
    pre.Configure();
    const float rise = extraLoudness * 0.25f * 0.33333334f + 0.75f;
    const float highs = blockEmphasis->emphasisMode == 0 ? std::min(rise * 78000.0f, 75000.0f)
                                                         : std::min(rise * 81500.0f, 78000.0f);
    pre.highThreshold = highs + parameters.allowExtraHighs + 10000.0f;
    extraLoudnessClipper->preProcessorOn =
        (quality == 0 && extraLoudness > 1.2f) || (quality == 1 && extraLoudness > 2.0f);
}

void Processor::ConfigureStereoImage() {
    StereoImageProcessor& first = *imageProcessor;
    StereoImageProcessor& second = *imageProcessor2;
    // "Stereo AZIMUTH Enabled" is the correction's own switch, also while the image runs.
    first.azimuthAllowed = parameters.azimuthEnabled;
    first.azimuthOn = true;
    if (!switches.imageStage2) {
        first.imageOn = parameters.imageEnabled;
        second.azimuthOn = false;
        second.imageOn = false;
    } else {
        // The image follows the boost: the second instance shapes it with the first one's
        // settings, the first one only corrects the azimuth.
        first.imageOn = false;
        second.azimuthOn = false;
        second.imageOn = true;
        second.centerBass = first.centerBass;
        second.azimuthLimit = first.azimuthLimit;
        second.azimuthSpeed = first.azimuthSpeed;
        second.phaseAmplifier = first.phaseAmplifier;
        second.maxAngle = first.maxAngle;
        second.maxSeparation = first.maxSeparation;
        second.widthAmplifier = first.widthAmplifier;
        second.extraPhase = first.extraPhase;
        second.monoStereo = first.monoStereo;
    }
    // The reverb protection's pair: the reference only analyses, the restorer reads it.
    LinkRestorerPair(*reverbReference, *reverbRestorer);
}

void Processor::MarkSwitchedOffStages() {
    // A stage switched off restarts from silence when it is switched on again.
    outputFilter->buffersValid = outputFilter->buffersValid && switches.outputFilterStage;
    preLowpass->buffersValid = preLowpass->buffersValid && switches.preLowpassStage;
    blockEmphasis->buffersValid =
        blockEmphasis->buffersValid && fmActive && switches.blockEmphasisStage;
    channelDelayBlock->buffersValid = channelDelayBlock->buffersValid && switches.channelDelayStage;
    reBandLimiter->buffersValid =
        reBandLimiter->buffersValid && parameters.quality < 2 && parameters.outputFilterEnabled;
    preCompressor->buffersValid = preCompressor->buffersValid && switches.preCompressorStage;
    multibandCompressor->buffersValid =
        multibandCompressor->buffersValid && switches.multibandStage;
    stereoBoost->buffersValid = stereoBoost->buffersValid && switches.boosterStage;
    noiseGate->buffersValid = noiseGate->buffersValid && switches.noiseGateStage;
    bassProtection->FollowSwitches(switches.bassProtectionStage, switches.deepBassBoost,
                                   switches.bassTwoSteps, switches.deepBassProtectionStage);
    finalLimiter->FollowSwitches(switches.finalLimiterStage,
                                 parameters.quality < 2 || switches.limiterAlternate);
    extraLoudnessClipper->FollowSwitches(switches.extraLoudness > 0.0f, parameters.quality);
    imageProcessor->buffersValid = imageProcessor->buffersValid && switches.imageStage;
    imageProcessor2->buffersValid = imageProcessor2->buffersValid && switches.imageStage2;
    for (auto& restorer : spectralRestorers) {
        restorer->buffersValid = restorer->buffersValid && switches.reverbProtectionStage;
    }
}

int Processor::ComputeLatency() {
    const bool fm = fmActive;
    LatencySums& l = latencySums;
    l.blockStage = kBlockValues;
    if (switches.noiseGateStage) {
        l.blockStage += noiseGate->latencyFloats;
    }
    if (switches.imageStage) {
        l.blockStage += imageProcessor->latencyFloats;
    }
    if (switches.boosterStage) {
        l.blockStage += stereoBoost->latencyFloats;
        if (switches.reverbProtectionStage) {
            l.blockStage += reverbReference->latencyFloats;
        }
    }
    if (switches.imageStage2) {
        l.blockStage += imageProcessor2->latencyFloats;
    }
    l.preCompressor = l.blockStage;
    // "Delay enabled" keeps the pre compressor's delay in the path while it is off, so that
    // switching it does not move the programme in time.
    int preCompressorDelay = 0;
    if (switches.preCompressorStage || switches.preCompressorDelay) {
        preCompressorDelay = preCompressor->latencyFloats +
                             (switches.peakRemovalStage ? peakRemover->totalLength : 0);
        l.preCompressor += preCompressorDelay;
    }
    if (preCompressorDelay != preCompressorDelayLength) {
        preCompressorDelayLength = std::min(preCompressorDelay, kCompensationRing);
        std::fill(preCompressorDelayRing.begin(), preCompressorDelayRing.end(), 0.0f);
        preCompressorDelayPos = 0;
    }
    l.multiband = l.preCompressor;
    if (fm && switches.blockEmphasisStage) {
        l.multiband += blockEmphasis->latencyFloats;
    }
    if (switches.preLowpassStage) {
        l.multiband += preLowpass->latencyFloats;
    }
    if (switches.multibandStage) {
        l.multiband += multibandCompressor->latencyFloats;
    }
    l.perValue = l.multiband;
    if (switches.preLimiterStage) {
        l.perValue += preLimiter->totalLength;
    }
    if (switches.bassProtectionStage) {
        l.perValue += bassProtection->LatencyBass();
    }
    if (switches.deepBassProtectionStage) {
        l.perValue += bassProtection->LatencyDeepBass();
    }
    l.finalLimiter = l.perValue;
    l.finalLimiterBase = 0;
    if (switches.finalLimiterStage) {
        l.finalLimiter += finalLimiter->Latency();
        l.finalLimiterBase = l.perValue;
    }
    l.extraLoudness = l.finalLimiter;
    if (switches.extraLoudness > 0.0f) {
        const ExtraLoudnessClipper& xl = *extraLoudnessClipper;
        if (xl.preProcessorOn) {
            l.extraLoudness += xlPreProcessor->latency;
        }
        l.extraLoudness += xl.Latency();
    }
    if (levelGuardStage && !guardAtStreamRate) {
        l.extraLoudness += levelGuard->totalLength;
    }
    l.total = l.extraLoudness;
    if (switches.outputFilterStage) {
        l.total += outputFilter->latencyFloats;
    }
    const int d = rates.decimation;
    if (d > 1) {
        for (int* sum : {&l.blockStage, &l.preCompressor, &l.multiband, &l.finalLimiter,
                         &l.extraLoudness, &l.finalLimiterBase, &l.total}) {
            *sum *= d;
        }
        l.total += decimationFilter->latencyFloats + interpolationFilter->latencyFloats;
        if (levelGuardStage && guardAtStreamRate) {
            l.total += levelGuard->totalLength;
        }
    }
    l.total += TransmitterLatency();
    if (truePeakStage || loudnessStage) {
        // The frame stage at the end, and the frame it waits for its right value.
        l.total += 2;
        if (truePeakStage) {
            l.total += 2 * truePeakLimiter->LatencyFrames();
        }
    }
    const int partials[5] = {l.blockStage, l.preCompressor, l.multiband, l.finalLimiter,
                             l.extraLoudness};
    for (int i = 0; i < 5; ++i) {
        l.displayOffsets[static_cast<std::size_t>(i)] =
            std::min((l.total - partials[i]) / 2304, 55);
    }
    const int values = std::max(l.total, 2);
    l.multiplex = MultiplexDelay(values);
    return values;
}

} // namespace quorvane
