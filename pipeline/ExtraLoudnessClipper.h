#pragma once

#include "dsp/ClippedLowpass.h"
#include "dsp/FftBandPassFilter.h"
#include "dsp/LinearPhaseSplit.h"
#include "dsp/SpectralClipper.h"
#include "pipeline/LevelGuards.h"
#include "pipeline/StageLoops.h"
#include "pipeline/TwoBandLookaheadLimiter.h"

#include <algorithm>
#include <array>
#include <vector>

// The extra-loudness clipper, after the final limiter: it raises the level by 1 + 1.01 E,
// splits the value into low, middle, top and high parts and clips them with fixed and adaptive
// levels. The high band runs 1024 frames late through a look-ahead in which a detector of
// periodic peaks (a strong beat) lowers its clip level; the bands are mixed back with a gain
// that follows how far their sum overshoots full scale, the bass is corrected where the clip
// of the sum would take it away, and up to five clipper pairs take out what the clipping added
// above the spectrum of the raised input.
//
// Units: values on the 16-bit scale, interleaved left, right. Latency: xlDelay plus the pairs
// in the path (Latency()), plus the pre-processor's when it runs. Only outside low-latency mode
// and with quality 0 or 1. The processing objects belong to the Processor. Single caller;
// nothing is allocated after construction.

namespace quorvane {

struct ExtraLoudnessConfig {
    float amount = 0.0f;        // E, the extra loudness in force (> 0 when the stage runs)
    float lowClipOffset = 0.0f; // O, sample units
    int quality = 1;            // Q: 0 adds the second pair, the second high smoothing and the
                                // top low-pass
    float punchInverse = 1.0f;  // 1 / punch: scales the drive of the first pairs
    float maxPunchPeak = 0.75f; // "Extra loudness - Max Punch peak": excess the first pair keeps
    bool topLimitOn = false;    // "Output Filter" / "Enabled"
    float lowpassHz = 15000.0f; // the output filter's "Lowpass filter" edge
};

class ExtraLoudnessClipper {
public:
    static constexpr int kRingLength = 65536; // values of input history
    static constexpr int kRingMask = kRingLength - 1;
    static constexpr int kAheadFrames = 1024;   // look-ahead of the high band and the sum
    static constexpr int kMixFrames = 512;      // mixing rings
    static constexpr int kMixDelay = 256;       // frames the mixing looks ahead
    static constexpr int kAnalysisPeriod = 64;  // frames between high-band analyses
    static constexpr int kMixPeriod = 128;      // frames between mixing analyses
    static constexpr int kHistogramSlots = 128; // distances between peak events, in frames
    static constexpr int kPeakHold = 7;         // entries after a peak that belong to its event

    ExtraLoudnessClipper();

    // Filter edges, clip levels and the chain's delay; every refresh.
    void Configure(const ExtraLoudnessConfig& s, float sampleRate);
    void ConfigureBlocks(int quality);
    void ConfigureSizes();
    // Objects of a switched-off stage are marked so that their buffers restart from silence;
    // when the stage (or its pre-processor) comes back on, streams and rings restart at once.
    void FollowSwitches(bool stage, int quality);
    // Once the objects are in place: the first two bass filters frame the same values alike
    // and bassA takes bassB's analysis. The leader runs first.
    void ShareAnalyses();

    // `count` (at most kLevelBlock) values in place, channels alternating from firstChannel;
    // or one value of channel c.
    void ProcessBlock(float* values, int count, int firstChannel);
    float Process(float v, int c);

    int Latency() const; // values, without the pre-processor
    void ClearRings();

    // Objects, owned by the Processor
    // The low part, below about 150 Hz: it is clipped on its own, so it comes from a split
    // whose output does not depend on block boundaries.
    LinearPhaseSplit lowBand{11, 512, 2048};
    FftBandPassFilter* topSplit = nullptr;          // xlTopSplit: below about 5.5 kHz
    ClippedLowpass lowClipBand{10, 256, 512, 1024}; // clip stage and low-pass at 850 Hz
    FftBandPassFilter* bassA = nullptr;             // xlBassA..D: the bass correction
    FftBandPassFilter* bassB = nullptr;
    FftBandPassFilter* bassC = nullptr;
    FftBandPassFilter* bassD = nullptr;
    // The part below about 4.5 kHz, clipped on its own as well.
    LinearPhaseSplit highBand{11, 512, 2048};
    LinearPhaseSplit midBand{10, 256, 1024};  // the middle band's lower edge: lowClipBand's
    FftBandPassFilter* highSmooth = nullptr;  // xlHighSmooth: the high band's lower edge
    FftBandPassFilter* highSmooth2 = nullptr; // xlHighSmooth2: again, at quality 0
    FftBandPassFilter* topLowpass = nullptr;  // xlTopLowpass: the sum below 5.6 kHz, quality 0
    std::array<ClipperPair, 5> clipPairs;     // xlClipPair1 .. 5
    TwoBandLookaheadLimiter* preProcessor = nullptr; // xlPreProcessor
    bool preProcessorOn = false;

