#include "pipeline/ExtraLoudnessClipper.h"

#include "dsp/VectorOps.h"
#include "pipeline/StageLoops.h"
#include "pipeline/StageRestart.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace quorvane {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr int kAheadMask = ExtraLoudnessClipper::kAheadFrames - 1;
constexpr int kMixMask = ExtraLoudnessClipper::kMixFrames - 1;
// The phases of the analyses wrap with masks.
static_assert(std::has_single_bit(static_cast<unsigned>(ExtraLoudnessClipper::kAnalysisPeriod)));
static_assert(std::has_single_bit(static_cast<unsigned>(ExtraLoudnessClipper::kMixPeriod)));
constexpr int kHistogramWindow = 6;           // adjacent distances summed as one period
constexpr float kRampInverse = 1.0f / 128.0f; // levels move over 128 values of a channel

void SetEdges(FftBandPassFilter& filter, float rampStartHz, float upperHz, float sampleRate) {
    filter.rampStartHz = rampStartHz;
    filter.upperHz = upperHz;
    filter.sampleRate = sampleRate;
}

// The lanes of the high-band analysis's sums over the kAheadFrames magnitudes; on its own, so
// that the sums stay in registers for the whole loop. See AnalyzeHighBand.
[[gnu::noinline]] void SumLanes(const float* magnitudes, float threshold, float steadyTarget,
                                float* totalLanes, float* quietLanes, std::int32_t* quietCounts,
                                float* keptLanes) {
    using namespace simd;
    const Float4 threshold4 = Broadcast(threshold);
    const Float4 steady4 = Broadcast(steadyTarget);
    Float4 total4 = Zero();
    Float4 quiet4 = Zero();
    Int4 quietCount4 = AsInt4(Zero());
    Float4 kept4 = Zero();
    for (int i = 0; i < ExtraLoudnessClipper::kAheadFrames; i += 4) {
        const Float4 magnitude = Load(magnitudes + i);
        total4 = Add(total4, magnitude);
        const Float4 quiet = GreaterOrEqual(threshold4, magnitude);
        quiet4 = Add(quiet4, And(quiet, magnitude));
        quietCount4 = Sub(quietCount4, AsInt4(quiet));
        // As std::min(magnitude, target).
        kept4 = Add(kept4, Min(steady4, magnitude));
    }
    Store(totalLanes, total4);
    Store(quietLanes, quiet4);
    StoreInt4(quietCounts, quietCount4);
    Store(keptLanes, kept4);
}

} // namespace

ExtraLoudnessClipper::ExtraLoudnessClipper() : xlRing(kRingLength, 0.0f) {}

void ExtraLoudnessClipper::Configure(const ExtraLoudnessConfig& s, float sampleRate) {
    amount = s.amount;
    lowClipOffset = s.lowClipOffset;
    fullQuality = s.quality == 0;
    punchInverse = s.punchInverse;

    lowBand.Design(100.0f, 200.0f, sampleRate);
    SetEdges(*topSplit, 4000.0f, 7000.0f, sampleRate);
    lowClipBand.clipLevel = lowClipOffset + 28000.0f;
    lowClipBand.Design(275.0f, 850.0f, sampleRate);
    constexpr double kDcBlockHz = 2.0;
    dcPole = sampleRate > 0.0f ? std::exp(-2.0 * M_PI * kDcBlockHz / sampleRate) : 0.0;
    SetEdges(*bassA, 100.0f, 220.0f, sampleRate);
    SetEdges(*bassB, 1500.0f, 2800.0f, sampleRate);
    SetEdges(*bassC, 150.0f, 260.0f, sampleRate);
    SetEdges(*bassD, 100.0f, 220.0f, sampleRate);
    highBand.Design(4000.0f, 5000.0f, sampleRate);
    midBand.Design(275.0f, 850.0f, sampleRate);
    SetEdges(*highSmooth, 3400.0f, 3800.0f, sampleRate);
    SetEdges(*highSmooth2, 3400.0f, 3800.0f, sampleRate);
    SetEdges(*topLowpass, 5200.0f, 5600.0f, sampleRate);
    // The first two pairs keep the punch (a level raise up to their drive, by at most
    // 1 + boostLimit); the others hold the result at the raised input's spectrum, the last one
    // with the soft knee against the residue between the partials.
    struct PairLimits {
        float boostLimit;
        float rangeMode;
        float topOffsetHz;
    };
    const PairLimits limits[5] = {{s.maxPunchPeak, 1.0f, 200.0f},
                                  {0.75f * s.maxPunchPeak, 1.0f, 200.0f},
                                  {2.0f, 1.0f, 120.0f},
                                  {2.0f, 1.0f, 120.0f},
                                  {2.0f, 1.5f, 300.0f}};
    for (std::size_t i = 0; i < clipPairs.size(); ++i) {
        clipPairs[i].Link();
        clipPairs[i].ForBoth([&](SpectralClipper& clipper) {
            clipper.sampleRate = sampleRate;
            clipper.boundaryFactor = i < 2 ? drive : 0.0f;
            clipper.boostLimit = limits[i].boostLimit;
            clipper.rangeMode = limits[i].rangeMode;
            clipper.topLimitOn = s.topLimitOn;
            clipper.topFrequency = s.lowpassHz + limits[i].topOffsetHz;
        });
    }

    // From the raised input to the first pair: the splits and the low clip, the look-ahead of
    // 1024 frames, the mixing's 256 frames and the bass correction.
    xlDelay = 2 * kAheadFrames + lowBand.LatencyFloats() + lowClipBand.LatencyFloats() +
              2 * kMixDelay + bassD->latencyFloats;
    if (fullQuality) {
        xlDelay += topLowpass->latencyFloats;
    }
}

