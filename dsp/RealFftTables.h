#pragma once

#include "dsp/RealFft.h"
#include "dsp/SpectrumFrame.h"
#include "dsp/VectorOpsAvx.h"

// Internal to the transform: the immutable twiddle tables and the kernel that reads them.

namespace quorvane::fft_detail {

// One Stockham pass of the half-size complex transform. Twiddle j (1 .. radix-1) of group p
// is W^(j*p) with W = exp(-2 pi i / length), stored as two 4-float vectors so a butterfly
// multiplies both channels without shuffling the twiddle: re = (c, c, c, c) and
// im = (-s', s', -s', s') where W^(j*p) = c + i*s'. Vector (j-1)*groups + p starts at
// float offset 4 * ((j-1)*groups + p) of re and of im.
struct PassTwiddles {
    int length = 0; // sub-transform length of this pass, complex points
    int radix = 0;  // 2 or 4
    int stride = 0; // distance between the points of one butterfly's inputs, in groups
    const float* re = nullptr;
    const float* im = nullptr;
};

inline constexpr int kMaxPasses = 8;

// Everything one transform size needs. The final stage untangles the two half-length
// transforms into the real spectrum; its twiddle k is U_k = -i/2 * exp(-2 pi i k / N) for
// k in [0, N/4], in the same two-vector form. The inverse reuses it conjugated and doubled
// (i * exp(2 pi i k / N) = 2 conj U_k) to tangle the spectrum back into one half-length one.
struct SizeTables {
    int passCount = 0;
    PassTwiddles passes[kMaxPasses];
    const float* finalRe = nullptr;
    const float* finalIm = nullptr;
};

// The vector kernel (dsp/VectorOps.h: SSE2 on x86, plain C++ elsewhere); one 4-float
// vector holds one SpectrumFrame.
void VectorKernel(SpectrumFrame* data, int m, const SizeTables& tables);
// The inverse of a conjugate-symmetric spectrum from its bins 0 .. N/2, times `scale`.
void InverseVectorKernel(SpectrumFrame* data, int m, const SizeTables& tables, float scale);

// The inverse for a spectrum known to be zero from bin keptBins up to N/2 (a low-pass band):
// the butterflies that have only those zeros to combine are skipped. The same values as the
// full inverse, except that a zero may come out with the other sign; keptBins > N/4 runs
// the full inverse.
void InverseVectorKernelBounded(SpectrumFrame* data, int m, const SizeTables& tables, float scale,
                                int keptBins);

// The same two on 8-float vectors (dsp/VectorOpsAvx.h), bit for bit the results of the
// vector kernel; only for processors where simd::CpuHasAvx() holds. Sizes below
// 2^kMinAvxFftLog2 run the vector kernel.
inline constexpr int kMinAvxFftLog2 = 6;
#if QUORVANE_VECTORS_AVX
void AvxKernel(SpectrumFrame* data, int m, const SizeTables& tables);
void InverseAvxKernel(SpectrumFrame* data, int m, const SizeTables& tables, float scale);
void InverseAvxKernelBounded(SpectrumFrame* data, int m, const SizeTables& tables, float scale,
                             int keptBins);
#endif

using ForwardKernel = void (*)(SpectrumFrame*, int, const SizeTables&);
using InverseKernel = void (*)(SpectrumFrame*, int, const SizeTables&, float);
using InverseBoundedKernel = void (*)(SpectrumFrame*, int, const SizeTables&, float, int);

// RealFftOfFrame on each kernel: the first pass computes its input frames from the
// sources, and with a bins bound the later passes and the final stage skip what feeds only
// the bins above it.
void VectorKernelOfFrame(SpectrumFrame* data, int m, const SizeTables& tables,
                         const AnalysisFrame& frame, int bins);
// RealFftBelow on each kernel: a filled frame, the passes pruned as above.
void VectorKernelBelow(SpectrumFrame* data, int m, const SizeTables& tables, int bins);
#if QUORVANE_VECTORS_AVX
void AvxKernelOfFrame(SpectrumFrame* data, int m, const SizeTables& tables,
                      const AnalysisFrame& frame, int bins);
void AvxKernelBelow(SpectrumFrame* data, int m, const SizeTables& tables, int bins);
#endif
using FrameKernel = void (*)(SpectrumFrame*, int, const SizeTables&, const AnalysisFrame&, int);
using PrunedKernel = void (*)(SpectrumFrame*, int, const SizeTables&, int);

// The shared tables of size 2^m, m in [2, 13], and the kernels RealFft and InverseRealFft
// run on this processor (chosen once, when the tables are built).
const SizeTables& TablesForSize(int m);
ForwardKernel SelectedForwardKernel();
InverseKernel SelectedInverseKernel();
InverseBoundedKernel SelectedInverseBoundedKernel();
FrameKernel SelectedFrameKernel();
PrunedKernel SelectedPrunedKernel();

} // namespace quorvane::fft_detail
