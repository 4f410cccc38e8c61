// The refresh path: from the settings in force to stage switches, object configuration and
// the latency sum. Each stage's configuration lives in one place below.

#include "pipeline/Processor.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kDecimationThreshold = 63000.0f; // Hz: from here the chain runs at fs / 2
constexpr float kMpxRate = 120000.0f;            // Hz a composite with RDS needs

// Stages whose processing objects this build does not have yet stay off, whatever the
// settings ask; the derivation itself is complete, so each stage only leaves this list.
void SwitchOffStagesNotBuilt(StageSwitches& w) {
    w.noiseGateStage = false;          // multiband dynamics
    w.preCompressorStage = false;      // multiband dynamics
    w.multibandStage = false;          // multiband dynamics
    w.boosterStage = false;            // multiband dynamics
    w.reverbProtectionStage = false;   // spectral restorer
    w.imageStage = false;              // stereo image processor
    w.imageStage2 = false;             // stereo image processor
    w.bassProtectionStage = false;     // bass protection
    w.bassTwoSteps = false;
    w.deepBassBoost = false;
    w.deepBassProtectionStage = false; // deep-bass protection
    w.finalLimiterStage = false;       // final limiter
    w.extraLoudness = 0.0f;            // extra-loudness clipper
}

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

SwitchSettings GatherSwitchSettings(const Processor& p) {
    const Parameters& a = p.parameters;
    const StereoSettings& stereo = p.settings.stereo;
    SwitchSettings s;
    s.stereoEnabled = a.stereoEnabled;
    s.azimuthEnabled = a.azimuthEnabled;
    s.imageEnabled = a.imageEnabled;
    s.stereoDifference = a.stereoDifference;
    s.boostEnabled = a.stereoBoostEnabled;
    s.reverbProtectionEnabled = a.reverbProtectionEnabled;
    s.extraPhaseShift = stereo.extraPhaseShift;
    s.imagePhaseAmplifier = stereo.imagePhaseAmplifier;
    s.imageMaximumAngle = stereo.imagePhaseMaximumAngle;
    s.imageMaximumSeparation = stereo.imagePhaseMaximumSeparationStrength;
    s.centerBass = stereo.centerBass;
    s.imageWidthAmplifier = stereo.imageWidthAmplifier;
    s.monoOrStereo = stereo.monoOrStereoOnly;
    s.azimuthLimit = stereo.azimuthLimit;
    s.lowLatency = a.lowLatency;
    s.extraLoudness = a.extraLoudness;
    s.preAmplifier = a.preAmplifier;
    s.postAmplifier = a.postAmplifier;
    s.bassProtection = a.bassProtectionEnabled;
    s.bassProtectionTwoSteps = a.bassProtectionTwoSteps;
    s.deepBassBoost = a.bassProtectionDeepBassBoost;
    s.deepBassProtection = a.deepBassProtectionEnabled;
    s.allowExtraLows = a.allowExtraLows;
    s.quality = a.quality;
    s.preCompressorEnabled = a.preCompressorEnabled;
    s.preCompressorDifference = a.preCompressorDifference;
    s.preCompressorDelay = a.preCompressorDelay;
    s.preCompressorPeaks = a.removeRemainingLoudPeaks;
    s.multibandEnabled = a.multibandEnabled;
    s.multibandDifference = a.multibandDifference;
    s.multibandHighQuality = a.multibandVeryHighQuality;
    s.singlebandEnabled = a.singlebandEnabled;
    s.singlebandDifference = a.singlebandDifference;
    s.noiseGateEnabled = a.noiseGateEnabled;
    s.noiseGateDifference = a.noiseGateDifference;
    s.outputFilterEnabled = a.outputFilterEnabled;
    s.outputLowpassHz = p.outputFilter->upperHz;
    s.fmEnabled = a.fmEnabled;
    s.preEmphasis = a.preEmphasis;
    s.outputPreEmphasized = a.outputIsPreEmphasized;
    s.mpxOversamplingMode = a.mpxOversamplingMode;
    // No sound-card output in this build: its path is off whatever the settings say.
    s.directSoundcard = false;
    s.finalLimiterEnabled = a.finalLimiterEnabled;
    s.finalLimiterDifference = a.finalLimiterDifference;
    s.finalLimiterReduced = a.finalLimiterReducedCpu;
    s.preLimiterEnabled = a.preLimiterEnabled;
    s.preLimiterRelativeVolume = a.preLimiterRelativeVolume;
    s.finalLimiterPreAmp = a.finalLimiterPreAmp;
    s.channelDelay = p.channelDelayBlock->delaySeconds;
    return s;
}

} // namespace

