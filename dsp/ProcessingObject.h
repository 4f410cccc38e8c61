#pragma once

#include "dsp/SpectrumFrame.h"
#include "dsp/VectorOps.h"

#include <algorithm>

// Base of every block-processing stage: it collects interleaved stereo floats into blocks,
// frames and windows them, removes and restores the frame DC, runs the stereo real FFT, and
// rebuilds the signal by overlap-add into an output ring that the caller reads back one
// float or one 64-float chunk at a time. A derived class only says what it does to one
// spectrum frame (ProcessBlock).
//
// Units: floats on the 16-bit scale (full scale 32767), interleaved left, right. A frame is
// one stereo pair. N is the transform size in frames, ov the overlap in frames, hop the new
// frames per block (N - ov); buffer lengths are counted in floats.
//
// Latency: a float pushed with PushSample or PushSampleGated leaves 2N floats later; with
// PushChunk / PullChunk it leaves latencyFloats floats later.
//
// Real-time contract: all buffers are inside the object and sized for the largest case, so
// nothing is allocated, locked or thrown after construction. Objects are large (about
// 300 KiB for the base alone) and belong on the heap. One caller drives an object at a time.

namespace quorvane {

// One bin (left re, left im, right re, right im) as a vector and back, for the frame
// operations of the base and of the stages built on it.
inline simd::Float4 LoadBin(const SpectrumFrame& bin) {
    return simd::Load(&bin.leftReal);
}
inline void StoreBin(SpectrumFrame& bin, simd::Float4 v) {
    simd::Store(&bin.leftReal, v);
}

// Block layouts of ConfigureGeometry. The chunked ones serve the 64-float block stage of the
// pipeline and keep every length a multiple of 64 floats.
enum class BlockGeometry : unsigned char {
    perSample,          // latency 2N, ring hop + 2, read one float per pushed float
    chunked,            // latency 2N - 64, ring hop, read 64 floats per pushed chunk
    chunkedLookahead,   // as chunked, with 2*ov more latency for stages that look ahead
    chunkedHalfOverlap, // as chunked with ov = N/2 whatever the shift, linear window
};

class ProcessingObject {
public:
    static constexpr int kMaxFftSize = 8192;   // frames
    static constexpr int kBlockFloats = 16384; // input block and output ring
    static constexpr int kDryFloats = 32768;   // dry delay line
    static constexpr int kChunkFloats = 64;    // the pipeline's block of 32 stereo frames

    static constexpr int kAllBins = kMaxFftSize / 2 + 1; // every bin 0 .. N/2 may be nonzero

    ProcessingObject();
    virtual ~ProcessingObject() = default;
    ProcessingObject(const ProcessingObject&) = delete;
    ProcessingObject& operator=(const ProcessingObject&) = delete;

    // Restores the class's default parameters; the base clears `active`.
    virtual void Reset();
    // Consumes the full input block and appends exactly hopFloats floats to the ring. The
    // base version is a pure delay: it copies the block unchanged.
    virtual void ProcessBlock();

    // Geometry. ConfigureGeometry recomputes the block layout from N and the overlap shift,
    // rebuilds the window and restarts the stream: input block, ring and dry delay are
    // cleared and the overlap stores are cleared by the next frame operations, so the
    // object behaves like a new one. The shift is bounded to [0, log2 N - 1] (ov >= 1), and
    // the chunked layouts keep ov >= 32 frames and N >= 64 so their lengths stay multiples
    // of the 64-float chunk.
    void ConfigureGeometry(BlockGeometry geometry, int shift);
    // Size fields from log2 N, bounded to [2, 13]; the caller then reconfigures.
    void SetSizeFields(int log2Size);
    // The stage's own layout (blockLayout) at overlap shift `shift`, then BlocksConfigured.
    void ConfigureBlocks(int shift);
    // New transform size (log2 N) in the same layout and shift: FftSizeChanged, then
    // ConfigureBlocks(overlapShift).
    void SetFftSize(int log2Size);

    // Streaming, called by the pipeline. PushSample, PushSampleGated, PullSample and
    // PullSampleAndDry belong to the per-sample layout; PushChunk, PullChunk and
    // PullChunkAndDry to the chunked ones. The dry line of the *AndDry and difference reads
    // runs from the first float, so the dry value always belongs to the same moment as the
    // processed one. Chunk reads before the first block return the object's own zeroed chunk.
    inline void PushSample(float& x);
    // `frames` copies of the frame (left, right) pushed as PushSample would push them one
    // float at a time (a zero-order hold, as the upsamplers are fed); the 2 x frames floats
    // read back go to `out`. The same results as the single pushes, with the stream position
    // kept in registers over the run.
    void PushHeldFrame(float left, float right, int frames, float* out);
    inline void PushSampleGated(float x, bool enable);
    inline void PullSample(float& x, bool difference);
    void PushChunk(const float* source);
    void PullChunk(float*& chunk, bool difference);
    inline void PullSampleAndDry(float& x, float& dry);
    void PullChunkAndDry(float*& chunk, float* dry, bool difference);