void ExtraLoudnessClipper::ConfigureBlocks(int q) {
    const auto shift = [](FftBandPassFilter* filter, int value) {
        filter->overlapShift = value;
        filter->ConfigureBlocks(value, false);
    };
    for (FftBandPassFilter* filter : {topSplit, highSmooth2, topLowpass}) {
        shift(filter, q + 1);
    }
    for (FftBandPassFilter* filter : {bassA, bassB, bassC, bassD, highSmooth}) {
        shift(filter, q);
    }
    for (ClipperPair& pair : clipPairs) {
        pair.ForBoth([](SpectralClipper& clipper) {
            clipper.overlapShift = 0;
            clipper.ConfigureBlocks(0);
        });
    }
}

void ExtraLoudnessClipper::ConfigureSizes() {
    for (FftBandPassFilter* filter : {topSplit, bassD}) {
        filter->SetFftSize(11);
    }
    for (FftBandPassFilter* filter : {bassA, bassB, bassC, highSmooth}) {
        filter->SetFftSize(10);
    }
    for (FftBandPassFilter* filter : {highSmooth2, topLowpass}) {
        filter->SetFftSize(9);
    }
    constexpr int kPairSizes[5] = {10, 10, 12, 12, 8};
    for (std::size_t i = 0; i < clipPairs.size(); ++i) {
        clipPairs[i].ForBoth([&](SpectralClipper& c) { c.SetFftSize(kPairSizes[i]); });
    }
}

void ExtraLoudnessClipper::FollowSwitches(bool stage, int q) {
    if (stage && !stageOn) {
        for (FftBandPassFilter* filter :
             {topSplit, bassA, bassB, bassC, bassD, highSmooth, highSmooth2, topLowpass}) {
            RestartStream(*filter);
        }
        for (ClipperPair& pair : clipPairs) {
            RestartStream(pair);
        }
        lowBand.Restart();
        highBand.Restart();
        lowClipBand.Restart();
        midBand.Restart();
        // The look-ahead and mixing rings would replay what they held when the stage
        // stopped; the levels carry on.
        ClearRings();
    }
    const bool pre = stage && preProcessorOn;
    if (pre && !preProcessorWasOn) {
        preProcessor->ClearRings();
    }
    stageOn = stage;
    preProcessorWasOn = pre;

    const auto mark = [](bool& valid, bool on) { valid = valid && on; };
    for (FftBandPassFilter* filter : {topSplit, bassA, bassB, bassC, bassD, highSmooth}) {
        mark(filter->buffersValid, stage);
    }
    const bool full = stage && q == 0;
    mark(highSmooth2->buffersValid, full);
    mark(topLowpass->buffersValid, full);
    for (std::size_t i = 0; i < clipPairs.size(); ++i) {
        const bool on = i == 1 ? full : stage;
        clipPairs[i].KeepBuffersIf(on);
    }
}

