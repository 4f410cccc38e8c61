#include "dsp/StereoImageProcessor.h"

#include "dsp/SpectralShaping.h"
#include "dsp/StereoImageKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quorvane {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kDetectionQuality = 0.75f;  // search quotients below this detect a slope
constexpr float kFlatCost = 1e-3f;          // a cost curve no higher than this detects nothing
constexpr float kCenterBassLowHz = 120.0f;  // centre bass: the mid's phase up to here ...
constexpr float kCenterBassHighHz = 240.0f; // ... and the full amplifier from here
constexpr float kSearchTopHz = 8000.0f;     // the azimuth search uses bins below this
constexpr float kSearchPhaseStep = 0.2f;    // largest k * step of a search bin, rad

} // namespace

StereoImageProcessor::StereoImageProcessor() {
    windowAtSynthesis = false;
    overlapShift = 0;
    // The half-overlap layout whatever the shift; the shift only sets the azimuth search step.
    blockLayout = BlockGeometry::chunkedHalfOverlap;
    SetSizeFields(11);
    ConfigureBlocks(0);
    spectrum = MakeSpectrumBuffer();
    Reset();
    buffersValid = true;
}

void StereoImageProcessor::Reset() {
    ProcessingObject::Reset();
    phaseAmplifier = 1.0f;
    widthAmplifier = 1.0f;
    extraPhase = 0.0f;
    maxAngle = 1.0f;
    maxSeparation = 1.0f;
    monoStereo = 0.0f;
    centerBass = false;
    azimuthAllowed = true;
    azimuthLimit = 0.0f;
    azimuthSpeed = 0.0f;
    azimuthOn = true;
    imageOn = true;
    azimuthDetected = 0.0f;
    azimuthValid = false;
    azimuthMax = 0.0f;
    azimuthApplied = 0.0f;
    detectionQuality = 100.0f;
    separationGain = 1.0f;
    phaseMeasure = 0.0f;
    phaseMeasureSum = 0.0f;
    phaseSpreadBefore = 0.0f;
    phaseSpreadAfter = 0.0f;
    levelDifferenceBefore = 0.0f;
    levelDifferenceAfter = 0.0f;
}

float StereoImageProcessor::AzimuthSearchStep() const {
    return overlapShift <= 0 ? 0.0015f : (overlapShift == 1 ? 0.00225f : 0.003f);
}

int StereoImageProcessor::AzimuthSearchBins() const {
    const int byFrequency = static_cast<int>(BinPosition(kSearchTopHz, fftSize, sampleRate));
    const int byStep = static_cast<int>(kSearchPhaseStep / AzimuthSearchStep());
    return std::clamp(std::min(byFrequency, byStep), 0, halfSize);
}

bool StereoImageProcessor::PhaseStepChanges() const {
    if (!imageOn) {
        return false;
    }
    // f = 1 in every bin leaves every channel as it is; the self-adjustment can only pull
    // separationGain below 1 when maxSeparation is below 1 / 1.025.
    const bool neutral = phaseAmplifier == 1.0f && separationGain >= 1.0f && maxAngle >= 1.0f &&
                         !centerBass && maxSeparation * 1.025f >= 1.0f;
    return !neutral;
}

bool StereoImageProcessor::WidthStepOn() const {
    return imageOn && !(widthAmplifier > 0.991f && widthAmplifier < 1.009f);
}

bool StereoImageProcessor::ExtraPhaseStepOn() const {
    return imageOn && std::fabs(extraPhase) >= 0.01f;
}

bool StereoImageProcessor::MonoStereoStepOn() const {
    return imageOn && std::fabs(monoStereo) >= 0.01f;
}

void StereoImageProcessor::AdjustSeparationGain() {
    if (phaseMeasureSum > 0.0f) {
        const float measure =
            phaseMeasure / phaseMeasureSum / std::sqrt(std::clamp(maxAngle, 0.001f, 1.0f));
        if (measure < 0.975f * maxSeparation) {
            separationGain = std::min(1.0f, separationGain + 0.01f);
        } else if (measure > 1.025f * maxSeparation) {
            separationGain = std::max(0.0f, separationGain - 0.01f);
        }
    }
    phaseMeasure = 0.0f;
    phaseMeasureSum = 0.0f;
}

void StereoImageProcessor::ProcessBlock() {
    AdjustSeparationGain();
    const bool azimuth = azimuthOn && azimuthAllowed && azimuthLimit > 0.0f;
    const bool phase = PhaseStepChanges();
    const bool width = WidthStepOn();
    const bool extra = ExtraPhaseStepOn();
    const bool monoOrStereo = MonoStereoStepOn();
    if (!azimuth && !phase && !width && !extra && !monoOrStereo) {
        PassBlock();
        return;
    }
    AnalyzeFrameFull(analysisTail, spectrum.get());
    if (azimuth) {
        CorrectAzimuth();
    }
    if (phase || width || extra || monoOrStereo) {
        ShapeImage();
    }
    SynthesizeFrameFull(spectrum.get(), synthesisTail, true, nullptr);
}

