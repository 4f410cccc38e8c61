/*
 * Checks bit for bit that transforming a stereo frame straight from its sources equals writing the
 * frame out first and transforming that. Seeded noise supplies the stored overlap, the new block,
 * the window and the means. The first suite compares the two routes for each kernel, size and
 * overlap, the second checks transforms limited to the low bins, and the third pushes samples
 * through two recording stages and compares their spectra. An in-place call rewrites the overlap
 * store it reads, so a reference frame has to be built from the sources before that call, or from
 * a fresh set with the same seed.
 */
#include "dsp/ProcessingObject.h"
#include "dsp/RealFft.h"
#include "dsp/RealFftTables.h"
#include "dsp/VectorOpsAvx.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {
namespace {

// The transform read from the frame's sources must give the bits of the frame written out
// and transformed, on each kernel; the pruned one those bits on the bins it keeps.

struct KernelCase {
    std::string name;
    fft_detail::ForwardKernel filled; // on a frame written into the real slots
    fft_detail::FrameKernel inPlace;  // on the frame's sources
    fft_detail::PrunedKernel below;   // on a filled frame, with a bins bound
    bool needsAvx;
};

// The three Selected wrappers fit the public entry points to the kernel signatures. Those
// functions take only m, so the tables argument is dropped.
void SelectedFilled(SpectrumFrame* data, int m, const fft_detail::SizeTables&) {
    RealFft(data, m);
}
void SelectedInPlace(SpectrumFrame* data, int m, const fft_detail::SizeTables&,
                     const AnalysisFrame& frame, int bins) {
    RealFftOfFrame(data, m, frame, bins);
}
void SelectedBelow(SpectrumFrame* data, int m, const fft_detail::SizeTables&, int bins) {
    RealFftBelow(data, m, bins);
}

const KernelCase kKernels[] = {
    {"Vector", fft_detail::VectorKernel, fft_detail::VectorKernelOfFrame,
     fft_detail::VectorKernelBelow, false},
#if QUORVANE_VECTORS_AVX
    {"Avx", fft_detail::AvxKernel, fft_detail::AvxKernelOfFrame, fft_detail::AvxKernelBelow, true},
#endif
    {"Selected", SelectedFilled, SelectedInPlace, SelectedBelow, false},
};

// The sources of one analysis frame of N frames with overlap ov: noise on the 16-bit scale
// with a DC offset per channel, the means near that offset, a window rising from 0 to 1.
struct FrameSources {
    // Interleaved stereo: tail has 2 * ov floats and block the other 2 * (frames - ov), so N = 16
    // with ov = 4 gives 8 and 24. The same frames, ov and seed draw the same numbers in the same
    // order, which lets a test rebuild sources that a transform has already changed.
    FrameSources(int frames, int ov, unsigned seed)
        : frames(frames), ov(ov), tail(2 * ov), block(2 * (frames - ov)), window(ov) {
        test::NoiseGenerator random(seed);
        for (std::vector<float>* run : {&tail, &block}) {
            for (std::size_t i = 0; i < run->size(); i += 2) {
                (*run)[i] = random.Symmetric(20000.0f) + 3000.0f;
                (*run)[i + 1] = random.Symmetric(10000.0f) - 1500.0f;
            }
        }
        for (int i = 0; i < ov; ++i) {
            // The random term makes the ramp irregular, so a kernel reading the wrong window index
            // gives different bits. The cap at 1 keeps the falling weight 1 - window from going
            // negative.
            window[i] = std::min(1.0f, random.Unit() * 0.2f +
                                           static_cast<float>(i) / static_cast<float>(ov));
        }
        meanLeft = 2999.5f + random.Unit();
        meanRight = -1500.25f + random.Unit();
    }

    // Hands out pointers into this object, so it must outlive the transform. A null window asks
    // for an unwindowed frame. The transform writes through the tail pointer, so one set of
    // sources serves one in-place call.
    AnalysisFrame Frame(bool windowed) {
        return {tail.data(), block.data(), windowed ? window.data() : nullptr,
                meanLeft,    meanRight,    ov};
    }