void ExtraLoudnessClipper::ShareAnalyses() {
    bassA->FollowAnalysisOf(*bassB);
}

void ExtraLoudnessClipper::ClearRings() {
    std::fill(xlRing.begin(), xlRing.end(), 0.0f);
    dcInput = {};
    dcOutput = {};
    for (int c = 0; c < 2; ++c) {
        highRing[static_cast<std::size_t>(c)].fill(0.0f);
        sumRing[static_cast<std::size_t>(c)].fill(0.0f);
        mixSumRing[static_cast<std::size_t>(c)].fill(0.0f);
        mixHighRing[static_cast<std::size_t>(c)].fill(0.0f);
    }
}

int ExtraLoudnessClipper::Latency() const {
    int latency = xlDelay + clipPairs[0].LatencyFloats() + clipPairs[2].LatencyFloats() +
                  clipPairs[3].LatencyFloats() + clipPairs[4].LatencyFloats();
    if (fullQuality) {
        latency += clipPairs[1].LatencyFloats();
    }
    return latency;
}

void ExtraLoudnessClipper::ProcessBlock(float* values, int count, int firstChannel) {
    count = std::clamp(count, 0, kLevelBlock);
    const float e = amount;

    // Every work area is written for the block's values before it is read.
    // Peak of the input, held for four lengths of the first pair, then decaying; it sets the
    // drive of the first two pairs.
    float* drives = work.drives;
    float* raised = work.raised;
    for (int i = 0; i < count; ++i) {
        const float magnitude = std::fabs(values[i]);
        if (magnitude > xlPeak) {
            xlPeak = magnitude;
            xlPeakHold = 4 * clipPairs[0].LatencyFloats();
        } else if (xlPeakHold > 0) {
            --xlPeakHold;
        } else {
            xlPeak *= 0.9999f;
        }
        drives[i] = std::max(xlPeak * e / 32768.0f, e + 1.0f) * punchInverse;
        raised[i] = values[i] * (1.0f + 1.01f * e);
    }
    if (count > 0) {
        drive = drives[count - 1];
    }
    if (preProcessorOn) {
        preProcessor->ProcessBlock(raised, count, firstChannel);
    }
    for (int i = 0; i < count; ++i) {
        xlRing[static_cast<std::size_t>((xlPos + i) & kRingMask)] = raised[i];
    }

    // Low (below 150 Hz), middle and top (above 5.5 kHz) parts, and the clipped sum low-passed
    // at 850 Hz with the clip stage: the low and lower-middle part w. The top split goes first:
    // the low and high splits take its analysis of the same values, and as the splits share
    // no state, the order changes no value.
    float* lo = work.lo;
    float* dry = work.dry;
    float* belowTop = work.belowTop;
    std::copy_n(raised, count, belowTop);
    PushPull(*topSplit, belowTop, count, false);
    // The upper-middle band's low part (below 4.5 kHz) comes from the same transforms.
    float* nm = work.nm;
    float* hf = work.hf;
    lowBand.ProcessPair(highBand, raised, lo, dry, nm, count, firstChannel);
    const float offset = lowClipOffset;
    float* w = work.w;
    for (int i = 0; i < count; ++i) {
        const float rest = dry[i] - lo[i];
        const float top = FoldTop(dry[i] - belowTop[i]);
        const float mid = rest - (dry[i] - belowTop[i]);
        w[i] = Limit(top + mid, 45000.0f) + Limit(lo[i], 24000.0f + offset);
    }
    lowClipBand.Process(w, count, firstChannel);
    for (int i = 0; i < count; ++i) {
        w[i] = Limit(w[i], 25500.0f + offset);
    }

    // The upper-middle band (850 Hz to 4.5 kHz) and the high band above 4.5 kHz.
    for (int i = 0; i < count; ++i) {
        hf[i] = Limit(dry[i] - nm[i], 45000.0f);
    }
    // The part above the low clip's band, negated (its low-pass less nm, the same FIR).
    float* midLow = work.a;
    float* midDry = work.b;
    midBand.Process(nm, midLow, midDry, count, firstChannel);
    for (int i = 0; i < count; ++i) {
        nm[i] = midLow[i] - midDry[i];
    }
    PushPull(*highSmooth, hf, count, true);
    for (int i = 0; i < count; ++i) {
        nm[i] = -Limit(nm[i], 33000.0f);
    }
    if (fullQuality) {
        // The second difference restores the sign of hf and smooths its edge again.
        PushPull(*highSmooth2, hf, count, true);
    } else {
        for (int i = 0; i < count; ++i) {
            hf[i] = -hf[i];
        }
    }
    float* u = work.u;
    for (int i = 0; i < count; ++i) {
        u[i] = Limit(nm[i] + w[i], 33500.0f);
    }
    if (fullQuality) {
        PushPull(*topLowpass, u, count, false);
    }

    // Look-ahead and mixing: the analyses read the rings as they stand at each value. Both
    // channels of a frame share the ring positions and phases, but nothing else, so each
    // channel runs through the block on its own, its levels in registers.
    float* y = work.y;
    float* hD = work.hD;
    const int frames = (count + firstChannel) >> 1; // frames that end in the block
    const int aheadStart = aheadPos;
    for (int c = 0; c < 2; ++c) {
        const auto ch = static_cast<std::size_t>(c);
        float* highs = highRing[ch].data();
        float* sums = sumRing[ch].data();
        float* mixSums = mixSumRing[ch].data();
        float* mixHighs = mixHighRing[ch].data();
        float envelope = lowMidEnvelope[ch];
        float clip = highClip[ch];
        float gain = highGain[ch];
        float clipStep = highClipStep[ch];
        float gainStep = highGainStep[ch];
        float mix = mixGain[ch];
        float mixStep = mixGainStep[ch];
        for (int i = (c - firstChannel) & 1; i < count; i += 2) {
            const int frame = (i + firstChannel) >> 1; // frames completed before value i
            const int ahead = (aheadStart + frame) & kAheadMask;
            const int mixAt = (mixPos + frame) & kMixMask;
            envelope = std::max(std::fabs(w[i]), envelope * 0.999975f);
            // hf and u continue 1024 frames late while the ring shows what is coming.
            const float high = highs[ahead];
            const float sum = sums[ahead];
            highs[ahead] = hf[i];
            sums[ahead] = u[i];
            if (((analysisPhase + frame) & (kAnalysisPeriod - 1)) == 0) {
                lowMidEnvelope[ch] = envelope;
                highClip[ch] = clip;
                highGain[ch] = gain;
                aheadPos = ahead;
                AnalyzeHighBand(c);
                clipStep = highClipStep[ch];
                gainStep = highGainStep[ch];
            }
            clip += clipStep;
            gain += gainStep;
            const float hc = Limit(high, clip);
            // 256 frames more look-ahead for the gain of the low and middle sum.
            mixSums[mixAt] = sum;
            mixHighs[mixAt] = hc * gain;
            const int mixRead = (mixAt - kMixDelay) & kMixMask;
            const float uD = mixSums[mixRead];
            hD[i] = mixHighs[mixRead];
            if (((mixPhase + frame) & (kMixPeriod - 1)) == 0) {
                mixGain[ch] = mix;
                AnalyzeMix(c);
                mixStep = mixGainStep[ch];
            }
            mix += mixStep;
            y[i] = Limit(uD * mix, kFullScale) + hD[i];
        }
        lowMidEnvelope[ch] = envelope;
        highClip[ch] = clip;
        highGain[ch] = gain;
        mixGain[ch] = mix;
    }
    aheadPos = (aheadStart + frames) & kAheadMask;
    mixPos = (mixPos + frames) & kMixMask;
    analysisPhase = (analysisPhase + frames) & (kAnalysisPeriod - 1);
    mixPhase = (mixPhase + frames) & (kMixPeriod - 1);

    // Bass correction: where the bass runs high, take away the bass that the clip of the sum
    // and the high band would otherwise add.
    float* a = work.a;
    float* b = work.b;
    // bassB first: bassA takes its analysis of the same values (the order changes no value).
    std::copy_n(y, count, a);
    std::copy_n(y, count, b);
    PushPull(*bassB, b, count, false);
    PushPull(*bassA, a, count, false);
    for (int i = 0; i < count; ++i) {
        // Both limits worked out and one chosen, so the loop runs on vectors without branches.
        const float positive = std::max(std::min(a[i], b[i]), 0.0f);
        const float negative = std::min(std::max(a[i], b[i]), 0.0f);
        a[i] = a[i] > 0.0f ? positive : (a[i] < 0.0f ? negative : a[i]);
    }
    PushPull(*bassC, a, count, false);
    // What the clip of the sum adds goes into bassD on whole vectors first (in b, free now);
    // only the pushes and pulls go value by value.
    for (int i = 0; i < count; ++i) {
        a[i] = std::clamp((std::fabs(a[i]) - 10000.0f) * 8.333333e-05f, 0.0f, 1.0f);
        b[i] = hD[i] - (Limit(y[i], kFullScale) - y[i]);
    }
    float* delayed = work.references;
    for (int i = 0; i < count; ++i) {
        bassD->PushSampleGated(b[i], true);
        float zl = y[i];
        bassD->PullSampleAndDry(zl, delayed[i]);
        y[i] = zl;
    }
    for (int i = 0; i < count; ++i) {
        y[i] = Limit(delayed[i] - 2.75f * a[i] * y[i], kFullScale);
    }

    // The clipper chain against the raised input of the same moment; the drive of each value
    // goes to the first two pairs before the value does.
    float* references = work.references;
    const auto throughPair = [&](std::size_t pair, bool fold, bool driven, int delay) {
        if (fold) {
            for (int i = 0; i < count; ++i) {
                y[i] = Fold(y[i]);
            }
        }
        // The references lie in one run of the ring, or in two where it wraps.
        const int start = (xlPos - delay) & kRingMask;
        const int firstRun = std::min(count, kRingLength - start);
        std::copy_n(xlRing.data() + start, firstRun, references);
        std::copy_n(xlRing.data(), count - firstRun, references + firstRun);
        PairThrough(clipPairs[pair], y, references, driven ? drives : nullptr, count, firstChannel);
        return delay + clipPairs[pair].LatencyFloats();
    };
    int delay = throughPair(0, false, true, xlDelay);
    if (fullQuality) {
        delay = throughPair(1, true, true, delay);
    }
    delay = throughPair(2, true, false, delay);
    delay = throughPair(3, true, false, delay);
    throughPair(4, false, false, delay);

    const float trim = 1.0f - e * 0.00999999f;
    for (int i = 0; i < count; ++i) {
        const auto c = static_cast<std::size_t>((i + firstChannel) & 1);
        const double in = static_cast<double>(y[i] * trim);
        const double out = in - dcInput[c] + dcPole * dcOutput[c];
        dcInput[c] = in;
        dcOutput[c] = out;
        values[i] = GuardLevel(static_cast<float>(out));
    }
    xlPos = (xlPos + count) & kRingMask;
}

