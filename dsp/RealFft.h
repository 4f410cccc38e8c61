#pragma once

#include "dsp/SpectrumFrame.h"

// Stereo real FFT, the one transform of the processor.
//
// RealFft(data, m) transforms N = 2^m frames (2 <= m <= 13) in place. It reads only the real
// slots (leftReal, rightReal) of bins 0 .. N-1 as two real signals and writes, for every bin
// k in [0, N), the unnormalised DFT X[k] = sum_n x[n] exp(-2 pi i k n / N) of each channel
// (real part in the real slot, imaginary part in the imaginary slot), both halves of the
// spectrum included. Bins 0 and N/2 get an exact zero imaginary part. No scaling is applied.
// Sizes outside [2, 13] leave the data untouched.
//
// InverseRealFft(data, m, scale) is the inverse for a real signal: it reads bins 0 .. N/2 of
// a conjugate-symmetric spectrum (the upper half is implied, the imaginary parts of bins 0
// and N/2 are taken as zero) and writes, into bins 0 .. N-1, the time frames
// x[n] = scale * sum_k X[k] exp(2 pi i k n / N) in the real slots and zero in the imaginary
// slots. scale = 1/N undoes RealFft. Sizes outside [2, 13] leave the data untouched.
//
// The forward routine can also invert a conjugate-symmetric spectrum X, as the plain
// reference does: feed Re X[k] + Im X[k] as the real input and take (Re Y[n] + Im Y[n]) / N.
//
// The twiddle tables are built once, on first use or by PrepareRealFft(), and are immutable
// afterwards, so any number of threads may transform their own buffers at the same time.
// Building them also picks the kernel: two points per 8-float vector where the processor
// has AVX, one per 4-float vector elsewhere; both give the same bits.
// The data must be 16-byte aligned (SpectrumFrame guarantees it). No allocation happens
// per call; the transform uses up to 64 KiB of stack for its work area.

namespace quorvane {

inline constexpr int kMinFftLog2 = 2;
inline constexpr int kMaxFftLog2 = 13;

void RealFft(SpectrumFrame* data, int m);
void InverseRealFft(SpectrumFrame* data, int m, float scale);
// InverseRealFft of a spectrum whose bins keptBins .. N/2 are all zero (a low-pass band): it
// skips the work on those zeros. The same time frames, except that a frame the full inverse
// gives as -0 may come out as +0. keptBins >= N/2 + 1 is the full inverse.
void InverseRealFftBounded(SpectrumFrame* data, int m, float scale, int keptBins);

// The analysis frame of a block stage where it lies: N = 2^m frames, the first ov from the
// overlap store and the other N - ov from the input block, all interleaved stereo pairs.
// Frame i is
//   (tail[i] - mean) * window[i]                 for i < ov (rising edge),
//   block[i - ov] - mean                          for ov <= i < N - ov,
//   (block[i - ov] - mean) * (1 - window[i - (N - ov)])   for i >= N - ov (falling edge),
// per channel, in single precision and in that order of operations; with no window the
// edges are only mean-free. 1 <= ov <= N/2.
struct AnalysisFrame {
    float* tail;         // overlap store, ov frames; takes the block's last ov frames
    const float* block;  // input block, N - ov frames
    const float* window; // rising edge, ov entries; null: no window
    float meanLeft;      // subtracted from every left sample
    float meanRight;     // and from every right one
    int overlap;         // ov, frames
};

// RealFft of that frame as if it had been written into the real slots of data first, bit
// for bit, but read straight from its sources by the first pass; the overlap store then
// takes the block's last ov frames. With bins in [1, N/2] only bins [0, bins) are sure to be
// written: the passes skip the butterflies that feed nothing else, and the other bins are
// left undefined, for a stage that zeroes them anyway (a low-pass ramp); bins 0 or above N/2
// give the whole spectrum. Sizes outside [2, 13] leave data and store untouched.
void RealFftOfFrame(SpectrumFrame* data, int m, const AnalysisFrame& frame, int bins);
// RealFft with the same bins bound, on a frame already in the real slots.
void RealFftBelow(SpectrumFrame* data, int m, int bins);

// Builds the tables now (start-up), so the first block does not pay for it.
void PrepareRealFft();

// Plain textbook transform with the same contract, in double precision, one channel at a
// time: the reference the optimised routine is tested and timed against.
void RealFftReference(SpectrumFrame* data, int m);

} // namespace quorvane
