#pragma once

#include "dsp/BiquadCascade.h"
#include "dsp/ProcessingObject.h"

#include <cstdint>
#include <memory>

// Band-wise dynamics: the stereo signal is split into frequency bands (in the frequency
// domain, the lowest crossovers in the time domain: see "Band split" below), each band is a
// time signal, and every band is held to its own target level sample by sample (gain
// reduced at `downSpeed` when too loud, recovering at a ramping `upSpeed` towards `maxGain`).
// Optionally each band's stereo difference is boosted against its sum, each band is clipped at a
// multiple of its target, and the band sum is limited. The bands are added again in the time
// domain, or re-band-limited in the frequency domain when they clipped, so clipping products stay
// inside their band.
//
// One class serves the pre compressor (layout 3: two bands), the multiband compressor and
// the stereo boost (layout 11: ten octave bands), the noise gate (layout 8: seven octave
// bands) and the low-latency monitor copies. A layout count B gives B - 1 bands numbered
// 1 .. B - 1; every per-band array is indexed by that number (index 0 exists and is unused).
// Layout 6 gives five octave bands with wide crossovers (0.75 to 1.25 of each crossover
// frequency); any other count from 2 to 11 gives B - 1 octave bands like layout 8.
//
// Band split. A crossover is a raised-cosine hand-over over the bins of the transform where
// the transform resolves it, and a pair of time-domain filters where it does not:
// - A hand-over of W bins has an impulse response about N / W frames long. While that fits
//   in an eighth of the overlap (W >= 8 N / ov), the frames' circular wrap stays inside the
//   window's fade and the split is the same in every block. A narrower hand-over changes
//   from block to block; the changes cancel in the band sum only while the two bands have
//   the same gain, so a loud steady tone, whose band turns down while its neighbour stays
//   up, gets sidebands at multiples of the block rate (at N = 2048, 1.3 bins between 43 and
//   86 Hz: 21 dB under a 40 Hz tone). The octave layouts' lowest crossovers are that narrow
//   at every size the chain uses: up to 1 kHz by default, 2 kHz in low-latency mode.
// - Those crossovers are made in the time domain, from the input before the transform: the
//   low-pass of crossover c is a Butterworth low-pass at 1/2 on the crossover frequency
//   (sixth order with an all-pass that flattens its delay, or fourth or second order where
//   the look-ahead is short), read ahead by its delay at DC, which the ov frames of look-
//   ahead in every frame provide. Band b below is low-pass(b) - low-pass(b - 1); the band
//   above them is the transform's, flat down to 0 Hz, less the last low-pass. The bands are
//   linear and time-invariant, so no gain difference makes sidebands; they still add up to
//   the input exactly, and their phase follows the input's in the pass bands. Their slopes
//   are gentler than a hand-over in bins (24 to 36 dB per octave, 18 to 30 on the complement's
//   side): a tone at a band's centre leaves 11 to 22 dB in its neighbours.
// - The other remedies do not reach the goal: hand-overs spread to 8 N / ov bins would merge
//   every band below about 1 kHz at N = 2048; gains smoothed across the bands would no
//   longer hold each band to its target; a transform long enough for 43 Hz bands (2^15
//   frames) would add more than a second of latency.
// Cost: per time-domain crossover and frame, up to four second-order sections on both
// channels (in double precision: the poles lie within 1e-2 of the unit circle), and one
// inverse transform per block less for every band that leaves the transform. Measured at
// the defaults: the ten-band object 5 % slower per block, the seven-band gate 9 %, the
// whole chain within 2 %.
//
// Latency: chunked look-ahead layout, latencyFloats = 2N - 64 + 2*ov floats through
// PushChunk / PullChunk: the band assembly holds back ov frames beyond the band split.
// Levels on the 16-bit scale (full scale 32767), frequencies in Hz at `sampleRate`, speeds
// per stereo frame. Until the pipeline sets `sampleRate` above 0 nothing passes.
//
// Real-time contract: all band storage is inside the object and sized for ten bands at the
// largest transform, so ProcessBlock allocates nothing, takes no lock and throws nothing.
// The object is about 3.4 MB plus three 128 KiB spectrum buffers and belongs on the heap.
// One caller drives it at a time; the pipeline writes the parameters between blocks.

namespace quorvane {

class MultibandDynamics : public ProcessingObject {
public:
    static constexpr int kMaxBands = 10;             // ten bands at most (layout 11)
    static constexpr int kBandSlots = kMaxBands + 1; // band numbers 1 .. 10, slot 0 unused
    static constexpr int kMaxBins = kMaxFftSize / 2 + 1;
    // A band signal row: one hop, padded so that the rows of the bands, read and written
    // side by side every frame, fall into different cache sets instead of evicting each
    // other (unpadded rows lie exactly 64 KiB apart).
    static constexpr int kBandRowFloats = kBlockFloats + 32;

