#pragma once

#include "dsp/SpectrumFrame.h"

// Plain references of the frame operations of the block framework (ProcessingObject's
// ComputeFrameMeans, FillFrame, WindowFrame and TransformFrameBelow), for their tests and
// benchmarks. Each takes the frame's sources as arguments: the overlap store `tail` of ov
// frames and the input `block` of N - ov frames, interleaved stereo, N = 2^log2Size; `window`
// is the rising edge of ov entries; s is the decimation exponent (2^s <= ov, N >> s >= 4).
// Allocation-free; the caller owns every buffer.

namespace quorvane::frame_detail {

// The means of the N frames (store, then block) per channel. The kernel sums in eight lanes
// (two vectors of left, right, left, right) and adds a last lone frame to the first two; the
// reference takes the sums lane by lane in that order, so both agree bit for bit.
void FrameMeansReference(const float* tail, const float* block, int log2Size, int ov,
                         float& meanLeft, float& meanRight);

// Frame position p (every 2^s-th) into the real slots of spectrum[p >> s], imaginary slots
// zero: the value less the channel's mean, times the window on the rising edge and one less
// the window on the falling edge when `applyWindow`; then the store takes the block's last ov
// frames. Bit for bit the kernel's values.
void FillFrameReference(float* tail, const float* block, const float* window, int log2Size, int ov,
                        int s, float meanLeft, float meanRight, bool applyWindow,
                        SpectrumFrame* spectrum);

// The analysis window on a filled frame of N >> s bins: all four values of the rising edge's
// bins times the window, of the falling edge's times one less it. Bit for bit.
void WindowFrameReference(SpectrumFrame* spectrum, const float* window, int log2Size, int ov,
                          int s);

// The plain double-precision transform of size N >> s, then, when decimating, the bins below
// both `bins` and the reduced Nyquist bin (N/2) >> s rescaled by 2^s, and bins (N/2) >> s ..
// N/2 zeroed. The kernel's transform rounds in single precision: bins below `bins` agree within
// the rounding of a float transform, the emptied ones exactly.
void TransformFrameBelowReference(SpectrumFrame* spectrum, int log2Size, int s, int bins);

// The synthesis of a frame (SynthesizeFrame, SynthesizeFrameFull) from its spectrum of N >> s
// bins: the imaginary parts of bins 0 and (N/2) >> s folded into their real parts, the inverse
// transform (the framework's own, which has its own reference), the edge fade (reaching 0 at
// both ends when `fullFade`), the window when `windowAtSynthesis`, the means back in the
// window's shape when either is nonzero, and the overlap-add: output frame i < N - ov (each
// frame of the decimated grid repeated 2^s times) into out[2 i], out[2 i + 1], the store
// added on the rising edge; then the store takes the falling edge (ov >> s frames). Frame by
// frame in the kernel's order of operations, so both agree bit for bit.
void SynthesisReference(SpectrumFrame* spectrum, float* tail, const float* window, int log2Size,
                        int ov, int s, bool fullFade, bool windowAtSynthesis, float meanLeft,
                        float meanRight, float* out);

} // namespace quorvane::frame_detail
