// The 4-float entry points of the stereo real FFT's vector kernel, on the vector path the
// build selected (SSE2, or the portable one).

#include "dsp/RealFftPasses.h"

namespace quorvane::fft_detail {

using namespace vector_kernel;

void VectorKernelOfFrame(SpectrumFrame* data, int m, const SizeTables& tables,
                         const AnalysisFrame& frame, int bins) {
    ForwardDriverOfFrame<Narrow>(data, m, tables, frame, bins);
}

void VectorKernelBelow(SpectrumFrame* data, int m, const SizeTables& tables, int bins) {
    ForwardDriverBelow<Narrow>(data, m, tables, bins);
}

void VectorKernel(SpectrumFrame* data, int m, const SizeTables& tables) {
    ForwardDriverBelow<Narrow>(data, m, tables, 0);
}

void InverseVectorKernel(SpectrumFrame* data, int m, const SizeTables& tables, float scale) {
    InverseDriver<Narrow>(data, m, tables, scale);
}

void InverseVectorKernelBounded(SpectrumFrame* data, int m, const SizeTables& tables, float scale,
                                int keptBins) {
    InverseDriverBounded<Narrow>(data, m, tables, scale, keptBins);
}

} // namespace quorvane::fft_detail
