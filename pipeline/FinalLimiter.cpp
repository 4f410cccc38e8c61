#include "pipeline/FinalLimiter.h"

#include "pipeline/StageLoops.h"
#include "pipeline/StageRestart.h"

#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kFullScale = 32767.0f;

void SetEdges(FftBandPassFilter& filter, float rampStartHz, float upperHz, float sampleRate) {
    filter.rampStartHz = rampStartHz;
    filter.upperHz = upperHz;
    filter.sampleRate = sampleRate;
}

// The ring's values from position `from` on (wrapping at its end) to out[0 .. count), and
// values[0 .. count) into it from `to` on: at most two straight runs each, which the compiler
// copies a vector at a time.
void ReadRing(const float* ring, int from, float* out, int count) {
    from &= FinalLimiter::kRingMask;
    const int first = std::min(count, FinalLimiter::kRingLength - from);
    std::copy_n(ring + from, first, out);
    std::copy_n(ring, count - first, out + first);
}

void WriteRing(float* ring, int to, const float* values, int count) {
    to &= FinalLimiter::kRingMask;
    const int first = std::min(count, FinalLimiter::kRingLength - to);
    std::copy_n(values, first, ring + to);
    std::copy_n(values + first, count - first, ring);
}

// The band split's loops over the values, each an operation per value: the low band's clip,
// the high band's falling clip level and the bands' sum. Inlined into two sets of entry
// points: the build's vector path, and AVX's wider vectors where the processor has them
// (the compiler takes the first two loops eight values at a time there). Every value sees
// the same operations either way.
QUORVANE_VECTOR_INLINE void LowBandValues(const float* dry, const float* low, float* w, int count,
                                          float clipLevel) {
    for (int i = 0; i < count; ++i) {
        const float high = dry[i] - low[i];
        w[i] = Limit(high + Limit(low[i], clipLevel), 29000.0f);
    }
}

// Middle band, about 500 Hz to 4.5 kHz, unclipped here; high band above it, and the louder
// the whole signal, the lower its clip level.
QUORVANE_VECTOR_INLINE void HighBandValues(const float* delayed, const float* m, float* h,
                                           int count) {
    for (int i = 0; i < count; ++i) {
        const float top = delayed[i] - m[i];
        const float topLevel =
            std::min(std::max(42000.0f - std::fabs(delayed[i]), 22000.0f), 28000.0f);
        h[i] = Limit(top, topLevel);
    }
}

// Four values to a vector, each through the operations of the plain loop below (the nested
// limits keep the compiler from vectorising that loop itself).
QUORVANE_VECTOR_INLINE void SumBandValues(const float* w, const float* m, const float* h, float* r,
                                          int count) {
    using namespace simd;
    const Float4 bandLimit = Broadcast(32000.0f), bandFloor = Broadcast(-32000.0f);
    const Float4 sumLimit = Broadcast(34000.0f), sumFloor = Broadcast(-34000.0f);
    const Float4 half = Broadcast(0.5f), signBit = Broadcast(-0.0f);
    const auto limit = [](Float4 v, Float4 floor, Float4 ceiling) {
        return Min(ceiling, Max(floor, v)); // std::min(std::max(v, -l), l), NaN included
    };
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const Float4 lowBand = limit(LoadUnaligned(w + i), bandFloor, bandLimit);
        const Float4 mid = Xor(limit(LoadUnaligned(m + i), bandFloor, bandLimit), signBit);
        const Float4 highBand = Xor(LoadUnaligned(h + i), signBit);
        const Float4 halfMid = Mul(half, mid);
        const Float4 first = limit(Add(lowBand, halfMid), sumFloor, sumLimit);
        StoreUnaligned(r + i, Add(limit(Add(first, halfMid), sumFloor, sumLimit), highBand));
    }
    for (; i < count; ++i) {
        const float lowBand = Limit(w[i], 32000.0f);
        const float mid = -Limit(m[i], 32000.0f);
        const float highBand = -h[i];
        r[i] = Limit(Limit(lowBand + 0.5f * mid, 34000.0f) + 0.5f * mid, 34000.0f) + highBand;
    }
}

using final_limiter_detail::SplitLoops;

constexpr SplitLoops kSplitLoops = {
    [](const float* dry, const float* low, float* w, int count, float clipLevel) {
        LowBandValues(dry, low, w, count, clipLevel);
    },
    [](const float* delayed, const float* m, float* h, int count) {
        HighBandValues(delayed, m, h, count);
    },
    [](const float* w, const float* m, const float* h, float* r, int count) {
        SumBandValues(w, m, h, r, count);
    }};