float ExtraLoudnessClipper::Process(float v, int c) {
    ProcessBlock(&v, 1, c);
    return v;
}

void ExtraLoudnessClipper::AnalyzeHighBand(int c) {
    const auto ch = static_cast<std::size_t>(c);
    const std::array<float, kAheadFrames>& ring = highRing[ch];

    // The magnitudes from the oldest entry (after aheadPos) to the newest. Four running lanes
    // keep each of their sums free of one long dependency chain.
    alignas(16) float magnitudes[kAheadFrames];
    const int oldest = (aheadPos + 1) & kAheadMask;
    const int tail = kAheadFrames - oldest;
    for (int i = 0; i < tail; ++i) {
        magnitudes[i] = std::fabs(ring[static_cast<std::size_t>(oldest + i)]);
    }
    for (int i = tail; i < kAheadFrames; ++i) {
        magnitudes[i] = std::fabs(ring[static_cast<std::size_t>(i - tail)]);
    }
    // The largest value first: a maximum does not depend on the order, so sixteen lanes
    // keep the loop free of a long chain.
    using namespace simd;
    Float4 largest4[4] = {Zero(), Zero(), Zero(), Zero()};
    for (int i = 0; i < kAheadFrames; i += 16) {
        for (int k = 0; k < 4; ++k) {
            // As std::max(largest, magnitude): an entry that is not a number is passed over.
            largest4[k] = Max(Load(magnitudes + i + 4 * k), largest4[k]);
        }
    }
    alignas(16) float largestLanes[16];
    for (int k = 0; k < 4; ++k) {
        Store(largestLanes + 4 * k, largest4[k]);
    }
    float largest = 0.0f;
    for (const float lane : largestLanes) {
        largest = std::max(largest, lane);
    }
    const float threshold = largest * 0.5f;

    // In one pass, as independent chains: the sum, the sum and count of the entries that are
    // no peak entries (at most half the largest), and what a clip at the level of no beat
    // would keep, which is all the analysis needs unless a beat is found. Lane k of each sum
    // takes the entries k, k + 4, k + 8 and on, in that order.
    const float steadyTarget = std::min(highClip[ch] + 2000.0f, 32000.0f);
    alignas(16) float totalLanes[4];
    alignas(16) float quietLanes[4];
    alignas(16) std::int32_t quietCounts[4];
    alignas(16) float keptLanes[4];
    SumLanes(magnitudes, threshold, steadyTarget, totalLanes, quietLanes, quietCounts, keptLanes);
    const double total = (static_cast<double>(totalLanes[0]) + totalLanes[1]) +
                         (static_cast<double>(totalLanes[2]) + totalLanes[3]);
    const double quietSum = (static_cast<double>(quietLanes[0]) + quietLanes[1]) +
                            (static_cast<double>(quietLanes[2]) + quietLanes[3]);
    const int quietCount = (quietCounts[0] + quietCounts[1]) + (quietCounts[2] + quietCounts[3]);
    const float quietMean = static_cast<float>(quietSum / (quietCount + 1e-07));

    std::array<int, kHistogramSlots> histogram{};
    const int events = PeakEvents(magnitudes, threshold, histogram);

    // Periodic: most events lie within one window of six neighbouring distances.
    bool isPeriodic = false;
    if (events >= 6 && events <= 40) {
        int best = 0;
        int bestPosition = 0;
        int window = 0;
        for (int j = 1; j < kHistogramWindow; ++j) {
            window += histogram[static_cast<std::size_t>(j)];
        }
        for (int j = kHistogramWindow; j < kHistogramSlots; ++j) {
            window += histogram[static_cast<std::size_t>(j)];
            if (j > kHistogramWindow) {
                window -= histogram[static_cast<std::size_t>(j - kHistogramWindow)];
            }
            if (window > best) {
                best = window;
                bestPosition = j - 3;
            }
        }
        isPeriodic = events <= 2 * best && bestPosition > 4;
    }
    if (isPeriodic) {
        periodicCount[ch] = std::max(periodicCount[ch], -1) + 1;
        if (periodicCount[ch] > 4) {
            periodicCount[ch] = 4;
            periodic[ch] = true;
        }
    } else {
        --periodicCount[ch];
        if (periodicCount[ch] < -16) {
            periodicCount[ch] = -16;
            periodic[ch] = false;
        }
    }

    // A beat's peaks are clipped harder, down to what the low and middle bands leave; without
    // one the clip level recovers by 2000 per analysis.
    float target = steadyTarget;
    if (periodic[ch]) {
        const float floor =
            std::max(std::max(29000.0f - lowMidEnvelope[ch], 3000.0f), 1.5f * quietMean);
        target = std::max(floor, (1.5f * quietMean + highClip[ch]) * 0.5f);
        const Float4 target4 = Broadcast(target);
        Float4 beatKept4 = Zero();
        for (int i = 0; i < kAheadFrames; i += 4) {
            beatKept4 = Add(beatKept4, Min(target4, Load(magnitudes + i)));
        }
        Store(keptLanes, beatKept4);
    }
    const double kept = (static_cast<double>(keptLanes[0]) + keptLanes[1]) +
                        (static_cast<double>(keptLanes[2]) + keptLanes[3]);
    // The gain gives back the level that the clip takes.
    highGainStep[ch] = (static_cast<float>(total / (kept + 1e-08)) - highGain[ch]) * kRampInverse;
    highClipStep[ch] = (target - highClip[ch]) * kRampInverse;
}