    // The frame in the real slots, sample by sample from its definition; the imaginary
    // slots hold noise the transform must ignore.
    std::vector<SpectrumFrame> Filled(bool windowed) const {
        std::vector<SpectrumFrame> data(frames);
        for (int i = 0; i < frames; ++i) {
            float sample[2];
            for (int c = 0; c < 2; ++c) {
                const float mean = c == 0 ? meanLeft : meanRight;
                // With N = 16 and ov = 4, samples 0 to 3 come from the tail under the rising
                // window and 4 to 15 from the block. Of those, 12 to 15 are weighted by 1 -
                // window[0] to 1 - window[3], and 4 to 11 only lose the mean. At ov = N / 2 no
                // such flat middle is left.
                if (i < ov) {
                    const float x = tail[2 * i + c] - mean;
                    sample[c] = windowed ? x * window[i] : x;
                } else {
                    const float x = block[2 * (i - ov) + c] - mean;
                    const bool falling = windowed && i >= frames - ov;
                    sample[c] = falling ? x * (1.0f - window[i - (frames - ov)]) : x;
                }
            }
            data[i] = {sample[0], 1e9f, sample[1], -1e9f};
        }
        return data;
    }

    int frames;
    int ov;
    std::vector<float> tail;
    std::vector<float> block;
    std::vector<float> window;
    float meanLeft = 0.0f;
    float meanRight = 0.0f;
};

// Whatever the output buffer held before must not matter.
std::vector<SpectrumFrame> StaleBuffer(int frames) {
    std::vector<SpectrumFrame> data(frames);
    for (int i = 0; i < frames; ++i) {
        // Large values that differ from slot to slot, so a stale slot that leaks into the result
        // shows up in the bit comparison.
        const float v = static_cast<float>(i % 7) * 1e7f;
        data[i] = {v, -v, 3.0f * v, 1e30f};
    }
    return data;
}

// Stricter than comparing floats: 0.0 and -0.0 count as different, while NaNs with equal bits
// count as the same.
bool SameBits(const SpectrumFrame& a, const SpectrumFrame& b) {
    return std::memcmp(&a, &b, sizeof(SpectrumFrame)) == 0;
}

// First of bins [0, count) where a and b differ in any bit, or -1.
int FirstDifferentBin(const std::vector<SpectrumFrame>& a, const std::vector<SpectrumFrame>& b,
                      int count) {
    for (int k = 0; k < count; ++k) {
        if (!SameBits(a[k], b[k])) {
            return k;
        }
    }
    return -1;
}

void SkipWithoutAvx(const KernelCase& kernel) {
    if (kernel.needsAvx && !simd::CpuHasAvx()) {
        GTEST_SKIP() << "this processor has no AVX kernel";
    }
}

// ---- the whole transform, every overlap a block stage can have and odd ones ----

struct OverlapCase {
    std::string name;
    int (*of)(int frames);
};

// For N = 64 these give 32, 16, 4, 1, 3 and 31 frames. The std::max and std::min calls matter at
// small sizes: N / 16 would be 0 for N = 8, and an overlap above N / 2 would leave the block too
// short to refill the store.
const OverlapCase kOverlaps[] = {
    {"Half", [](int n) { return n / 2; }},
    {"Quarter", [](int n) { return std::max(1, n / 4); }},
    {"Sixteenth", [](int n) { return std::max(1, n / 16); }},
    {"One", [](int) { return 1; }},
    {"Three", [](int n) { return std::min(3, n / 2); }},
    {"HalfLessOne", [](int n) { return std::max(1, n / 2 - 1); }},
};

class InPlaceFrame
    : public ::testing::TestWithParam<std::tuple<KernelCase, int, OverlapCase, bool>> {};

TEST_P(InPlaceFrame, GivesTheBitsOfTheFilledFrameAndRefillsTheStore) {
    const auto& [kernel, m, overlap, windowed] = GetParam();
    SkipWithoutAvx(kernel);
    const int frames = 1 << m;
    FrameSources sources(frames, overlap.of(frames), 700u + static_cast<unsigned>(m));
    const fft_detail::SizeTables& tables = fft_detail::TablesForSize(m);

    // Must come before the in-place call, which overwrites the tail that Filled reads.
    std::vector<SpectrumFrame> filled = sources.Filled(windowed);
    kernel.filled(filled.data(), m, tables);
    std::vector<SpectrumFrame> inPlace = StaleBuffer(frames);
    // The final 0 is the bins bound and asks for the whole spectrum.
    kernel.inPlace(inPlace.data(), m, tables, sources.Frame(windowed), 0);

    EXPECT_EQ(FirstDifferentBin(filled, inPlace, frames), -1);
    // The block holds N - ov frames, so its last ov start at frame N - 2 * ov. For N = 16 and ov =
    // 4 that is frame 8 of 12, float 16; at ov = N / 2 the offset is 0 and the whole block becomes
    // the store.
    const float* lastFrames = sources.block.data() + 2 * (frames - 2 * sources.ov);
    EXPECT_EQ(std::memcmp(sources.tail.data(), lastFrames, sizeof(float) * 2 * sources.ov), 0)
        << "the overlap store must hold the block's last ov frames";
}

// Range leaves out its end, hence the + 1 to include the largest size. A name reads like
// Vector_N16_Quarter_Windowed.
INSTANTIATE_TEST_SUITE_P(AllSizes, InPlaceFrame,
                         ::testing::Combine(::testing::ValuesIn(kKernels),
                                            ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1),
                                            ::testing::ValuesIn(kOverlaps), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_N" +
                                    std::to_string(1 << std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).name +
                                    (std::get<3>(info.param) ? "_Windowed" : "_Unwindowed");
                         });

