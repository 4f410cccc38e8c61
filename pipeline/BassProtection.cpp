#include "pipeline/BassProtection.h"

#include "pipeline/StageLoops.h"
#include "pipeline/StageRestart.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kFullScalePerPercent = 327.68f;
constexpr float kEnvelopeRise = 0.0001f;      // per value: about 0.2 s at 44.1 kHz
constexpr float kEnvelopeToPeak = 1.4144272f; // mean |highs| of a sine to its peak
constexpr float kTiny = 1e-25f;               // keeps the reciprocals finite

void SetEdges(FftBandPassFilter& filter, float rampStartHz, float upperHz, float sampleRate) {
    filter.rampStartHz = rampStartHz;
    filter.upperHz = upperHz;
    filter.sampleRate = sampleRate;
}

// sin(s) with s held to [-pi/2, pi/2], where the soft clips work: the odd Taylor polynomial
// of degree 11, within 2e-7 of sin on that range (a float's resolution), at a fraction of
// the library call's cost per value.
float SoftCurve(float s) {
    const float x = std::clamp(s, -BassProtection::kHalfPi, BassProtection::kHalfPi);
    const float x2 = x * x;
    float p = -2.5052108e-08f;
    p = p * x2 + 2.7557319e-06f;
    p = p * x2 - 1.9841270e-04f;
    p = p * x2 + 8.3333333e-03f;
    p = p * x2 - 1.6666667e-01f;
    return x + x * x2 * p;
}

// values[i] = line.Step(values[i]) for i < count, in place: between the wraps of the ring the
// floats go in and come out as straight runs.
void DelayRun(DelayLine& line, float* values, int count) {
    int i = 0;
    if (!line.buffersValid && count > 0) {
        // The first step starts the line from silence.
        values[0] = line.Step(values[0]);
        i = 1;
    }
    while (i < count) {
        const int run = std::min(count - i, line.length - line.position);
        float* slot = line.ring.data() + line.position;
        for (int k = 0; k < run; ++k) {
            const float out = slot[k];
            slot[k] = values[i + k];
            values[i + k] = out;
        }
        line.position += run;
        if (line.position >= line.length) {
            line.position = 0;
        }
        i += run;
    }
}

// The deep-bass protection's curve, in units of its level: straight up to the knee, then a
// quarter sine that leaves the line with its slope and flattens at 1. Below the knee the clip
// changes nothing, so the split's residue from block to block, which only a change of the
// low band exposes, stays hidden for all but the loudest bass.
float KneeCurve(float s) {
    constexpr float kKnee = 0.5f;
    constexpr float kSpan = 1.0f - kKnee;
    const float magnitude = std::fabs(s);
    if (magnitude <= kKnee) {
        return s;
    }
    const float shaped = kKnee + kSpan * SoftCurve((magnitude - kKnee) / kSpan);
    return std::copysign(shaped, s);
}

} // namespace

void BassProtection::Configure(const BassProtectionConfig& s, float sampleRate) {
    twoSteps = s.twoSteps;
    deepBassBoost = s.deepBassBoost;
    dbpDifference = s.deepProtectionDifference;

    if (s.lowLatency) {
        SetEdges(*bassSplit, 155.0f, 235.0f, sampleRate);
    } else if (s.twoSteps) {
        SetEdges(*bassSplit, 62.5f, 87.5f, sampleRate);
    } else {
        SetEdges(*bassSplit, 125.0f, 175.0f, sampleRate);
    }
    SetEdges(*bassSplit2, 125.0f, 175.0f, sampleRate);
    SetEdges(*deepBassSplit, 62.5f, 87.5f, sampleRate);
    SetEdges(*deepBassSmooth, 93.75f, 118.75f, sampleRate);
    SetEdges(*dbpSplit, 62.5f, 87.5f, sampleRate);
    dbpBand.Design(dbpSplit->rampStartHz, dbpSplit->upperHz, sampleRate);
    SetEdges(*dbpSmooth, 93.75f, 118.75f, sampleRate);
    // The pairs keep the clipper's own limits; only the link and the rate are the stage's.
    for (ClipperPair* pair : {&bassClipPair, &bassClipPair2}) {
        pair->Link();
        pair->ForBoth([&](SpectralClipper& clipper) { clipper.sampleRate = sampleRate; });
    }

    // A clip level below 0 would turn the clamp inside out, a boost above 100 % push the sine
    // curve past its crest (25 times the clip level at 390 %, inverted from 400 %), and a
    // final-limiter pre-amp of 0 make the level infinite and the soft clips 0 * inf.
    const float clipPercent = std::max(s.clipLevel, 0.0f);
    const float boostPercent = std::clamp(s.boostPercent, 0.0f, 100.0f);
    float base = clipPercent * kFullScalePerPercent;
    if (s.finalLimiterStage) {
        // The bass is clipped at the same point relative to the final limiter's input.
        base /= std::max(s.limiterInputGain, kLowestPreAmp);
    }
    base /= s.extraLoudness + 1.0f;
    bassClipBase = base;
    highsScale = clipPercent * 0.01f / (base + kTiny);
    raiseStart = 1.0f - s.raiseAbove * 0.01f;
    raiseLimit = 1.0f + s.maximumRaise * 0.01f;
    const float q = std::sqrt(boostPercent * 0.01f);
    deepBoostGain = base / (std::sin(q * kHalfPi) + kTiny);
    deepBoostDrive = q * kHalfPi / (base + kTiny);
    dbpLevel = s.deepProtectionValue * base;
    dbpDrive = 1.0f / (dbpLevel + kTiny);
}

