#include "dsp/StereoImageProcessor.h"

#include "dsp/SpectralShaping.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace quorvane {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kSilentBin = 1e-3f;         // |L| + |R| below this: digital silence, untouched
constexpr float kDetectionQuality = 0.75f;  // search quotients below this detect a slope
constexpr float kFlatCost = 1e-3f;          // a cost curve no higher than this detects nothing
constexpr float kCenterBassLowHz = 120.0f;  // centre bass: the mid's phase up to here ...
constexpr float kCenterBassHighHz = 240.0f; // ... and the full amplifier from here
constexpr float kSearchTopHz = 8000.0f;     // the azimuth search uses bins below this
constexpr float kSearchPhaseStep = 0.2f;    // largest k * step of a search bin, rad

// x folded into [-pi/2, pi/2] modulo pi.
inline float WrapHalfTurn(float x) {
    const float r = x * (1.0f / kPi);
    const float n = static_cast<float>(static_cast<int>(r + (r >= 0.0f ? 0.5f : -0.5f)));
    return x - n * kPi;
}

inline float Magnitude(float re, float im) {
    return std::sqrt(re * re + im * im);
}

// The steps one block runs, with their parameters.
struct ImageSteps {
    bool phase = false;
    bool width = false;
    bool extraPhase = false;
    bool monoStereo = false;
    float separationGain = 1.0f;
    float maxAngle = 1.0f; // bounded to (0, 1]; 0 means the phase step collapses to the mid
    float widthFactor = 1.0f;
    float rotationCos = 1.0f; // e^(-i pi extraPhase)
    float rotationSin = 0.0f;
    float monoStereoValue = 0.0f;
};

// Level-weighted sums of one block.
struct ImageSums {
    double level = 0.0;            // sum of (|L| + |R|) / 2
    double spreadBefore = 0.0;     // sum of level - |M| before the phase step
    double spreadAfter = 0.0;      // the same after it
    double difference = 0.0;       // sum of |L| + |R|
    double differenceBefore = 0.0; // sum of ||L| - |R|| before the width step
    double differenceAfter = 0.0;  // the same after it
};

// Phase spread q = ((|L| + |R|) / 2) / |M|: 1 for identical channels, large towards
// anti-phase; bounded so that an exactly anti-phase pair stays finite.
inline float PhaseSpread(float level, float mid) {
    return level / std::max(mid, 1e-12f * level);
}

// The phase step's mix factor f for amplification a and phase spread q.
inline float MixFactor(float a, float q, const ImageSteps& steps) {
    const float ma = steps.maxAngle;
    return ma > 0.001f ? a * steps.separationGain / ((1.0f - ma) * q / ma + 1.0f) : 0.0f;
}

// One bin through the image steps; `a` is the bin's phase amplification. Without the phase
// step, real inputs (the carried means) keep their signs, and the real part of the extra
// phase's rotation is the right mean's result.
void ShapeBin(SpectrumFrame& bin, float a, const ImageSteps& steps, ImageSums* sums) {
    float lr = bin.leftReal, li = bin.leftImag, rr = bin.rightReal, ri = bin.rightImag;
    float aL = Magnitude(lr, li);
    float aR = Magnitude(rr, ri);
    const float sum = aL + aR;
    if (!(sum >= kSilentBin)) {
        return;
    }
    const float level = 0.5f * sum;
    const float mr = 0.5f * (lr + rr), mi = 0.5f * (li + ri);
    const float aM = Magnitude(mr, mi);
    if (sums != nullptr) {
        sums->level += level;
        sums->spreadBefore += level - aM;
    }

    if (steps.phase) {
        const float q = PhaseSpread(level, aM);
        float ur = mr, ui = mi;
        if (q > 40000.0f) {
            // The mid of nearly opposite channels has no reliable direction: lean on L's.
            const float t = std::min(1.0f, (q - 40000.0f) * 5e-05f);
            ur = (1.0f - t) * mr + t * lr;
            ui = (1.0f - t) * mi + t * li;
        }
        const float uMagnitude = Magnitude(ur, ui);
        if (uMagnitude > 0.0f) {
            ur /= uMagnitude;
            ui /= uMagnitude;
            const float f = MixFactor(a, q, steps);
            const auto turn = [&](float& xr, float& xi, float magnitude) {
                const float yr = ur * magnitude * (1.0f - f) + xr * f;
                const float yi = ui * magnitude * (1.0f - f) + xi * f;
                const float yMagnitude = Magnitude(yr, yi);
                if (yMagnitude > 0.0f) {
                    xr = yr * (magnitude / yMagnitude);
                    xi = yi * (magnitude / yMagnitude);
                }
            };
            turn(lr, li, aL);
            turn(rr, ri, aR);
        }
        if (sums != nullptr) {
            sums->spreadAfter += level - Magnitude(0.5f * (lr + rr), 0.5f * (li + ri));
        }
    } else if (sums != nullptr) {
        sums->spreadAfter += level - aM;
    }

    if (sums != nullptr) {
        sums->difference += sum;
        sums->differenceBefore += std::fabs(aL - aR);
    }
    if (steps.width) {
        const float d = std::fabs(aL - aR) / sum;
        const float w = steps.widthFactor;
        float v = std::min(1.0f, w * d);
        if (w > 1.0f) {
            v = ((1.0f - v) + (1.0f - (1.0f - d) / w)) * v;
        }
        const bool leftLouder = aL >= aR;
        const float louder = (1.0f + v) * level;
        const float quieter = (1.0f - v) * level;
        const float targetL = leftLouder ? louder : quieter;
        const float targetR = leftLouder ? quieter : louder;
        // A silent channel has no phase of its own: it takes the other one's.
        if (aL > 0.0f) {
            lr *= targetL / aL;
            li *= targetL / aL;
        } else {
            lr = rr * (targetL / aR);
            li = ri * (targetL / aR);
        }
        if (aR > 0.0f) {
            rr *= targetR / aR;
            ri *= targetR / aR;
        } else {
            rr = lr * (targetR / targetL);
            ri = li * (targetR / targetL);
        }
        aL = targetL;
        aR = targetR;
    }
    if (sums != nullptr) {
        sums->differenceAfter += std::fabs(aL - aR);
    }

    if (steps.extraPhase) {
        const float c = steps.rotationCos, s = steps.rotationSin;
        const float nr = rr * c - ri * s;
        const float ni = rr * s + ri * c;
        rr = nr;
        ri = ni;
    }

    if (steps.monoStereo) {
        const float m = std::min(aL, aR);
        const float v = steps.monoStereoValue;
        const auto reshape = [&](float& xr, float& xi, float magnitude) {
            const float target = v <= 0.0f ? (magnitude - m) * (1.0f + v) + m : magnitude - m * v;
            if (magnitude > 0.0f) {
                xr *= target / magnitude;
                xi *= target / magnitude;
            }
        };
        reshape(lr, li, aL);
        reshape(rr, ri, aR);
    }

    bin.leftReal = lr;
    bin.leftImag = li;
    bin.rightReal = rr;
    bin.rightImag = ri;
}