void StereoImageProcessor::PassBlock() {
    // What the transforms give for an unchanged spectrum: the overlap region is the analysis
    // store (its two window halves add up to 1), the rest the block; the stores then hold
    // what the next processed block expects, so switching steps on later is seamless.
    if (RestartPending()) {
        std::memset(analysisTail, 0, sizeof analysisTail);
        std::memset(synthesisTail, 0, sizeof synthesisTail);
    }
    const int ov = overlap;
    const int frames = fftSize - ov;
    const float* lastFrames = inputBlock + 2 * (fftSize - 2 * ov);
    AppendToRing(analysisTail, 2 * ov);
    AppendToRing(inputBlock, 2 * (frames - ov));
    for (int i = 0; i < ov; ++i) {
        const float fall = 1.0f - window[i];
        analysisTail[2 * i] = lastFrames[2 * i];
        analysisTail[2 * i + 1] = lastFrames[2 * i + 1];
        synthesisTail[2 * i] = fall * lastFrames[2 * i];
        synthesisTail[2 * i + 1] = fall * lastFrames[2 * i + 1];
    }
    phaseMeasureSum = 0.0f;
}

void StereoImageProcessor::CorrectAzimuth() {
    const float c =
        sampleRate > 0.0f ? sampleRate / (47600.0f * static_cast<float>(fftSize)) : 0.0f;
    // Beyond pi/2 per bin the slope aliases onto a smaller one (the phase is known modulo pi).
    const float limit = std::min(azimuthLimit * c, 0.5f * kPi);
    const float speed = std::max(azimuthSpeed, 0.0f);
    const float maxChange = speed * c;
    const float decay = std::clamp(1.0f - speed * 0.001953125f, 0.0f, 1.0f);

    bool detected = false;
    const float slope = SearchSlope(AzimuthSearchBins(), limit, detected);
    float applied = azimuthApplied * decay;
    azimuthValid = detected;
    if (detected) {
        azimuthDetected = slope;
        applied += std::clamp(slope - applied, -maxChange, maxChange);
    }
    applied = std::clamp(applied, -limit, limit);
    azimuthMax = limit;
    azimuthApplied = applied;

    // L_k times e^(-i k slope): the left channel moves later by slope N / (2 pi) frames.
    SpectrumFrame* bins = spectrum.get();
    const double stepCos = std::cos(static_cast<double>(applied));
    const double stepSin = -std::sin(static_cast<double>(applied));
    double rotationCos = 1.0, rotationSin = 0.0;
    for (int k = 0; k < halfSize; ++k) {
        const float rc = static_cast<float>(rotationCos), rs = static_cast<float>(rotationSin);
        const float re = bins[k].leftReal, im = bins[k].leftImag;
        bins[k].leftReal = re * rc - im * rs;
        bins[k].leftImag = re * rs + im * rc;
        const double nextCos = rotationCos * stepCos - rotationSin * stepSin;
        rotationSin = rotationCos * stepSin + rotationSin * stepCos;
        rotationCos = nextCos;
    }
    // The Nyquist bin is real: it keeps the real part of its rotation.
    bins[halfSize].leftReal *= static_cast<float>(rotationCos);
    bins[halfSize].leftImag = 0.0f;
}

float StereoImageProcessor::SearchSlope(int bins, float limit, bool& detected) {
    detected = false;
    detectionQuality = 100.0f;
    const SpectrumFrame* spec = spectrum.get();
    for (int k = 1; k < bins; ++k) {
        const SpectrumFrame& b = spec[k];
        const float lr = b.leftReal, li = b.leftImag, rr = b.rightReal, ri = b.rightImag;
        searchWeight[k] = std::sqrt(std::min(lr * lr + li * li, rr * rr + ri * ri));
        // The angle of R against L modulo pi, as atan of the cross product over the dot.
        const float cross = ri * lr - rr * li;
        const float dot = rr * lr + ri * li;
        searchPhase[k] = std::fabs(dot) < 1e-12f ? 0.5f * kPi : std::atan(cross / dot);
    }

    // A grid through 0 covering [-limit - 0.003, limit + 0.003].
    const float step = AzimuthSearchStep();
    const int half =
        std::min(static_cast<int>(std::ceil((limit + 0.003f) / step)), (kMaxCandidates - 1) / 2);
    const int count = 2 * half + 1;
    AzimuthSearchCosts(searchPhase, searchWeight, bins, step, half, count, candidateCost);
    float highest = candidateCost[0], lowest = candidateCost[0];
    for (int j = 1; j < count; ++j) {
        highest = std::max(highest, candidateCost[j]);
        lowest = std::min(lowest, candidateCost[j]);
    }
    if (highest < kFlatCost || highest - lowest <= 1e-5f * highest) {
        return 0.0f; // silence or no usable phase: nothing to detect
    }

    // The interior candidate lying deepest below the peaks on both of its sides.
    float runningMax = 1e-05f;
    for (int j = 0; j < count; ++j) {
        costBefore[j] = runningMax;
        runningMax = std::max(runningMax, candidateCost[j]);
    }
    int best = -1;
    float bestQuotient = 0.0f;
    float after = 1e-05f;
    for (int j = count - 2; j >= 1; --j) {
        after = std::max(after, candidateCost[j + 1]);
        const float quotient = candidateCost[j] / std::min(costBefore[j], after);
        if (best < 0 || quotient <= bestQuotient) {
            best = j;
            bestQuotient = quotient;
        }
    }
    if (best < 0) {
        return 0.0f;
    }
    detectionQuality = bestQuotient;
    detected = bestQuotient < kDetectionQuality;
    return RefineSlope(static_cast<float>(best - half) * step, step, candidateCost[best - 1],
                       candidateCost[best], candidateCost[best + 1]);
}