    // Shape of one band over the bins: 0 below riseStart, a raised-cosine rise up to
    // riseEnd, 1 up to fallStart, a raised-cosine fall down to 0 at fallEnd, 0 above.
    // Adjacent bands share their crossover bins, so the shapes add up to 1 at every bin.
    struct BandRecord {
        int riseStart = 0;
        int riseEnd = 0;
        int fallStart = 0;
        int fallEnd = 0;
        float riseStep = 0.0f; // 1 / (riseEnd - riseStart), a zero width counting as 1
        float fallStep = 0.0f; // -1 / (fallEnd - fallStart), a zero width counting as 1
    };

    MultibandDynamics(int fftSizeLog2, int bandLayout);

    // Level-control defaults of the layout (targets, speeds, clip positions, boost), gains
    // limited to their ceilings. Does not touch the buffers.
    void Reset() override;
    // One block of N - ov new frames: analysis, band split, level control, assembly.
    void ProcessBlock() override;

    // The level control of one block on its own: the N - ov frames of bandTime, with the
    // block's effectiveTarget, into bandOutput and the running state, as ProcessBlock runs
    // it. ControlLevelsReference does the same lane by lane in plain C++, with the same
    // results bit for bit: the vectorised kernel is held against it in the tests and timed
    // beside it in the benchmarks.
    void ControlLevels();
    void ControlLevelsReference();
    // ControlLevels picks the 8-float kernel where the processor has AVX and the layout has
    // more than two bands; this one always runs the 4-float kernel, so tests and benchmarks
    // reach both on one machine.
    void ControlLevelsFourFloat();

    int BandCount() const { return bandLayout - 1; }

    // ---- Layout ----
    int bandLayout;               // B, 2 .. 11; the object has B - 1 bands
    BandRecord bands[kBandSlots]; // per band, in bins of the current N
    float bandRate = -1.0f;       // sampleRate the records were built for, Hz
    bool bandsStale = true;       // records must be rebuilt (size or geometry changed)

    // ---- Crossovers in the time domain (rebuilt with the records) ----
    // Crossover c lies between bands c and c + 1. The lowest timeDomainCrossovers of them
    // are too narrow for the transform and are made by the low-passes below; the band just
    // above them takes the rest of its low side from the transform, flat down to bin 0.
    int timeDomainCrossovers = 0;
    float crossoverHz[kBandSlots] = {};        // where the hand-over of crossover c is at 1/2
    float bandCentreHz[kBandSlots] = {};       // band b's nominal frequency (emphasis weight)
    BiquadCascade crossoverLowpass[kMaxBands]; // per crossover c, at index c - 1
    int crossoverLead[kMaxBands] = {};         // look-ahead that cancels its delay, frames
    int spectralFrom[kBandSlots] = {};         // bins a clipped band is re-band-limited to
    int spectralTo[kBandSlots] = {};

    // ---- Per-band parameters (written by the pipeline) ----
    float targetLevel[kBandSlots];   // level the band output is held to, 16-bit scale
    float upSpeed[kBandSlots];       // gain recovery rate, per frame
    float downSpeed[kBandSlots];     // share of the way to the required gain, per frame
    float clipRatio[kBandSlots];     // clip level / target; 20 or more: no clipping
    float equalizerGain[kBandSlots]; // linear band gain of the equalizer
    float bandFactorA[kBandSlots];   // target factor: pre-emphasis compensation
    float bandFactorB[kBandSlots];   // target factor: fixed low-band weighting
    float maxGain[kBandSlots];       // ceiling of the band gain, linear
    float maxGainDefault = 1.0f;     // ceiling that Reset gives every band

    // ---- Global parameters ----
    float aboveTop = 0.0f;      // share of the target added to the detected level
    float sumLimitValue = 1.0f; // below 0.991: band sum limited to this share of targets
    bool clippingOn = false;
    bool postprocessingOn = false; // re-band-limit every band, clipped or not
    bool equalizerOn = false;
    bool equalizeAfterCompression = false; // targets follow the equalizer gains
    bool lowBandHighpassOn = false;        // high-pass taken over from the output filter
    float highpassHz = 0.0f;               // its edge, Hz (-3 dB); 0 or less: none
    bool lowpassOn = false;                // low-pass ramp on the whole spectrum
    float upperHz = 15000.0f;              // low-pass end: gain 0 from here, Hz
    float rampStartHz = -1.0f;             // low-pass ramp start, Hz; negative: automatic width
    bool emphasisOn = false;               // weight the spectrum by the FM emphasis curve
    bool emphasisBoost = true;             // true multiplies by the curve, false divides
    int emphasisMode = 0;                  // 0: 50 us, 1: 75 us, other: flat
    bool boostOn = false;                  // per-band sum/difference stereo boost
    bool levelControlOff = false;          // bands pass without level control (boost only)
    float boostStrength = 1.0f;            // detection scale of the boost, used as >= 0.001
    float boostMaxAmplification = 3.0f;    // largest difference/sum gain ratio; < 0: unlimited
    float boostMultiplier = 1.0f;          // factor on the boosted difference
    bool boostNeverReduce = true;          // the difference is never made smaller
    // Settings kept with the other parameters and copied with them; no processing reads them.
    float finalLimiterClipping = 2.5f;
    float finalLimiterDecaySpeed = 0.0007f;
    bool attackSpeedsLinked = true;
    bool decaySpeedsLinked = true;