// ---- the pruned transform: the bins below the bound as the whole transform has them ----

struct BoundCase {
    std::string name;
    int (*of)(int frames); // the bins bound for N frames
};

// The bounds sit on and beside the fractions N / 8, N / 4 and N / 2. For N = 64 they are 1, 2, 3,
// 17, 8, 9, 15, 16, 17, 32, 33 and 0, the last two asking for the whole spectrum.
const BoundCase kBounds[] = {
    {"One", [](int) { return 1; }},
    {"Two", [](int) { return 2; }},
    {"Three", [](int n) { return std::min(3, n / 2); }},
    {"Seventeen", [](int n) { return std::min(17, n / 2); }},
    {"Eighth", [](int n) { return std::max(1, n / 8); }},
    {"EighthPlusOne", [](int n) { return n / 8 + 1; }},
    {"QuarterLessOne", [](int n) { return std::max(1, n / 4 - 1); }},
    {"Quarter", [](int n) { return n / 4; }},
    {"QuarterPlusOne", [](int n) { return n / 4 + 1; }},
    {"Half", [](int n) { return n / 2; }},
    {"HalfPlusOne", [](int n) { return n / 2 + 1; }},
    {"Zero", [](int) { return 0; }},
};

class PrunedFrame : public ::testing::TestWithParam<std::tuple<KernelCase, int, BoundCase>> {};

TEST_P(PrunedFrame, KeepsTheBitsOfEveryBinBelowItsBound) {
    const auto& [kernel, m, bound] = GetParam();
    SkipWithoutAvx(kernel);
    const int frames = 1 << m;
    const int bins = bound.of(frames);
    const fft_detail::SizeTables& tables = fft_detail::TablesForSize(m);
    FrameSources sources(frames, frames / 2, 900u + static_cast<unsigned>(m));
    // Copied before the first transform refills the tail, so both in-place calls start from the
    // same overlap.
    FrameSources copy = sources;

    std::vector<SpectrumFrame> whole = StaleBuffer(frames);
    kernel.inPlace(whole.data(), m, tables, sources.Frame(true), 0);
    std::vector<SpectrumFrame> pruned = StaleBuffer(frames);
    kernel.inPlace(pruned.data(), m, tables, copy.Frame(true), bins);
    // Built from new sources with the same seed, because by now both earlier sets have had their
    // tails replaced.
    std::vector<SpectrumFrame> filled =
        FrameSources(frames, frames / 2, 900u + static_cast<unsigned>(m)).Filled(true);
    kernel.below(filled.data(), m, tables, bins);

    // 0 and bounds above N/2 ask for the whole spectrum, both halves.
    const int checked = bins == 0 || bins > frames / 2 ? frames : bins;
    EXPECT_EQ(FirstDifferentBin(whole, pruned, checked), -1) << bins << " bins, in place";
    EXPECT_EQ(FirstDifferentBin(whole, filled, checked), -1) << bins << " bins, filled frame";
    // A bound limits the bins, not the upkeep of the overlap store, which must come out the same
    // as after a whole transform.
    EXPECT_EQ(copy.tail, sources.tail);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, PrunedFrame,
                         ::testing::Combine(::testing::ValuesIn(kKernels),
                                            ::testing::Range(kMinFftLog2, kMaxFftLog2 + 1),
                                            ::testing::ValuesIn(kBounds)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_N" +
                                    std::to_string(1 << std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).name;
                         });

// ---- the frame operations of a block stage, block after block ----

// Records the spectrum of every block, analysed either by AnalyzeFrame (AnalyzeFrameFull)
// or by its pieces with the frame written out first; the ring gets the plain delay.
class AnalysisRecorder : public ProcessingObject {
public:
    AnalysisRecorder(int log2Size, BlockGeometry geometry, int shift, bool atSynthesis, bool full,
                     bool pieces)
        : full(full), pieces(pieces) {
        SetSizeFields(log2Size);
        ConfigureGeometry(geometry, shift);
        windowAtSynthesis = atSynthesis;
        buffersValid = true;
    }