int ExtraLoudnessClipper::PeakEvents(const float* magnitudes, float threshold,
                                     std::array<int, kHistogramSlots>& histogram) {
    // On bit masks: one bit per entry above the threshold, an event where a bit has none of
    // the seven below it set.
    constexpr int kWords = kAheadFrames / 64;
    std::uint64_t peaks[kWords] = {};
#if QUORVANE_VECTORS_SSE2
    // Four comparisons give four bits at once.
    const simd::Float4 limit = simd::Broadcast(threshold);
    for (int word = 0; word < kWords; ++word) {
        std::uint64_t bits = 0;
        for (int bit = 0; bit < 64; bit += 4) {
            const simd::Float4 above =
                simd::GreaterThan(simd::LoadUnaligned(magnitudes + 64 * word + bit), limit);
            bits |= static_cast<std::uint64_t>(_mm_movemask_ps(above)) << bit;
        }
        peaks[word] = bits;
    }
#else
    for (int word = 0; word < kWords; ++word) {
        std::uint64_t bits = 0;
        for (int bit = 0; bit < 64; ++bit) {
            bits |= static_cast<std::uint64_t>(magnitudes[64 * word + bit] > threshold) << bit;
        }
        peaks[word] = bits;
    }
#endif
    int events = 0;
    int previousEvent = 0;
    for (int word = 0; word < kWords; ++word) {
        const std::uint64_t bits = peaks[word];
        const std::uint64_t below = word > 0 ? peaks[word - 1] : 0;
        // The seven entries before each entry, across the word boundary.
        std::uint64_t recent = 0;
        for (int back = 1; back <= kPeakHold; ++back) {
            recent |= (bits << back) | (below >> (64 - back));
        }
        std::uint64_t starts = bits & ~recent;
        while (starts != 0) {
            const int position = 64 * word + std::countr_zero(starts);
            starts &= starts - 1;
            const int distance = position - previousEvent;
            if (distance < kHistogramSlots) {
                ++histogram[static_cast<std::size_t>(distance)];
            }
            previousEvent = position;
            ++events;
        }
    }
    return events;
}