void BassProtection::ConfigureBlocks(bool lowLatency, int quality) {
    const int shift = lowLatency ? 0 : std::min(quality, 1);
    for (FftBandPassFilter* filter :
         {bassSplit, bassSplit2, deepBassSplit, deepBassSmooth, dbpSplit, dbpSmooth}) {
        filter->overlapShift = shift;
        filter->ConfigureBlocks(shift, false);
    }
    for (ClipperPair* pair : {&bassClipPair, &bassClipPair2}) {
        pair->ForBoth([](SpectralClipper& clipper) {
            clipper.overlapShift = 0;
            clipper.ConfigureBlocks(0);
        });
    }
}

void BassProtection::ConfigureSizes(bool lowLatency) {
    bassSplit->SetFftSize(lowLatency ? 9 : 12);
    for (FftBandPassFilter* filter :
         {bassSplit2, deepBassSplit, deepBassSmooth, dbpSplit, dbpSmooth}) {
        filter->SetFftSize(12);
    }
    bassClipPair.ForBoth([&](SpectralClipper& c) { c.SetFftSize(lowLatency ? 11 : 12); });
    bassClipPair2.ForBoth([](SpectralClipper& c) { c.SetFftSize(12); });
    deepBassDelay->SetLength(deepBassSmooth->latencyFloats);
    dbpDelay->SetLength(dbpSmooth->latencyFloats);
}

void BassProtection::FollowSwitches(bool bassStage, bool deepBoost, bool steps,
                                    bool deepProtection) {
    const std::array<bool, 4> on = {bassStage, bassStage && deepBoost, bassStage && steps,
                                    deepProtection};
    const auto comesOn = [&](std::size_t part) { return on[part] && !partsOn[part]; };
    if (comesOn(0)) {
        RestartStream(*bassSplit);
        RestartStream(bassClipPair);
    }
    if (comesOn(1)) {
        RestartStream(*deepBassSplit);
        RestartStream(*deepBassSmooth);
        deepBassDelay->buffersValid = false;
    }
    if (comesOn(2)) {
        RestartStream(*bassSplit2);
        RestartStream(bassClipPair2);
    }
    if (comesOn(3)) {
        RestartStream(*dbpSplit);
        dbpBand.Restart();
        RestartStream(*dbpSmooth);
        dbpDelay->buffersValid = false;
    }
    partsOn = on;

    const auto mark = [](bool& valid, bool stageOn) { valid = valid && stageOn; };
    mark(bassSplit->buffersValid, bassStage);
    bassClipPair.KeepBuffersIf(bassStage);
    const bool boost = bassStage && deepBoost;
    mark(deepBassSplit->buffersValid, boost);
    mark(deepBassSmooth->buffersValid, boost);
    mark(deepBassDelay->buffersValid, boost);
    const bool second = bassStage && steps;
    mark(bassSplit2->buffersValid, second);
    bassClipPair2.KeepBuffersIf(second);
    mark(dbpSplit->buffersValid, deepProtection);
    mark(dbpSmooth->buffersValid, deepProtection);
    mark(dbpDelay->buffersValid, deepProtection);
}