    // Runs of the per-float operations for a caller that has many floats at once. Each gives
    // exactly the result of its loop of single operations (the same floats in the same order,
    // the block processed at the same float), but works in spans between block boundaries.
    //   PushPullSpan: values[i] through PushSampleGated(values[i], true) and then
    //     PullSample(values[i], difference), for i < count.
    //   PushPullDrySpan: PushSampleGated(in[i], true), then out[i] = in[i] and
    //     PullSampleAndDry(out[i], dry[i]).
    //   PushSpan: PushSampleGated(values[i], true) alone.
    //   PushSampleSpan: values[i] through PushSample(values[i]): ungated, so it serves the
    //     objects that are driven by PushSample and never set `active`.
    void PushPullSpan(float* values, int count, bool difference);
    void PushPullDrySpan(const float* in, float* out, float* dry, int count);
    void PushSpan(const float* values, int count);
    void PushSampleSpan(float* values, int count);

    // Runs for an object that takes two floats for each value of its own channel, the value
    // and then its reference (an object of a clipper pair), where a run interleaves both
    // channels: value i is of the own channel when (i & 1) == ownParity. Each stops before
    // the value whose second push would complete a block, so that the caller can prepare
    // the block (the pair's drive) and take that value through the single operations, and
    // each does nothing while the object is in its bypass. They return the first value they
    // leave.
    //   PushPairRun: values[i], references[i] through PushSampleGated for i = from,
    //     from + 2, ... (the caller starts on the own channel).
    //   PushPairPullRun: for every i from `from` on, those pushes when i is of the own
    //     channel, then values[i] through PullSample(values[i], false).
    inline int PushPairRun(const float* values, const float* references, int from, int count);
    inline int PushPairPullRun(float* values, const float* references, int from, int count,
                               int ownParity);

    // Asks for the cache lines that the next `count` floats of streaming read and write, all
    // at once: the transforms of the other objects have evicted them since the last run.
    inline void PrefetchRun(int count) const;

    // The stream position, for callers that schedule runs of several objects.
    int BlockFill() const { return fillCount; }          // floats already in the input block
    bool OutputStarted() const { return readStep != 0; } // a block boundary has passed
    int RingLength() const { return ringLength; }        // floats of the output ring in use
    int BypassOffset() const { return bypassOffset; }    // see bypassOffset

    // Geometry and running state
    int latencyFloats; // length of the dry delay; the object's latency in floats
    float sampleRate;  // Hz, written by the pipeline
    int overlapShift;  // quality: ov = (N/2) >> overlapShift
    int hopFloats;     // block length, 2*(N - ov)
    float meanLeft;    // DC of the current frame, carried from analysis to synthesis
    float meanRight;
    bool buffersValid; // false: zero input block, ring and dry delay before next block
    int fftSizeLog2;
    int fftSize;            // N, frames
    int overlap;            // ov, frames
    bool windowAtSynthesis; // false: analysis windows and removes DC; true: synthesis windows
    int fftMask;            // N - 1
    int halfSize;           // N/2, the bins the stages process
    int halfMask;           // N/2 - 1
    bool active;            // processing (true) or delayed bypass (false); latched per block
    BlockGeometry blockLayout = BlockGeometry::perSample; // what ConfigureBlocks applies

    alignas(16) float window[kMaxFftSize]; // edge window, first ov entries used

protected:
    // The block a derived class's ProcessBlock consumes and the ring it appends to. The
    // input block and the ring carry one chunk of margin beyond the largest hop.
    alignas(16) float inputBlock[kBlockFloats + kChunkFloats];
    alignas(16) float outputRing[kBlockFloats + kChunkFloats];
    int ringLength; // floats of outputRing in use
    int ringWrite;  // next write position in outputRing

    // Frame operations, for the derived classes' ProcessBlock. `tail` is the caller's overlap
    // store of ov frames (2*ov floats); `s` is the decimation exponent, bounded so that
    // 2^s <= ov and N >> s >= 4. Bin k of the spectrum always stands for k * sampleRate / N.