void Processor::RunRefreshPath(float sampleRate) {
    if (channel == 0) {
        switches = DeriveStageSwitches(GatherSwitchSettings(*this));
        SwitchOffStagesNotBuilt(switches);
    }
    ConfigureRates(sampleRate);
    ConfigureQualityAndLatencyMode();
    ConfigureLookaheadWindows(sampleRate);
    ConfigureOutputFilterChain();

    // The peak remover limits at the pre compressor's summed band targets.
    const auto& bandTargets = settings.preCompressor.maximumVolume;
    peakOutGain = (bandTargets[0] + bandTargets[1]) * 1.125f / 32768.0f;
    peakInGain = 1.0f / (peakOutGain + 1e-10f);
    preLimiter->returnReduction = parameters.finalLimiterDifference && switches.limiterReduced;
    transmitter.postAmpGain = switches.postAmpGain;
    // The punch changes only with the settings, so its reciprocal is kept here, not per value.
    punchInverse = 1.0f / (parameters.punch + 1e-14f);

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
    const bool fm = parameters.fmEnabled;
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
    // Without a sound-card output the composite runs at the stream rate.
    r.outputOversampling = 1;
    r.mpxSampleRate = fs;
    r.hardLimitOversampling = 1;
    if (fm && switches.mpxOversampling && fs > 0.0f && fs < kMpxRate) {
        r.hardLimitOversampling = OversamplingFor(fs, kMpxRate);
    }
    r.hardLimitLog2 = 0;
    while ((1 << r.hardLimitLog2) < r.hardLimitOversampling) {
        ++r.hardLimitLog2;
    }
    r.overdriveOversampling = switches.mpxOversampling ? (parameters.quality == 0 ? 8 : 4) : 1;
    r.hardLimitOversampled = parameters.hardLimitOutput && fm && r.hardLimitOversampling >= 2 &&
                             parameters.quality <= 1;

    // Every stage of the block stage and of the per-value chain runs at the internal rate.
    const float fsi = r.internalRate;
    outputFilter->sampleRate = fsi;
    preLowpass->sampleRate = fsi;
    blockEmphasis->sampleRate = fsi;
    channelDelayBlock->sampleRate = fsi;
    singlebandState->sampleRate = fsi;
    for (FftBandPassFilter* filter : {decimationFilter, interpolationFilter}) {
        filter->sampleRate = fs;
        filter->upperHz = fsi / 2.0f - 300.0f;
        filter->analysisShift = 0;
        filter->synthesisShift = 0;
    }
}

void Processor::ConfigureQualityAndLatencyMode() {
    const int q = parameters.quality;
    const bool ll = parameters.lowLatency;
    const bool qualityChanged = settingsChanged || q != previousQuality || static_cast<int>(ll) != previousLowLatency;
    const bool latencyModeChanged = settingsChanged || static_cast<int>(ll) != previousLowLatency;
    if (qualityChanged) {
        outputFilter->overlapShift = q;
        outputFilter->ConfigureBlocks(q, false);
        preLowpass->overlapShift = q + 1;
        preLowpass->ConfigureBlocks(q + 1, true);
        const int emphasisShift = ll ? std::min(q + 1, 2) : q + 1;
        blockEmphasis->overlapShift = emphasisShift;
        blockEmphasis->ConfigureBlocks(emphasisShift, true);
        for (FftBandPassFilter* filter : {decimationFilter, interpolationFilter}) {
            filter->overlapShift = ll ? 0 : 3;
            filter->ConfigureBlocks(filter->overlapShift, false);
        }
    }
    if (latencyModeChanged) {
        const bool longOutputFilter = outputFilter->upperHz > 0.0f && !parameters.multibandEnabled;
        outputFilter->SetFftSize(ll ? 8 : (longOutputFilter ? 13 : 11));
        preLowpass->SetFftSize(ll ? 7 : 9);
        blockEmphasis->SetFftSize(ll ? 8 : 10);
        decimationFilter->SetFftSize(ll ? 9 : 11);
        interpolationFilter->SetFftSize(ll ? 9 : 11);
    }
    previousQuality = q;
    previousLowLatency = static_cast<int>(ll);
}

