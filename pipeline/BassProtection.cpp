#include "pipeline/BassProtection.h"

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

float Limit(float value, float level) {
    // min/max rather than clamp: the order stays defined whatever the level.
    return std::min(std::max(value, -level), level);
}

// sin on [-pi/2, pi/2], where the soft clips work.
float SoftCurve(float s) {
    return std::sin(std::clamp(s, -BassProtection::kHalfPi, BassProtection::kHalfPi));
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
        base /= std::max(s.finalLimiterPreAmp, kLowestPreAmp);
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

float BassProtection::ClipStep(FftBandPassFilter& split, ClipperPair& pair, float& envelope,
                               float& level, float x, int c) {
    split.PushSampleGated(x, true);
    float low = x;
    float dry = 0.0f;
    split.PullSampleAndDry(low, dry);
    const float high = dry - low;
    envelope = std::fabs(high) * kEnvelopeRise + envelope * (1.0f - kEnvelopeRise);
    // Loud highs mask more bass distortion: the clip level rises with them, within its limit.
    const float a = envelope * kEnvelopeToPeak * highsScale;
    const float raise = std::min(std::max(raiseStart + a, 1.0f), raiseLimit);
    level = bassClipBase * raise;
    const float clipped = Limit(low, level);
    return pair.Process(high + clipped, low + high, c);
}

float BassProtection::ProtectBass(float x, int c) {
    const auto ch = static_cast<std::size_t>(c & 1);
    float value = ClipStep(*bassSplit, bassClipPair, highsEnvelope[ch], clipLevel[ch], x, c);
    if (deepBassBoost) {
        deepBassSplit->PushSampleGated(value, true);
        float low = value;
        float dry = 0.0f;
        deepBassSplit->PullSampleAndDry(low, dry);
        const float high = dry - low;
        // Small signals are raised by (q pi/2) / sin(q pi/2); large ones saturate smoothly.
        value = SoftCurve(low * deepBoostDrive) * deepBoostGain;
        deepBassSmooth->PushSample(value);
        value += deepBassDelay->Step(high);
    }
    if (twoSteps) {
        float level = 0.0f;
        value = ClipStep(*bassSplit2, bassClipPair2, highsEnvelope2[ch], level, value, c);
    }
    return value;
}

float BassProtection::ProtectDeepBass(float x) {
    dbpSplit->PushSampleGated(x, true);
    float low = x;
    float dry = 0.0f;
    dbpSplit->PullSampleAndDry(low, dry);
    const float high = dry - low;
    const float soft = SoftCurve(low * dbpDrive) * dbpLevel;
    if (!dbpDifference) {
        float value = soft;
        dbpSmooth->PushSample(value);
        return value + dbpDelay->Step(high);
    }
    // Only what the soft clip removes is heard; the delay line keeps its pace.
    float value = soft - low;
    dbpSmooth->PushSample(value);
    dbpDelay->Step(high);
    return value;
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
    return dbpSplit->latencyFloats + dbpSmooth->latencyFloats;
}

} // namespace quorvane