    // Frame from the overlap store and the input block, every 2^s-th frame, windowed and
    // without its mean unless windowAtSynthesis; transformed at size N >> s, rescaled by 2^s,
    // and emptied from bin (N/2) >> s up to N/2 when decimating.
    void AnalyzeFrame(float* tail, SpectrumFrame* spectrum, int s);
    // AnalyzeFrame for a stage that only uses bins [0, bins) and zeroes the others up to
    // N/2 itself: the transform may leave bins from `bins` on undefined (kAllBins: every
    // bin, as AnalyzeFrame).
    void AnalyzeFrameBelow(float* tail, SpectrumFrame* spectrum, int s, int bins);
    // Full size, mean always removed, window only when windowAtSynthesis is false, raw
    // transform of N frames.
    void AnalyzeFrameFull(float* tail, SpectrumFrame* spectrum);
    // Inverse transform at size N >> s (bins 0 .. M/2; the upper half is implied), edge fade,
    // window when windowAtSynthesis, DC restore, overlap-add of hopFloats floats into the
    // ring when `emit`, then the new overlap store.
    // keptBins: a stage that has set bins keptBins .. N/2 to exact zeros (a low-pass band)
    // says so, and the inverse skips the work on them.
    void SynthesizeFrame(SpectrumFrame* spectrum, float* tail, bool emit, int s,
                         int keptBins = kAllBins);
    // The same at full size with the fade reaching 0 at both ends; when `emit` is false the
    // N - ov output frames go to `out` (2*(N - ov) floats) instead of the ring.
    void SynthesizeFrameFull(SpectrumFrame* spectrum, float* tail, bool emit, float* out);

    // Pieces of AnalyzeFrame for analyses that work on the time frame before the transform.
    // Means over the N frames of overlap store and block (0 when windowAtSynthesis).
    void ComputeFrameMeans(float* tail, bool always);
    // Real slots of spectrum[0 .. N >> s) from the frame minus the means, every 2^s-th frame,
    // optionally windowed; then the overlap store takes the block's last ov frames.
    void FillFrame(float* tail, SpectrumFrame* spectrum, int s, bool applyWindow);
    // The analysis window on a filled, unwindowed frame.
    void WindowFrame(SpectrumFrame* spectrum, int s) const;
    // Transform at size N >> s and, when decimating, the rescaling and emptying of the band
    // above the reduced Nyquist frequency.
    void TransformFrame(SpectrumFrame* spectrum, int s) const;
    // The same for a stage that only uses bins [0, bins) (kAllBins: all), as
    // AnalyzeFrameBelow.
    void TransformFrameBelow(SpectrumFrame* spectrum, int s, int bins) const;
    // True while the first block after a restart of the stream (construction, a new
    // geometry, or buffersValid false) is processed: a derived class then clears the stores
    // of processed signal it keeps itself, as the base clears the overlap stores.
    bool RestartPending() const { return storesPending; }
    // The bounded decimation exponent actually used for a requested s.
    int EffectiveShift(int s) const;

    // Appends `count` floats to the output ring, wrapping at ringLength.
    void AppendToRing(const float* source, int count);
    // A stage whose partner takes its output keeps its ring silent; a bypass block before
    // its first processed one may have written into it: that is cleared, once.
    void SilenceRing();

    // Hooks of ConfigureBlocks and SetFftSize for the stores a derived class keeps itself:
    // after a new geometry (the stream restarted), and before a new size takes effect.
    virtual void BlocksConfigured() {}
    virtual void FftSizeChanged() {}

private:
    // The stream's cursors and the dry line: only the streaming operations move them.
    int bypassOffset; // hopFloats - 2*ov: read offset of the bypass while inactive
    int fillCount;    // floats already in the input block
    int ringRead;     // next read position in outputRing
    int readStep;     // 0 until the first block has been processed, then 1
    int dryIndex;     // position in dryDelay
    alignas(16) float dryDelay[kDryFloats]; // unprocessed input, latencyFloats behind

    void CompleteBlock();
    // The pulls of the span operations: PullSample or PullSampleAndDry for `count` floats.
    void PullRun(float* values, int count, bool difference);
    void PullDryRun(float* values, float* dry, int count);
    // Up to `count` floats into the input block, no further than its end; returns how many.
    int FillBlock(const float* values, int count);
    void ClearStreamBuffers();
    void ClearStoreIfPending(float* tail) const;
    // FillFrame at full rate and the transform in one: the first pass of the transform
    // reads the frame from the overlap store and the input block, so the frame is never
    // written out (see RealFftOfFrame).
    void TransformInPlace(float* tail, SpectrumFrame* spectrum, bool applyWindow, int bins);
    void BuildWindow(bool linear);
    void Synthesize(SpectrumFrame* spectrum, float* tail, bool emit, int s, bool fullFade,
                    float* out, int keptBins);
    // Chunk reads: the dry line advances by one chunk; the ring hands out its next chunk
    // (minus dry when given), or silence before the first block.
    void AdvanceDryChunk();
    void TakeChunk(float*& chunk, const float* dry);

