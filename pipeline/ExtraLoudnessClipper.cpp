#include "pipeline/ExtraLoudnessClipper.h"

#include "pipeline/StageRestart.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr int kAheadMask = ExtraLoudnessClipper::kAheadFrames - 1;
constexpr int kMixMask = ExtraLoudnessClipper::kMixFrames - 1;
constexpr int kHistogramSlots = 128;          // distances between peak events, in frames
constexpr int kPeakHold = 7;                  // entries after a peak that belong to the same event
constexpr int kHistogramWindow = 6;           // adjacent distances summed as one period
constexpr float kRampInverse = 1.0f / 128.0f; // levels move over 128 values of a channel

float Limit(float value, float level) {
    return std::min(std::max(value, -level), level);
}

void SetEdges(FftBandPassFilter& filter, float rampStartHz, float upperHz, float sampleRate) {
    filter.rampStartHz = rampStartHz;
    filter.upperHz = upperHz;
    filter.sampleRate = sampleRate;
}

// Push x through a filter and pull its output (or, with `difference`, output minus dry).
float Through(FftBandPassFilter& filter, float x, bool difference) {
    filter.PushSampleGated(x, true);
    filter.PullSample(x, difference);
    return x;
}

} // namespace

ExtraLoudnessClipper::ExtraLoudnessClipper() : xlRing(kRingLength, 0.0f) {}

void ExtraLoudnessClipper::Configure(const ExtraLoudnessConfig& s, float sampleRate) {
    amount = s.amount;
    lowClipOffset = s.lowClipOffset;
    fullQuality = s.quality == 0;
    punchInverse = s.punchInverse;

    SetEdges(*lowSplit, 100.0f, 200.0f, sampleRate);
    SetEdges(*topSplit, 4000.0f, 7000.0f, sampleRate);
    SetEdges(*lowClip, 275.0f, 850.0f, sampleRate);
    lowClip->clipLevel = lowClipOffset + 28000.0f;
    SetEdges(*bassA, 100.0f, 220.0f, sampleRate);
    SetEdges(*bassB, 1500.0f, 2800.0f, sampleRate);
    SetEdges(*bassC, 150.0f, 260.0f, sampleRate);
    SetEdges(*bassD, 100.0f, 220.0f, sampleRate);
    SetEdges(*highSplit, 4000.0f, 5000.0f, sampleRate);
    SetEdges(*midSplit, 275.0f, 850.0f, sampleRate);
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
    xlDelay = 2 * kAheadFrames + lowSplit->latencyFloats + lowClip->latencyFloats + 2 * kMixDelay +
              bassD->latencyFloats;
    if (fullQuality) {
        xlDelay += topLowpass->latencyFloats;
    }
}