void BassProtection::ClipStep(FftBandPassFilter& split, ClipperPair& pair,
                              std::array<float, 2>& envelope, std::array<float, 2>* level,
                              float* values, int count, int firstChannel) {
    // The block's work areas, written for its values before they are read.
    float* low = work.low;
    float* dry = work.dry;
    float* reference = work.reference;
    PushPullDry(split, values, low, dry, count);
    // The envelopes follow value by value; the clip level and the values then run on whole
    // vectors.
    float* envelopes = work.envelope;
    for (int i = 0; i < count; ++i) {
        const auto ch = static_cast<std::size_t>((firstChannel + i) & 1);
        const float high = dry[i] - low[i];
        envelope[ch] = std::fabs(high) * kEnvelopeRise + envelope[ch] * (1.0f - kEnvelopeRise);
        envelopes[i] = envelope[ch];
    }
    float* levels = work.level;
    for (int i = 0; i < count; ++i) {
        const float high = dry[i] - low[i];
        // Loud highs mask more bass distortion: the clip level rises with them, within its
        // limit.
        const float a = envelopes[i] * kEnvelopeToPeak * highsScale;
        const float raise = std::min(std::max(raiseStart + a, 1.0f), raiseLimit);
        levels[i] = bassClipBase * raise;
        values[i] = high + Limit(low[i], levels[i]);
        reference[i] = low[i] + high;
    }
    if (level != nullptr) {
        // Each channel keeps the level of its last value.
        for (int i = std::max(count - 2, 0); i < count; ++i) {
            (*level)[static_cast<std::size_t>((firstChannel + i) & 1)] = levels[i];
        }
    }
    PairThrough(pair, values, reference, nullptr, count, firstChannel);
}

void BassProtection::ProtectBass(float* values, int count, int firstChannel) {
    count = std::clamp(count, 0, kLevelBlock);
    ClipStep(*bassSplit, bassClipPair, highsEnvelope, &clipLevel, values, count, firstChannel);
    if (deepBassBoost) {
        float* low = work.low;
        float* dry = work.dry;
        PushPullDry(*deepBassSplit, values, low, dry, count);
        for (int i = 0; i < count; ++i) {
            // Small signals are raised by (q pi/2) / sin(q pi/2); large ones saturate smoothly.
            values[i] = SoftCurve(low[i] * deepBoostDrive) * deepBoostGain;
        }
        deepBassSmooth->PushSampleSpan(values, count);
        for (int i = 0; i < count; ++i) {
            dry[i] -= low[i];
        }
        DelayRun(*deepBassDelay, dry, count);
        for (int i = 0; i < count; ++i) {
            values[i] += dry[i];
        }
    }
    if (twoSteps) {
        ClipStep(*bassSplit2, bassClipPair2, highsEnvelope2, nullptr, values, count, firstChannel);
    }
}

float BassProtection::ProtectBass(float x, int c) {
    ProtectBass(&x, 1, c);
    return x;
}

void BassProtection::ProtectDeepBass(float* values, int count) {
    count = std::clamp(count, 0, kLevelBlock);
    float* low = work.low;
    float* dry = work.dry;
    dbpBand.Process(values, low, dry, count);
    // Only what the soft clip changes goes through the smoothing; the input itself passes
    // whole through the delay line. Rebuilding the output from a smoothed low band and the
    // split's high part would leave the split's block-to-block residue uncancelled, a line
    // at the block rate beside every bass note.
    for (int i = 0; i < count; ++i) {
        values[i] = KneeCurve(low[i] * dbpDrive) * dbpLevel - low[i];
    }
    dbpSmooth->PushSampleSpan(values, count);
    // The delay line keeps its pace in both modes; in difference mode only what the soft clip
    // removes is heard.
    DelayRun(*dbpDelay, dry, count);
    if (!dbpDifference) {
        for (int i = 0; i < count; ++i) {
            values[i] += dry[i];
        }
    }
}

float BassProtection::ProtectDeepBass(float x) {
    ProtectDeepBass(&x, 1);
    return x;
}

int BassProtection::LatencyBass() const {
    int latency = bassSplit->latencyFloats + bassClipPair.LatencyFloats();
    if (deepBassBoost) {
        latency += deepBassSplit->latencyFloats + deepBassSmooth->latencyFloats;
    }
    if (twoSteps) {
        latency += bassSplit2->latencyFloats + bassClipPair2.LatencyFloats();
    }
    return latency;
}

int BassProtection::LatencyDeepBass() const {
    return dbpBand.LatencyFloats() + dbpSmooth->latencyFloats;
}

} // namespace quorvane