    // Set when the buffers were cleared: the overlap stores handed to the frame operations
    // of the next block are cleared too, so a restarted stage replays no stale overlap.
    bool storesPending;
    // Returned by the chunk reads before the first block; the caller may write into it.
    alignas(16) float silentChunk[kChunkFloats];
};

// ---- per-float streaming, inline because every stage calls it once per float ----

inline void ProcessingObject::PrefetchRun(int count) const {
    for (int i = 0; i < count; i += 16) {
        __builtin_prefetch(inputBlock + fillCount + i, 1);
        __builtin_prefetch(outputRing + ringRead + i, 0);
        __builtin_prefetch(dryDelay + dryIndex + i, 1);
    }
}

inline void ProcessingObject::PushSample(float& x) {
    inputBlock[fillCount++] = x;
    if (fillCount >= hopFloats) {
        CompleteBlock();
    }
    x = outputRing[ringRead];
    ringRead += readStep;
    if (ringRead >= ringLength) {
        ringRead = 0;
    }
}

// ---- the pair runs, inline in the clipper pair's loop ----

inline int ProcessingObject::PushPairRun(const float* values, const float* references, int from,
                                         int count) {
    if (!active) {
        return from;
    }
    // Pairs whose second float still leaves the block incomplete.
    const int fitting = (hopFloats - fillCount - 1) / 2;
    const int end = std::min(count, from + 2 * fitting);
    float* block = inputBlock + fillCount;
    int i = from;
    for (; i < end; i += 2) {
        block[0] = values[i];
        block[1] = references[i];
        block += 2;
    }
    fillCount = static_cast<int>(block - inputBlock);
    return i;
}

inline int ProcessingObject::PushPairPullRun(float* values, const float* references, int from,
                                             int count, int ownParity) {
    if (!active) {
        return from;
    }
    // The values up to the one whose pushes complete the block.
    const int ownStart = from + ((from & 1) != ownParity ? 1 : 0);
    const int end = std::min(count, ownStart + 2 * ((hopFloats - fillCount - 1) / 2));
    float* block = inputBlock + fillCount;
    const float* ring = outputRing;
    int read = ringRead;
    if (readStep == 1 && read + (end - from) < ringLength) {
        // The usual case, the read not wrapping: the own channel's values go in before the
        // run of the ring's floats takes their places.
        for (int j = ownStart; j < end; j += 2) {
            block[0] = values[j];
            block[1] = references[j];
            block += 2;
        }
        std::copy_n(ring + read, end - from, values + from);
        read += end - from;
    } else {
        const int step = readStep;
        for (int j = from; j < end; ++j) {
            if ((j & 1) == ownParity) {
                block[0] = values[j];
                block[1] = references[j];
                block += 2;
            }
            values[j] = ring[read];
            read += step;
            if (read >= ringLength) {
                read = 0;
            }
        }
    }
    fillCount = static_cast<int>(block - inputBlock);
    ringRead = read;
    return end;
}

inline void ProcessingObject::PushSampleGated(float x, bool enable) {
    if (!active) {
        // Bypass: the float of 2*ov floats ago keeps the latency of the processed path.
        int bypass = fillCount + bypassOffset;
        if (bypass >= hopFloats) {
            bypass -= hopFloats;
        }
        outputRing[ringWrite] = inputBlock[bypass];
        if (++ringWrite >= ringLength) {
            ringWrite = 0;
        }
        inputBlock[fillCount++] = x;
        if (fillCount >= hopFloats) {
            fillCount = 0;
            readStep = 1;
            active = enable;
        }
        return;
    }
    inputBlock[fillCount++] = x;
    if (fillCount >= hopFloats) {
        CompleteBlock();
        active = enable;
    }
}

inline void ProcessingObject::PullSample(float& x, bool difference) {
    if (difference) {
        const float dry = dryDelay[dryIndex];
        dryDelay[dryIndex] = x;
        if (++dryIndex >= latencyFloats) {
            dryIndex = 0;
        }
        x = outputRing[ringRead] - dry;
    } else {
        x = outputRing[ringRead];
    }
    ringRead += readStep;
    if (ringRead >= ringLength) {
        ringRead = 0;
    }
}

inline void ProcessingObject::PullSampleAndDry(float& x, float& dry) {
    // The dry line runs from the first float, so dry always belongs to the same moment as
    // the processed float, also before the first block (both are zero then).
    dry = dryDelay[dryIndex];
    dryDelay[dryIndex] = x;
    if (++dryIndex >= latencyFloats) {
        dryIndex = 0;
    }
    if (readStep == 0) {
        x = 0.0f;
        return;
    }
    x = outputRing[ringRead];
    if (++ringRead >= ringLength) {
        ringRead = 0;
    }
}

} // namespace quorvane