void ExtraLoudnessClipper::AnalyzeMix(int c) {
    const auto ch = static_cast<std::size_t>(c);
    // Four running lanes per sum, so that no sum waits on the one before: lane k takes the
    // entries k, k + 4, k + 8 and on, in that order.
    using namespace simd;
    const float* sums = mixSumRing[ch].data();
    const float* highs = mixHighRing[ch].data();
    const Float4 full = Broadcast(kFullScale);
    const Float4 negativeFull = Broadcast(-kFullScale);
    // As Limit: std::max(v, -level), then std::min(.., level), whatever v holds.
    const auto limit = [&](Float4 v) { return Min(full, Max(negativeFull, v)); };
    Float4 sum4 = Zero();
    Float4 high4 = Zero();
    Float4 overshoot4 = Zero();
    Float4 inRange4 = Zero();
    for (int i = 0; i < kMixFrames; i += 4) {
        const Float4 su = LoadUnaligned(sums + i);
        const Float4 sh = LoadUnaligned(highs + i);
        sum4 = Add(sum4, Abs(su));
        high4 = Add(high4, Abs(sh));
        const Float4 both = Abs(Add(limit(su), limit(sh)));
        overshoot4 = Add(overshoot4, both);
        inRange4 = Add(inRange4, Min(full, both));
    }
    alignas(16) float sumLanes[4];
    alignas(16) float highLanes[4];
    alignas(16) float overshootLanes[4];
    alignas(16) float inRangeLanes[4];
    Store(sumLanes, sum4);
    Store(highLanes, high4);
    Store(overshootLanes, overshoot4);
    Store(inRangeLanes, inRange4);
    const auto total = [](const float(&lanes)[4]) {
        return (static_cast<double>(lanes[0]) + lanes[1]) +
               (static_cast<double>(lanes[2]) + lanes[3]);
    };
    const double sumLevel = 1e-05 + total(sumLanes);
    const double highLevel = 1e-05 + total(highLanes);
    const double overshoot = total(overshootLanes);
    const double inRange = total(inRangeLanes);
    const double r = highLevel / sumLevel;
    const double over = std::max((overshoot + 1e-07) / (inRange + 1e-07), 1.0);
    const double f2 = std::min(3.0 * r, 1.0);
    const double f11 = std::min(std::max(r, 1.0), 1.875);
    const double target = f2 * f2 * 2.5 * f11 * (over - 1.0) + 1.0;
    mixGainStep[ch] = (static_cast<float>(target) - mixGain[ch]) * kRampInverse;
}

} // namespace quorvane