void ExtraLoudnessClipper::ConfigureBlocks(int q) {
    const auto shift = [](FftBandPassFilter* filter, int value) {
        filter->overlapShift = value;
        filter->ConfigureBlocks(value, false);
    };
    for (FftBandPassFilter* filter : {lowSplit, topSplit, highSplit, highSmooth2, topLowpass}) {
        shift(filter, q + 1);
    }
    for (FftBandPassFilter* filter : {lowClip, bassA, bassB, bassC, bassD, midSplit, highSmooth}) {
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
    for (FftBandPassFilter* filter : {lowSplit, topSplit, bassD, highSplit}) {
        filter->SetFftSize(11);
    }
    for (FftBandPassFilter* filter : {lowClip, bassA, bassB, bassC, midSplit, highSmooth}) {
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
             {lowSplit, topSplit, lowClip, bassA, bassB, bassC, bassD, highSplit, midSplit,
              highSmooth, highSmooth2, topLowpass}) {
            RestartStream(*filter);
        }
        for (ClipperPair& pair : clipPairs) {
            RestartStream(pair);
        }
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
    for (FftBandPassFilter* filter : {lowSplit, topSplit, lowClip, bassA, bassB, bassC, bassD,
                                      highSplit, midSplit, highSmooth}) {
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

void ExtraLoudnessClipper::ClearRings() {
    std::fill(xlRing.begin(), xlRing.end(), 0.0f);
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

float ExtraLoudnessClipper::Process(float v, int c) {
    c &= 1;
    const auto ch = static_cast<std::size_t>(c);
    const float e = amount;

    // Peak of the input, held for four lengths of the first pair, then decaying.
    const float magnitude = std::fabs(v);
    if (magnitude > xlPeak) {
        xlPeak = magnitude;
        xlPeakHold = 4 * clipPairs[0].LatencyFloats();
    } else if (xlPeakHold > 0) {
        --xlPeakHold;
    } else {
        xlPeak *= 0.9999f;
    }
    drive = std::max(xlPeak * e / 32768.0f, e + 1.0f) * punchInverse;
    for (std::size_t i = 0; i < 2; ++i) {
        clipPairs[i].first->boundaryFactor = drive;
        clipPairs[i].second->boundaryFactor = drive;
    }

    float raised = v * (1.0f + 1.01f * e);
    if (preProcessorOn) {
        raised = preProcessor->Process(raised, c);
    }
    xlRing[static_cast<std::size_t>(xlPos)] = raised;

    // Low (below 150 Hz), middle and top (above 5.5 kHz) parts.
    lowSplit->PushSampleGated(raised, true);
    float lo = raised;
    float dry = 0.0f;
    lowSplit->PullSampleAndDry(lo, dry);
    const float rest = dry - lo;
    const float belowTop = Through(*topSplit, raised, false);
    const float top = FoldTop(dry - belowTop);
    const float mid = rest - (dry - belowTop);

    // The clipped sum, low-passed at 850 Hz with the clip stage: the low and lower-middle part.
    const float offset = lowClipOffset;
    float w = Limit(top + mid, 45000.0f) + Limit(lo, 24000.0f + offset);
    w = Limit(Through(*lowClip, w, false), 25500.0f + offset);

    // The upper-middle band (850 Hz to 4.5 kHz) and the high band above 4.5 kHz.
    highSplit->PushSampleGated(raised, true);
    float belowHigh = raised;
    float dryHigh = 0.0f;
    highSplit->PullSampleAndDry(belowHigh, dryHigh);
    float hf = dryHigh - belowHigh;
    float nm = Limit(Through(*midSplit, belowHigh, true), 33000.0f);
    hf = Through(*highSmooth, Limit(hf, 45000.0f), true);
    nm = -nm;
    if (fullQuality) {
        // The second difference restores the sign of hf and smooths its edge again.
        hf = Through(*highSmooth2, hf, true);
    } else {
        hf = -hf;
    }
    float u = Limit(nm + w, 33500.0f);
    if (fullQuality) {
        u = Through(*topLowpass, u, false);
    }
    lowMidEnvelope[ch] = std::max(std::fabs(w), lowMidEnvelope[ch] * 0.999975f);

    // Look-ahead: hf and u continue 1024 frames late while the ring shows what is coming.
    std::swap(highRing[ch][static_cast<std::size_t>(aheadPos)], hf);
    std::swap(sumRing[ch][static_cast<std::size_t>(aheadPos)], u);
    if (analysisPhase == 0) {
        AnalyzeHighBand(c);
    }
    highClip[ch] += highClipStep[ch];
    highGain[ch] += highGainStep[ch];
    const float hc = Limit(hf, highClip[ch]);

    // Mixing: 256 frames more look-ahead for the gain of the low and middle sum.
    mixSumRing[ch][static_cast<std::size_t>(mixPos)] = u;
    mixHighRing[ch][static_cast<std::size_t>(mixPos)] = hc * highGain[ch];
    const auto mixRead = static_cast<std::size_t>((mixPos - kMixDelay) & kMixMask);
    const float uD = mixSumRing[ch][mixRead];
    const float hD = mixHighRing[ch][mixRead];
    if (mixPhase == 0) {
        AnalyzeMix(c);
    }
    mixGain[ch] += mixGainStep[ch];
    float y = Limit(uD * mixGain[ch], kFullScale) + hD;

    // Bass correction: where the bass runs high, take away the bass that the clip of the sum
    // and the high band would otherwise add.
    float a = Through(*bassA, y, false);
    const float b = Through(*bassB, y, false);
    if (a > 0.0f) {
        a = std::max(std::min(a, b), 0.0f);
    } else if (a < 0.0f) {
        a = std::min(std::max(a, b), 0.0f);
    }
    a = Through(*bassC, a, false);
    const float kb = std::clamp((std::fabs(a) - 10000.0f) * 8.333333e-05f, 0.0f, 1.0f);
    const float yc = Limit(y, kFullScale);
    bassD->PushSampleGated(hD - (yc - y), true);
    float zl = y;
    float yd = 0.0f;
    bassD->PullSampleAndDry(zl, yd);
    y = yd - 2.75f * kb * zl;

    // The clipper chain against the raised input of the same moment.
    y = Limit(y, kFullScale);
    int delay = xlDelay;
    y = clipPairs[0].Process(y, Reference(delay), c);
    delay += clipPairs[0].LatencyFloats();
    if (fullQuality) {
        y = clipPairs[1].Process(Fold(y), Reference(delay), c);
        delay += clipPairs[1].LatencyFloats();
    }
    y = clipPairs[2].Process(Fold(y), Reference(delay), c);
    delay += clipPairs[2].LatencyFloats();
    y = clipPairs[3].Process(Fold(y), Reference(delay), c);
    delay += clipPairs[3].LatencyFloats();
    y = clipPairs[4].Process(y, Reference(delay), c);

    y *= 1.0f - e * 0.00999999f;
    xlPos = (xlPos + 1) & kRingMask;
    if (c == 1) {
        // Both channels of a frame share the ring positions and phases.
        aheadPos = (aheadPos + 1) & kAheadMask;
        mixPos = (mixPos + 1) & kMixMask;
        analysisPhase = (analysisPhase + 1) % kAnalysisPeriod;
        mixPhase = (mixPhase + 1) % kMixPeriod;
    }
    return GuardLevel(y);
}

void ExtraLoudnessClipper::AnalyzeHighBand(int c) {
    const auto ch = static_cast<std::size_t>(c);
    const std::array<float, kAheadFrames>& ring = highRing[ch];

    float largest = 0.0f;
    for (const float entry : ring) {
        largest = std::max(largest, std::fabs(entry));
    }
    const float threshold = largest * 0.5f;

    // Peak events from the oldest entry to the newest: a peak entry that follows none in the
    // previous seven entries starts an event, and the distances between events are counted.
    std::array<int, kHistogramSlots> histogram{};
    int events = 0;
    int hold = 0;
    int distance = 0;
    double quietSum = 0.0;
    int quietCount = 0;
    for (int i = 0; i < kAheadFrames; ++i) {
        const float entry =
            std::fabs(ring[static_cast<std::size_t>((aheadPos + 1 + i) & kAheadMask)]);
        if (entry > threshold) {
            if (hold == 0) {
                ++events;
                if (distance < kHistogramSlots) {
                    ++histogram[static_cast<std::size_t>(distance)];
                }
                distance = 0;
            }
            hold = kPeakHold;
        } else {
            if (hold > 0) {
                --hold;
            }
            quietSum += entry;
            ++quietCount;
        }
        ++distance;
    }
    const float quietMean = static_cast<float>(quietSum / (quietCount + 1e-07));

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
    float target;
    if (periodic[ch]) {
        const float floor =
            std::max(std::max(29000.0f - lowMidEnvelope[ch], 3000.0f), 1.5f * quietMean);
        target = std::max(floor, (1.5f * quietMean + highClip[ch]) * 0.5f);
    } else {
        target = std::min(highClip[ch] + 2000.0f, 32000.0f);
    }
    double total = 0.0;
    double kept = 0.0;
    for (const float entry : ring) {
        const float m = std::fabs(entry);
        total += m;
        kept += std::min(m, target);
    }
    // The gain gives back the level that the clip takes.
    highGainStep[ch] = (static_cast<float>(total / (kept + 1e-08)) - highGain[ch]) * kRampInverse;
    highClipStep[ch] = (target - highClip[ch]) * kRampInverse;
}

void ExtraLoudnessClipper::AnalyzeMix(int c) {
    const auto ch = static_cast<std::size_t>(c);
    double sumLevel = 1e-05;
    double highLevel = 1e-05;
    double overshoot = 0.0;
    double inRange = 0.0;
    for (int i = 0; i < kMixFrames; ++i) {
        const float su = mixSumRing[ch][static_cast<std::size_t>(i)];
        const float sh = mixHighRing[ch][static_cast<std::size_t>(i)];
        sumLevel += std::fabs(su);
        highLevel += std::fabs(sh);
        const float both = std::fabs(Limit(su, kFullScale) + Limit(sh, kFullScale));
        overshoot += both;
        inRange += std::min(both, kFullScale);
    }
    const double r = highLevel / sumLevel;
    const double over = std::max((overshoot + 1e-07) / (inRange + 1e-07), 1.0);
    const double f2 = std::min(3.0 * r, 1.0);
    const double f11 = std::min(std::max(r, 1.0), 1.875);
    const double target = f2 * f2 * 2.5 * f11 * (over - 1.0) + 1.0;
    mixGainStep[ch] = (static_cast<float>(target) - mixGain[ch]) * kRampInverse;
}

} // namespace quorvane