#if QUORVANE_VECTORS_AVX
QUORVANE_AVX_TARGET void LowBandValuesAvx(const float* dry, const float* low, float* w, int count,
                                          float clipLevel) {
    LowBandValues(dry, low, w, count, clipLevel);
}
QUORVANE_AVX_TARGET void HighBandValuesAvx(const float* delayed, const float* m, float* h,
                                           int count) {
    HighBandValues(delayed, m, h, count);
}
QUORVANE_AVX_TARGET void SumBandValuesAvx(const float* w, const float* m, const float* h, float* r,
                                          int count) {
    SumBandValues(w, m, h, r, count);
}
constexpr SplitLoops kSplitLoopsAvx = {LowBandValuesAvx, HighBandValuesAvx, SumBandValuesAvx};
#endif

} // namespace

namespace final_limiter_detail {

const SplitLoops& PickedSplitLoops() {
#if QUORVANE_VECTORS_AVX
    if (simd::CpuHasAvx()) {
        return kSplitLoopsAvx;
    }
#endif
    return kSplitLoops;
}

const SplitLoops& VectorSplitLoops() {
    return kSplitLoops;
}

} // namespace final_limiter_detail

FinalLimiter::FinalLimiter() : limiterRing(kRingLength, 0.0f) {}

void FinalLimiter::Configure(const FinalLimiterConfig& s, float sampleRate) {
    inputGain = s.inputGain;
    bandSplit = s.bandSplit;
    secondPair = s.secondPair;
    difference = s.difference;
    // With bass protection ahead in low-latency mode the low band has been clipped already.
    bandClipLevel = s.lowLatency && s.bassProtectionStage ? 26000.0f : 24000.0f;
    if (s.lowLatency) {
        SetEdges(*lowSplit, 100.0f, 200.0f, sampleRate);
        SetEdges(*lowSmooth, 275.0f, 925.0f, sampleRate);
        SetEdges(*midSmooth, 275.0f, 925.0f, sampleRate);
    } else {
        SetEdges(*lowSplit, 75.0f, 135.0f, sampleRate);
        SetEdges(*lowSmooth, 375.0f, 625.0f, sampleRate);
        SetEdges(*midSmooth, 375.0f, 625.0f, sampleRate);
    }
    SetEdges(*midSplit, 4000.0f, 5000.0f, sampleRate);
    SetEdges(*highSmooth, 3400.0f, 3800.0f, sampleRate);
    // The pairs hold every band at or below the limiter's input spectrum, up to just above
    // the output filter's edge.
    const float tops[3] = {s.lowpassHz + 250.0f, s.lowpassHz + 250.0f, s.lowpassHz + 500.0f};
    ClipperPair* pairs[3] = {&clipPair1, &clipPair2, &clipPair3};
    for (int i = 0; i < 3; ++i) {
        pairs[i]->Link();
        pairs[i]->ForBoth([&](SpectralClipper& clipper) {
            clipper.sampleRate = sampleRate;
            clipper.boundaryFactor = 0.0f;
            clipper.boostLimit = 2.0f;
            clipper.rangeMode = 1.0f;
            clipper.topLimitOn = s.topLimitOn;
            clipper.topFrequency = tops[i];
        });
    }
    bandDelay = lowSplit->latencyFloats + lowSmooth->latencyFloats;
}

void FinalLimiter::ConfigureBlocks(bool lowLatency, int quality) {
    const int splitShift = lowLatency ? 0 : std::min(quality, 1);
    for (FftBandPassFilter* filter : {lowSplit, midSplit}) {
        filter->overlapShift = splitShift;
        filter->ConfigureBlocks(splitShift, false);
    }
    // The middle band's lower edge must take the overlap of the low band's smoothing: both
    // filters share one edge, and only with the same framing do the two bands add up again
    // (with its construction overlap instead, the split is off by -20 dB at 50 Hz to 1.3 kHz).
    for (FftBandPassFilter* filter : {lowSmooth, midSmooth, highSmooth}) {
        filter->overlapShift = quality + 1;
        filter->ConfigureBlocks(quality + 1, false);
    }
    for (ClipperPair* pair : {&clipPair1, &clipPair2, &clipPair3}) {
        pair->ForBoth([](SpectralClipper& clipper) {
            clipper.overlapShift = 0;
            clipper.ConfigureBlocks(0);
        });
    }
}

void FinalLimiter::ConfigureSizes(bool lowLatency) {
    lowSplit->SetFftSize(lowLatency ? 9 : 11);
    midSplit->SetFftSize(lowLatency ? 9 : 11);
    for (FftBandPassFilter* filter : {lowSmooth, midSmooth, highSmooth}) {
        filter->SetFftSize(lowLatency ? 8 : 10);
    }
    clipPair1.ForBoth([](SpectralClipper& c) { c.SetFftSize(11); });
    clipPair2.ForBoth([&](SpectralClipper& c) { c.SetFftSize(lowLatency ? 9 : 11); });
    clipPair3.ForBoth([](SpectralClipper& c) { c.SetFftSize(8); });
    bandDelay = lowSplit->latencyFloats + lowSmooth->latencyFloats;
}