    // ---- Running state ----
    // A band whose feedback state below turns non-finite restarts from its starting state.
    float gain[kBandSlots][2];      // band gain, left and right
    float recovery[kBandSlots][2];  // recovery ramp 0 .. 1, restarts at each reduction
    float boostGain[kBandSlots][2]; // boost gains computed on the sum and the difference
    float boostRecovery[kBandSlots][2];
    float sumPeak[kBandSlots];         // decaying peak of the band's sum signal
    float effectiveTarget[kBandSlots]; // target of this block, factors included
    int clipCount[kBandSlots];         // clipped values of the band in this block
    float clipPeakA[kBandSlots][2];    // largest clipped share since a reader reset it
    float clipPeakB[kBandSlots][2];    // the same for a second reader
    float slowEnvelope[kBandSlots][2]; // two-band layout: level followers of |x|
    float mediumEnvelope[kBandSlots][2];
    float fastEnvelope[kBandSlots][2];

    // ---- Meters (a display reads and resets them) ----
    std::int64_t meterBlocks[kBandSlots]; // blocks counted per band
    double meterGain[kBandSlots][2];      // sum of min(1, gain / ceiling) per block
    double boostSumLevel[2];              // sum of the boost's |sum| values
    double boostDifferenceLevel[2];       // sum of |difference| before the boost
    double boostBoostedLevel[2];          // sum of |difference| after the boost
    std::int64_t boostSampleCount[2];     // band frames counted by the boost meters

    // ---- High-pass of the input (the output filter's, taken over) ----
    // A fourth-order Butterworth on the input stream before the split, like the band-pass
    // filter's: below a usual edge only bands 1 and 2 carry signal, and clearing bins of a
    // windowed frame would leave a staircase at the block rate instead of removing anything.
    BiquadCascade inputHighpass;
    float highpassDesignHz = -1.0f;   // edge the sections were designed for, Hz
    float highpassDesignRate = -1.0f; // rate they were designed for, Hz
    bool highpassRunning = false;     // ran on the previous block

    // ---- Emphasis gain table ----
    float cachedEmphasisConstant = -1.0f; // constant the table was built for
    float cachedEmphasisRate = -1.0f;     // rate the table was built for, Hz
    int cachedEmphasisSize = -1;          // N the table was built for
    bool cachedEmphasisBoost = true;      // direction the table was built for
    float emphasisTable[kMaxBins];        // gain of bins 0 .. N/2

    // ---- Working storage ----
    std::unique_ptr<SpectrumFrame[]> spectrum;                // analysed input
    std::unique_ptr<SpectrumFrame[]> bandSpectrum;            // one band at a time, also scratch
    std::unique_ptr<SpectrumFrame[]> accumulation;            // re-band-limited bands of this block
    alignas(16) float analysisTail[kMaxFftSize];              // analysis overlap store
    alignas(16) float bandShape[kBandSlots][kMaxBins];        // band gain per bin
    alignas(16) float bandOverlap[kBandSlots][kMaxFftSize];   // per band synthesis store
    alignas(16) float bandTime[kBandSlots][kBandRowFloats];   // band signal of this block
    alignas(16) float bandOutput[kBandSlots][kBandRowFloats]; // processed band signal
    alignas(16) float bandTail[kBandSlots][kMaxFftSize];      // last ov processed frames
    alignas(16) float sumFrame[2 * kMaxFftSize];              // N assembled frames
    alignas(16) float sumTail[kMaxFftSize];                   // last ov assembled frames
    // Per time-domain crossover, its low-passed input over the N frames of the current frame
    // (the first ov carried from the previous block), interleaved stereo.
    alignas(16) float lowpassFrame[kMaxBands][2 * kMaxFftSize];

protected:
    // The chunked look-ahead geometry: a new one rebuilds the band records on the next block
    // and restarts the processed band tails from silence; a new size also clears the band
    // overlap stores.
    void BlocksConfigured() override;
    void FftSizeChanged() override;

private:
    void RebuildBands();
    void DesignTimeDomainCrossovers();
    void HighpassInput();
    void RunCrossoverLowpasses();
    float EmphasisWeight(int band) const;
    void ComposeTimeDomainBand(int band);
    void RemoveTimeDomainShare(int band);
    void ApplyLowpass(SpectrumFrame* bins);
    void ApplyEmphasis(SpectrumFrame* bins);
    void SplitBands();
    enum class LevelKernel { widest, fourFloat, reference };
    void RunLevelControl(LevelKernel kernel);
    void RestartBandIfBroken(int band);
    void AssembleBands();
    void AddUnclippedBands(const int* list, int listed);
    void EmitOutput();
    void UpdateMeters();
    double BinPosition(float hz) const;
    void ClearBandStores();
};

} // namespace quorvane