    // Both routes leave their spectrum in the same buffer and carry analysisTail into the next
    // block. The recording comes before the base class call, so it holds this block's results
    // whatever that call changes.
    void ProcessBlock() override {
        SpectrumFrame* bins = spectrum.get();
        if (!pieces) {
            if (full) {
                AnalyzeFrameFull(analysisTail, bins);
            } else {
                AnalyzeFrame(analysisTail, bins, 0);
            }
        } else {
            // The means come first because the written frame has them subtracted. The last
            // argument of FillFrame turns the analysis window off when the window belongs to
            // synthesis.
            ComputeFrameMeans(analysisTail, full);
            FillFrame(analysisTail, bins, 0, !windowAtSynthesis);
            TransformFrame(bins, 0);
        }
        recorded.insert(recorded.end(), bins, bins + fftSize);
        means.push_back(meanLeft);
        means.push_back(meanRight);
        ProcessingObject::ProcessBlock();
    }

    bool full;
    bool pieces;
    // Initialized before the constructor body runs SetSizeFields, so the allocation cannot depend
    // on the log2Size passed in.
    std::unique_ptr<SpectrumFrame[]> spectrum = MakeSpectrumBuffer();
    // Starts as zeros, so the first block is analysed with silence before it. Only the first 2 *
    // overlap floats are compared at the end.
    float analysisTail[2 * kMaxFftSize] = {};
    // Spectra end to end, fftSize bins per block. With fftSize 2048, a reported index of 5000
    // means block 2, bin 904.
    std::vector<SpectrumFrame> recorded;
    std::vector<float> means;
};

struct StageCase {
    std::string name;
    int log2Size;
    BlockGeometry geometry;
    int shift;
    bool atSynthesis;
    bool full;
};

// Between them the rows cover all four combinations of atSynthesis and full.
const StageCase kStages[] = {
    {"PerSampleHalfOverlap", 11, BlockGeometry::perSample, 0, false, false},
    {"PerSampleEighthOverlap", 10, BlockGeometry::perSample, 2, false, false},
    {"PerSampleOneFrameOverlap", 4, BlockGeometry::perSample, 3, false, false},
    {"ChunkedQuarterOverlap", 12, BlockGeometry::chunked, 1, false, false},
    {"WindowAtSynthesis", 9, BlockGeometry::perSample, 0, true, false},
    {"FullWindowAtSynthesis", 10, BlockGeometry::perSample, 1, true, true},
    {"FullHalfOverlap", 8, BlockGeometry::chunkedHalfOverlap, 0, false, true},
};

class StageAnalysis : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageAnalysis, MatchesTheFilledFrameBlockAfterBlock) {
    const StageCase& c = GetParam();
    const auto make = [&](bool pieces) {
        return std::make_unique<AnalysisRecorder>(c.log2Size, c.geometry, c.shift, c.atSynthesis,
                                                  c.full, pieces);
    };
    auto inPlace = make(false);
    auto filled = make(true);
    // Five blocks, so the overlap store and the means carry over several times.
    const int floats = 5 * inPlace->hopFloats;
    test::NoiseGenerator random(42u);
    for (int i = 0; i < floats; i += 2) {
        float pair[2] = {random.Symmetric(20000.0f) + 3000.0f, random.Symmetric(9000.0f) - 800.0f};
        for (float x : pair) {
            // Copied before the first push, so a PushSample that writes back through its argument
            // cannot change what the second stage receives.
            float y = x;
            inPlace->PushSample(x);
            filled->PushSample(y);
        }
    }
    // Every hopFloats pushed floats must yield one block. This is an ASSERT because the comparison
    // below indexes into the vector.
    ASSERT_EQ(inPlace->recorded.size(), 5u * static_cast<std::size_t>(inPlace->fftSize));
    EXPECT_EQ(FirstDifferentBin(inPlace->recorded, filled->recorded,
                                static_cast<int>(filled->recorded.size())),
              -1);
    EXPECT_EQ(inPlace->means, filled->means);
    EXPECT_EQ(std::memcmp(inPlace->analysisTail, filled->analysisTail,
                          sizeof(float) * 2 * static_cast<std::size_t>(inPlace->overlap)),
              0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StageAnalysis, ::testing::ValuesIn(kStages),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace quorvane