// A real pair through the image steps: bin 0, and the carried frame means.
void ShapeRealPair(float a, const ImageSteps& steps, float& pairLeft, float& pairRight) {
    float left = pairLeft, right = pairRight;
    const float sum = std::fabs(left) + std::fabs(right);
    if (!(sum >= kSilentBin)) {
        return;
    }
    if (steps.phase) {
        // A real pair has no phase to turn: the phase step scales its side instead, with bin
        // 0's factor (never above 1 there), so a mean never flips sign from block to block.
        const float mid = 0.5f * (left + right);
        const float f =
            std::clamp(MixFactor(a, PhaseSpread(0.5f * sum, std::fabs(mid)), steps), 0.0f, 1.0f);
        left = mid + f * (left - mid);
        right = mid + f * (right - mid);
    }
    ImageSteps magnitudes = steps;
    magnitudes.phase = false;
    SpectrumFrame means{left, 0.0f, right, 0.0f};
    ShapeBin(means, a, magnitudes, nullptr);
    pairLeft = means.leftReal;
    pairRight = means.rightReal;
}

} // namespace

StereoImageProcessor::StereoImageProcessor() {
    windowAtSynthesis = false;
    overlapShift = 0;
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

void StereoImageProcessor::ConfigureBlocks(int shift) {
    ConfigureGeometry(BlockGeometry::chunkedHalfOverlap, shift);
}

void StereoImageProcessor::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    ConfigureBlocks(overlapShift);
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
    for (int i = 0; i < frames; ++i) {
        const float* source = i < ov ? analysisTail + 2 * i : inputBlock + 2 * (i - ov);
        for (int c = 0; c < 2; ++c) {
            outputRing[ringWrite] = source[c];
            if (++ringWrite >= ringLength) {
                ringWrite = 0;
            }
        }
    }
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
    float highest = 0.0f, lowest = 0.0f;
    for (int j = 0; j < count; ++j) {
        const float s = static_cast<float>(j - half) * step;
        float cost = 0.0f;
        for (int k = 1; k < bins; ++k) {
            cost += std::fabs(WrapHalfTurn(static_cast<float>(k) * s + searchPhase[k])) *
                    searchWeight[k];
        }
        candidateCost[j] = cost;
        highest = j == 0 ? cost : std::max(highest, cost);
        lowest = j == 0 ? cost : std::min(lowest, cost);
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
    const auto amplification = [&](int k) {
        const float kf = static_cast<float>(k);
        if (centerBass) {
            return pa * std::clamp((kf - lowBin) / std::max(highBin - lowBin, 1.0f), 0.0f, 1.0f);
        }
        if (pa > 1.0f) {
            if (k <= 6) {
                return 1.0f;
            }
            if (k <= 12) {
                return 1.0f + (kf - 6.0f) * (pa - 1.0f) / (12.0f - 6.0f + 0.5f);
            }
        }
        return pa;
    };

    ImageSums sums;
    SpectrumFrame* bins = spectrum.get();
    // Bin 0 is real like the means and takes the same rule.
    ShapeRealPair(amplification(0), steps, bins[0].leftReal, bins[0].rightReal);
    for (int k = 1; k < halfSize; ++k) {
        ShapeBin(bins[k], amplification(k), steps, &sums);
    }
    ShapeRealPair(amplification(0), steps, meanLeft, meanRight);

    if (steps.phase) {
        phaseMeasure = static_cast<float>(sums.spreadAfter);
        phaseMeasureSum = static_cast<float>(sums.level);
    }
    if (sums.level > 0.0) {
        phaseSpreadBefore = static_cast<float>(sums.spreadBefore / sums.level);
        phaseSpreadAfter = static_cast<float>(sums.spreadAfter / sums.level);
    }
    if (sums.difference > 0.0) {
        levelDifferenceBefore = static_cast<float>(sums.differenceBefore / sums.difference);
        levelDifferenceAfter = static_cast<float>(sums.differenceAfter / sums.difference);
    }
}

} // namespace quorvane