void FinalLimiter::FollowSwitches(bool stage, bool bandSplitRuns) {
    const bool split = stage && bandSplitRuns;
    if (split && !splitOn) {
        for (FftBandPassFilter* filter : {lowSplit, lowSmooth, midSplit, midSmooth, highSmooth}) {
            RestartStream(*filter);
        }
    }
    if (stage && !stageOn) {
        for (ClipperPair* pair : {&clipPair1, &clipPair2, &clipPair3}) {
            RestartStream(*pair);
        }
        // The pairs must not compare new audio with the references of an earlier moment.
        std::fill(limiterRing.begin(), limiterRing.end(), 0.0f);
    }
    stageOn = stage;
    splitOn = split;

    const auto mark = [](bool& valid, bool on) { valid = valid && on; };
    for (FftBandPassFilter* filter : {lowSplit, lowSmooth, midSplit, midSmooth, highSmooth}) {
        mark(filter->buffersValid, stage && bandSplitRuns);
    }
    for (ClipperPair* pair : {&clipPair1, &clipPair2, &clipPair3}) {
        pair->KeepBuffersIf(stage);
    }
}

void FinalLimiter::ShareAnalyses() {
    lowSplit->FollowAnalysisOf(*midSplit);
}

void FinalLimiter::SplitBands(const float* x, float* r, int count) {
    count = std::clamp(count, 0, kLevelBlock);
    // The middle split first: the low split takes its analysis of the same values. The two
    // share no state, so the order changes no value.
    float* m = midWork;
    float* delayed = midDryWork;
    PushPullDry(*midSplit, x, m, delayed, count);

    // Low band: everything above about 135 Hz plus the clipped bass, smoothed below 500 Hz so
    // that the clip's products above it are gone.
    float* low = lowWork;
    float* dry = lowDryWork;
    float* w = lowBandWork;
    PushPullDry(*lowSplit, x, low, dry, count);
    const SplitLoops& loops = final_limiter_detail::PickedSplitLoops();
    loops.lowBand(dry, low, w, count, bandClipLevel);
    PushPull(*lowSmooth, w, count, false);

    float* h = highWork;
    loops.highBand(delayed, m, h, count);
    PushPull(*midSmooth, m, count, true);
    PushPull(*highSmooth, h, count, true);

    loops.sumBands(w, m, h, r, count);
}

float FinalLimiter::SplitBands(float x) {
    float r = 0.0f;
    SplitBands(&x, &r, 1);
    return r;
}

void FinalLimiter::ProcessBlock(float* values, float* scaled, int count, int firstChannel) {
    count = std::clamp(count, 0, kLevelBlock);
    float* ring = limiterRing.data();
    const float gain = inputGain;
    const int position = limiterPos;
    float* x = scaledWork;
    for (int i = 0; i < count; ++i) {
        x[i] = values[i] * gain;
    }
    std::copy_n(x, count, scaled);
    WriteRing(ring, position, x, count);
    // The references of the values, `delay` values back in the limiter's input.
    float* references = referenceWork;
    const auto takeReferences = [&](int delay) {
        ReadRing(ring, position - delay, references, count);
    };
    float* r = limitedWork;
    int delay = 0;
    if (bandSplit) {
        SplitBands(x, r, count);
        delay = bandDelay;
        for (int i = 0; i < count; ++i) {
            r[i] = Limit(r[i], kFullScale);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            r[i] = Limit(x[i], kFullScale);
        }
    }
    takeReferences(delay);
    PairThrough(clipPair1, r, references, nullptr, count, firstChannel);
    delay += clipPair1.LatencyFloats();
    if (secondPair) {
        for (int i = 0; i < count; ++i) {
            r[i] = Fold(r[i]);
        }
        takeReferences(delay);
        PairThrough(clipPair2, r, references, nullptr, count, firstChannel);
        delay += clipPair2.LatencyFloats();
    }
    takeReferences(delay);
    PairThrough(clipPair3, r, references, nullptr, count, firstChannel);
    if (difference) {
        takeReferences(delay + clipPair3.LatencyFloats());
        for (int i = 0; i < count; ++i) {
            r[i] -= references[i];
        }
    }
    for (int i = 0; i < count; ++i) {
        values[i] = GuardLevel(r[i]);
    }
    limiterPos = (position + count) & kRingMask;
}

float FinalLimiter::Process(float v, int c, float& scaled) {
    ProcessBlock(&v, &scaled, 1, c);
    return v;
}

int FinalLimiter::Latency() const {
    int latency = clipPair1.LatencyFloats() + clipPair3.LatencyFloats();
    if (bandSplit) {
        latency += bandDelay;
    }
    if (secondPair) {
        latency += clipPair2.LatencyFloats();
    }
    return latency;
}

} // namespace quorvane