float StereoImageProcessor::RefineSlope(float slope, float step, float below, float centre,
                                        float above) {
    // Only a true minimum is refined: with a neighbour at or below the centre the weights
    // could cancel to 0 / 0.
    if (!(below > centre && above > centre)) {
        return slope;
    }
    const float a = (below - centre) / ((above - centre) + (below - centre));
    return a * (slope + step) + (1.0f - a) * (slope - step);
}

void StereoImageProcessor::ShapeImage() {
    ImageSteps steps;
    steps.phase = PhaseStepChanges();
    steps.width = WidthStepOn();
    steps.extraPhase = ExtraPhaseStepOn();
    steps.monoStereo = MonoStereoStepOn();
    steps.separationGain = separationGain;
    steps.maxAngle = std::min(maxAngle, 1.0f);
    steps.widthFactor = widthAmplifier;
    const double turn = std::numbers::pi * static_cast<double>(extraPhase);
    steps.rotationCos = static_cast<float>(std::cos(turn));
    steps.rotationSin = static_cast<float>(-std::sin(turn));
    steps.monoStereoValue = std::clamp(monoStereo, -1.0f, 1.0f);

    // Phase amplification per bin.
    const float pa = phaseAmplifier;
    const float lowBin = static_cast<float>(BinPosition(kCenterBassLowHz, fftSize, sampleRate));
    const float highBin = static_cast<float>(BinPosition(kCenterBassHighHz, fftSize, sampleRate));
    const float rise = 1.0f / std::max(highBin - lowBin, 1.0f);
    for (int k = 0; k <= halfSize; ++k) {
        const float kf = static_cast<float>(k);
        float a = pa;
        if (centerBass) {
            a = pa * std::clamp((kf - lowBin) * rise, 0.0f, 1.0f);
        } else if (pa > 1.0f && k <= 6) {
            a = 1.0f;
        } else if (pa > 1.0f && k <= 12) {
            a = 1.0f + (kf - 6.0f) * (pa - 1.0f) / (12.0f - 6.0f + 0.5f);
        }
        binAmplification[k] = a;
    }

    SpectrumFrame* bins = spectrum.get();
    // Bin 0 is real like the means and takes the same rule.
    ShapeImageRealPair(binAmplification[0], steps, bins[0].leftReal, bins[0].rightReal);
    const ImageTerms terms{termLevel, termSpreadBefore, termSpreadAfter, termDifferenceBefore,
                           termDifferenceAfter};
    ShapeImageBins(bins, 1, halfSize, binAmplification, steps, terms);
    // The Nyquist bin is real as well.
    ShapeImageRealPair(binAmplification[halfSize], steps, bins[halfSize].leftReal,
                       bins[halfSize].rightReal);
    ShapeImageRealPair(binAmplification[0], steps, meanLeft, meanRight);

    struct {
        double level = 0.0, spreadBefore = 0.0, spreadAfter = 0.0, differenceBefore = 0.0,
               differenceAfter = 0.0;
    } sums;
    for (int k = 1; k < halfSize; ++k) {
        sums.level += termLevel[k];
        sums.spreadBefore += termSpreadBefore[k];
        sums.spreadAfter += termSpreadAfter[k];
        sums.differenceBefore += termDifferenceBefore[k];
        sums.differenceAfter += termDifferenceAfter[k];
    }
    const double difference = 2.0 * sums.level; // the sum of |L| + |R|

    if (steps.phase) {
        phaseMeasure = static_cast<float>(sums.spreadAfter);
        phaseMeasureSum = static_cast<float>(sums.level);
    }
    if (sums.level > 0.0) {
        phaseSpreadBefore = static_cast<float>(sums.spreadBefore / sums.level);
        phaseSpreadAfter = static_cast<float>(sums.spreadAfter / sums.level);
    }
    if (difference > 0.0) {
        levelDifferenceBefore = static_cast<float>(sums.differenceBefore / difference);
        levelDifferenceAfter = static_cast<float>(sums.differenceAfter / difference);
    }
}

} // namespace quorvane