void Processor::ConfigureLookaheadWindows(float fs) {
    // Longer windows at the doubled and quadrupled rates keep the look-ahead time.
    int scale = 1;
    if (fs >= kDecimationThreshold) {
        scale = fs >= 2.0f * kDecimationThreshold ? 4 : 2;
    }
    preLimiter->totalLength = 2048 * scale;
    preLimiter->blockLength = 512 * scale;
    preLimiter->enabled = true;
    preLimiter->configure();
    const bool ll = parameters.lowLatency;
    peakRemover->totalLength = ll ? 512 : 4096;
    peakRemover->blockLength = ll ? 128 : 1024;
    peakRemover->enabled = true;
    peakRemover->configure();
}

void Processor::ConfigureOutputFilterChain() {
    const float lowpass = outputFilter->upperHz;
    preLowpass->upperHz = lowpass + (parameters.lowLatency ? 600.0f : 400.0f);
    if (parameters.outputFilterEnabled) {
        // The multiband compressor takes over the high-pass when it runs.
        outputFilter->highpassOn = !switches.multibandStage;
    } else {
        outputFilter->highpassOn = false;
    }
}

void Processor::MarkSwitchedOffStages() {
    // A stage switched off restarts from silence when it is switched on again.
    const StageSwitches& w = switches;
    outputFilter->buffersValid = outputFilter->buffersValid && w.outputFilterStage;
    preLowpass->buffersValid = preLowpass->buffersValid && w.preLowpassStage;
    blockEmphasis->buffersValid =
        blockEmphasis->buffersValid && parameters.fmEnabled && w.blockEmphasisStage;
    channelDelayBlock->buffersValid = channelDelayBlock->buffersValid && w.channelDelayStage;
}

int Processor::ComputeLatency() {
    const StageSwitches& w = switches;
    const bool fm = parameters.fmEnabled;
    LatencySums& l = latencySums;
    l.blockStage = kBlockValues;
    l.preCompressor = l.blockStage;
    if ((w.preCompressorStage || w.preCompressorDelay) && w.peakRemovalStage) {
        l.preCompressor += peakRemover->totalLength;
    }
    l.multiband = l.preCompressor;
    if (fm && w.blockEmphasisStage) {
        l.multiband += blockEmphasis->latencyFloats;
    }
    if (w.preLowpassStage) {
        l.multiband += preLowpass->latencyFloats;
    }
    l.perValue = l.multiband;
    if (w.preLimiterStage) {
        l.perValue += preLimiter->totalLength;
    }
    l.finalLimiter = l.perValue;
    l.finalLimiterBase = 0;
    l.extraLoudness = l.finalLimiter;
    l.total = l.extraLoudness;
    if (w.outputFilterStage) {
        l.total += outputFilter->latencyFloats;
    }
    const int d = rates.decimation;
    if (d > 1) {
        for (int* sum : {&l.blockStage, &l.preCompressor, &l.multiband, &l.finalLimiter,
                         &l.extraLoudness, &l.finalLimiterBase, &l.total}) {
            *sum *= d;
        }
        l.total += decimationFilter->latencyFloats + interpolationFilter->latencyFloats;
    }
    const int partials[5] = {l.blockStage, l.preCompressor, l.multiband, l.finalLimiter,
                             l.extraLoudness};
    for (int i = 0; i < 5; ++i) {
        l.displayOffsets[static_cast<std::size_t>(i)] = std::min((l.total - partials[i]) / 2304, 55);
    }
    return std::max(l.total, 2);
}

} // namespace quorvane