    // Parameters, set by Configure
    float amount = 0.0f;        // E
    float lowClipOffset = 0.0f; // O
    bool fullQuality = false;   // Q = 0
    float punchInverse = 1.0f;
    int xlDelay = 0; // values from the raised input to the first pair

    // The drive k of the first two pairs, written before every value.
    float drive = 1.0f;

    // Running state (rings and levels persist for the process)
    bool stageOn = false;           // the stage ran after the last refresh
    bool preProcessorWasOn = false; // and its pre-processor
    std::vector<float> xlRing;      // raised input, kRingLength values
    int xlPos = 0;
    float xlPeak = 0.0f; // peak of the input, held, then decaying
    int xlPeakHold = 0;
    std::array<float, 2> lowMidEnvelope{};
    std::array<std::array<float, kAheadFrames>, 2> highRing{};
    std::array<std::array<float, kAheadFrames>, 2> sumRing{};
    int aheadPos = 0;
    int analysisPhase = 0;
    std::array<float, 2> highClip{32000.0f, 32000.0f};
    std::array<float, 2> highGain{1.0f, 1.0f};
    std::array<float, 2> highClipStep{};
    std::array<float, 2> highGainStep{};
    std::array<int, 2> periodicCount{};
    std::array<bool, 2> periodic{};
    std::array<std::array<float, kMixFrames>, 2> mixSumRing{};
    std::array<std::array<float, kMixFrames>, 2> mixHighRing{};
    int mixPos = 0;
    int mixPhase = 0;
    std::array<float, 2> mixGain{1.0f, 1.0f};
    std::array<float, 2> mixGainStep{};
    // The DC blocker at the output: the symmetric clips of the bands take more from the taller
    // half-waves of an asymmetric programme (a kick drum's first swing) and so leave a mean
    // of up to half a per cent of full scale, which a DC-coupled FM exciter turns into a
    // carrier offset. A first-order high-pass at 2 Hz takes it out; per channel, in double so
    // that its pole stays exact.
    double dcPole = 0.0;              // exp(-2 pi 2 Hz / rate)
    std::array<double, 2> dcInput{};  // the previous value in, per channel
    std::array<double, 2> dcOutput{}; // and out

    // The analyses of one channel's look-ahead and mixing rings (public for their tests).
    void AnalyzeHighBand(int c);
    void AnalyzeMix(int c);

    // Peak events among the kAheadFrames magnitudes, oldest first: an entry above the
    // threshold that follows none in the previous kPeakHold entries starts an event; the
    // distance of each event from the one before (the first one's from the oldest entry) is
    // counted in the histogram when it is below kHistogramSlots. Returns the events.
    static int PeakEvents(const float* magnitudes, float threshold,
                          std::array<int, kHistogramSlots>& histogram);

    // Top-band peaks beyond ±31000 fold back inside it (40000 becomes 22000), but never
    // closer to 0 than 10000.
    static float FoldTop(float top) {
        if (top < -31000.0f) {
            return std::min(-62000.0f - top, -10000.0f);
        }
        if (top > 31000.0f) {
            return std::max(62000.0f - top, 10000.0f);
        }
        return top;
    }

private:
    // Work areas of one block (ProcessBlock names them), kept here so that no block clears them.
    struct BlockWork {
        float drives[kLevelBlock];
        float raised[kLevelBlock];
        float lo[kLevelBlock];
        float dry[kLevelBlock];
        float belowTop[kLevelBlock];
        float w[kLevelBlock];
        float nm[kLevelBlock];
        float hf[kLevelBlock];
        float u[kLevelBlock];
        float y[kLevelBlock];
        float hD[kLevelBlock];
        float a[kLevelBlock];
        float b[kLevelBlock];
        float references[kLevelBlock];
    };
    BlockWork work;
};

} // namespace quorvane
