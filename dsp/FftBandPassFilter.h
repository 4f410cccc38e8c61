#pragma once

#include "dsp/BiquadCascade.h"
#include "dsp/ProcessingObject.h"

#include <memory>

// Band limiter in the frequency domain: bins above an upper edge are removed after a linear
// ramp, and an optional clip stage with loudness compensation runs on the time frame before
// the transform, so the band limit also removes what the clipping produced.
//
// The optional high-pass is not done on the bins: its edge (20 Hz by default) lies below the
// first bin, and clearing bin 0 of a windowed frame removes a different residue every block,
// which leaves a staircase at the block rate in the output. A fourth-order Butterworth
// high-pass (-3 dB at the edge, 24 dB per octave below) runs on the output stream instead:
// it removes DC and infrasonic content and adds nothing at the block rate.
//
// Filters that frame the same stream in the same way may share one analysis (see
// FollowAnalysisOf): only the first to process a block transforms it.
//
// Latency: 2N floats with the per-float operations (lowLatency false), 2N - 64 floats with
// the chunk operations (lowLatency true). Default N = 2048. Frequencies in Hz at
// sampleRate; levels on the 16-bit scale. Single caller at a time; no allocation after
// construction.

namespace quorvane {

class FftBandPassFilter : public ProcessingObject {
public:
    FftBandPassFilter();

    void Reset() override;
    void ProcessBlock() override;

    // Per-float layout when lowLatency is false, chunked layout when true.
    void ConfigureBlocks(int shift, bool lowLatency);
    // New transform size (log2 N), keeping the overlap shift and the latency mode.
    void SetFftSize(int log2Size);

    // Makes this filter take the analysis of `leader` for every block whose frame the leader
    // has just analysed: the leader keeps a copy of its frame (overlap store and block), its
    // window and its framing with the analysed bins and means, taken before it shapes its
    // own band. A block whose frame, window and framing equal that copy bit for bit has the
    // same transform, so the bins and means are taken instead of computed; any other block
    // (one restarted on its own, another size or overlap, a block the leader skipped, a clip
    // stage on either side) is analysed here as before. The leader must process each block
    // before its followers and should have the widest band of the group: it keeps only the
    // bins its own band needs (AnalysisBins), and a follower that needs more analyses its
    // own frame. Made once, when the pipeline is built: the leader's copy is allocated here.
    void FollowAnalysisOf(FftBandPassFilter& leader);

    // Parameters, written by the pipeline
    float upperHz = 15000.0f;  // low-pass end: gain 0 from here, Hz
    float rampStartHz = -1.0f; // low-pass ramp start at gain 1, Hz; negative: automatic
    // The automatic ramp placed so that upperHz is its half-power (-3 dB) point instead of
    // its end: what a user means by a low-pass edge.
    bool halfPowerEdge = false;
    float highpassHz = 20.0f; // high-pass edge, Hz (-3 dB); 0 or less: no high-pass
    bool highpassOn = false;
    int analysisShift = 0;  // decimation exponent of the analysis (upsamplers use it)
    int synthesisShift = 0; // decimation exponent of the synthesis
    float clipLevel = 0.0f; // above 0: clip the time frame at this level first
    bool enabled = true;    // false: framing and transforms run, the band is untouched

    // Working storage
    std::unique_ptr<SpectrumFrame[]> spectrum;   // 8192 bins, read by partner stages
    alignas(16) float analysisTail[8192] = {};   // overlap store of the analysis
    alignas(16) float synthesisTail[49152] = {}; // overlap store of the synthesis
    bool lowLatencyMode = false;                 // the last lowLatency of ConfigureBlocks

    // High-pass on the output stream, designed for the edge and rate below
    BiquadCascade highpass;
    float highpassDesignHz = -1.0f;
    float highpassDesignRate = -1.0f;
    bool highpassRunning = false; // ran on the previous block

    // The copy a leader keeps of its latest plain analysis (no clip stage), for its followers.
    struct KeptAnalysis {
        int fftSizeLog2 = 0; // 0: nothing kept yet
        int overlap = 0;
        int shift = 0; // decimation exponent in effect
        bool windowAtSynthesis = false;
        int bins = 0;          // bins 0 .. bins - 1 hold the analysis
        float meanLeft = 0.0f; // the frame means, before the band shape scales them
        float meanRight = 0.0f;
        alignas(16) float frame[2 * kMaxFftSize];    // overlap store, then the block
        alignas(16) float window[kMaxFftSize / 2];   // the first ov entries
        SpectrumFrame spectrum[kMaxFftSize / 2 + 1]; // the analysed bins
    };
    std::unique_ptr<KeptAnalysis> keptAnalysis; // set while others follow this filter
    const FftBandPassFilter* analysisLeader = nullptr;
    bool analysisTaken = false; // the last block took the leader's analysis

private:
    void Analyze();
    // True when the leader's kept analysis is of this block's frame: then bins, means and
    // the overlap store are set as the own analysis would have set them.
    bool TakeLeaderAnalysis();
    void KeepFrame();
    void KeepAnalysis();
    // The bins 0 .. AnalysisBins() - 1 that the band shaping and synthesis read from the
    // analysis, so all that an analysis must produce, all that a leader keeps and all that
    // the inverse finds nonzero after ShapeBand: every bin of this size without shaping, else
    // those the low-pass ramp keeps.
    int AnalysisBins() const;
    bool ShapesBand() const;
    // The ramp's end (gain 0) and start (gain 1, negative: automatic) that ShapeBand applies.
    float RampEndHz() const;
    float RampStartHz() const;
    float HalfBinHz() const;
    void AnalyzeWithClipStage();
    void ShapeBand();
    void HighpassOutput(int firstFloat);
};

} // namespace quorvane
