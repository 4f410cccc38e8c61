// The frame operations of the block framework held to their plain references: the frame
// means, the filled frame and its window and the synthesis (bit for bit) and the transform of
// a decimated frame (within float rounding), on sizes, overlaps and decimations the stages use, the
// one-frame overlap and the first block after a restart among them.

#include "dsp/FrameReferences.h"
#include "dsp/ProcessingObject.h"
#include "support/Bits.h"
#include "support/CaseName.h"
#include "support/Noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvane {
namespace {

using test::PrintTo;

// A block stage that only hands its frame operations to the test.
class FrameProbe : public ProcessingObject {
public:
    FrameProbe(int log2Size, BlockGeometry geometry, int shift) {
        SetSizeFields(log2Size);
        ConfigureGeometry(geometry, shift);
        buffersValid = true;
    }
    // One block of silence through the base's delay: the overlap stores count as kept.
    void PassFirstBlock() {
        std::vector<float> silence(static_cast<std::size_t>(hopFloats));
        PushSampleSpan(silence.data(), hopFloats);
    }
    float* Block() { return inputBlock; }
    // The floats the next synthesis appends to the ring, once it has.
    std::vector<float> Appended(int from, int count) const {
        std::vector<float> values(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            values[static_cast<std::size_t>(i)] = outputRing[(from + i) % RingLength()];
        }
        return values;
    }
    int RingWrite() const { return ringWrite; }
    using ProcessingObject::ComputeFrameMeans;
    using ProcessingObject::EffectiveShift;
    using ProcessingObject::FillFrame;
    using ProcessingObject::SynthesizeFrame;
    using ProcessingObject::SynthesizeFrameFull;
    using ProcessingObject::TransformFrameBelow;
    using ProcessingObject::WindowFrame;
};

struct FrameCase {
    const char* name;
    int log2Size;
    BlockGeometry geometry;
    int shift; // overlap shift
    int s;     // decimation asked for
    bool restart;
};

const FrameCase kFrameCases[] = {
    {"HalfOverlap", 11, BlockGeometry::perSample, 0, 0, false},
    {"EighthOverlap", 10, BlockGeometry::perSample, 2, 0, false},
    {"OneFrameOverlap", 4, BlockGeometry::perSample, 3, 0, false},
    {"ThreeFrameHop", 2, BlockGeometry::perSample, 1, 0, false},
    {"ChunkedQuarterOverlap", 12, BlockGeometry::chunked, 1, 0, false},
    {"LargestSize", 13, BlockGeometry::perSample, 0, 0, false},
    {"DecimatedByFour", 12, BlockGeometry::perSample, 0, 2, false},
    {"DecimatedByTwoEighthOverlap", 9, BlockGeometry::perSample, 2, 1, false},
    {"DecimationBounded", 6, BlockGeometry::perSample, 4, 5, false},
    {"FirstBlockAfterARestart", 10, BlockGeometry::perSample, 1, 1, true},
};

struct FrameInputs {
    std::unique_ptr<FrameProbe> probe;
    std::vector<float> tail; // what the probe's store holds, as the references see it
    std::vector<float> block;
    int s;
};

// A probe whose input block and overlap store hold noise around a DC offset of each channel
// (the store zero when the stream has just restarted: the kernel clears it there).
FrameInputs MakeInputs(const FrameCase& c, std::vector<float>& store) {
    FrameInputs in;
    in.probe = std::make_unique<FrameProbe>(c.log2Size, c.geometry, c.shift);
    if (!c.restart) {
        in.probe->PassFirstBlock();
    }
    const int n = in.probe->fftSize;
    const int ov = in.probe->overlap;
    in.block =
        test::StereoNoise(2 * static_cast<std::size_t>(n - ov), 61, 30000.0f, 900.0f, -2500.0f);
    std::copy(in.block.begin(), in.block.end(), in.probe->Block());
    store = test::StereoNoise(2 * static_cast<std::size_t>(ov), 67, 30000.0f, 900.0f, -2500.0f);
    in.tail = c.restart ? std::vector<float>(store.size(), 0.0f) : store;
    in.s = in.probe->EffectiveShift(c.s);
    return in;
}

std::vector<float> Floats(const SpectrumFrame* frames, int count) {
    std::vector<float> values;
    for (int k = 0; k < count; ++k) {
        const SpectrumFrame& f = frames[k];
        values.insert(values.end(), {f.leftReal, f.leftImag, f.rightReal, f.rightImag});
    }
    return values;
}

class FrameOperations : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameOperations, MeansMatchTheReference) {
    const FrameCase& c = GetParam();
    std::vector<float> store;
    FrameInputs in = MakeInputs(c, store);
    FrameProbe& probe = *in.probe;
    probe.ComputeFrameMeans(store.data(), true);
    float left = 0.0f;
    float right = 0.0f;
    frame_detail::FrameMeansReference(in.tail.data(), in.block.data(), c.log2Size, probe.overlap,
                                      left, right);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(probe.meanLeft), std::bit_cast<std::uint32_t>(left));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(probe.meanRight), std::bit_cast<std::uint32_t>(right));
    // The means find the offsets: uniform noise of 30000 has a deviation of 17321, its mean
    // over N frames one of 17321 / sqrt(N), allowed six times; after a restart the store counts
    // as silence.
    const int n = probe.fftSize;
    const float share = static_cast<float>(n - probe.overlap) / static_cast<float>(n);
    EXPECT_NEAR(probe.meanRight, -2500.0f * (c.restart ? share : 1.0f),
                6.0f * 17321.0f / std::sqrt(static_cast<float>(n)));
}

TEST_P(FrameOperations, FilledAndWindowedFramesMatchTheReference) {
    const FrameCase& c = GetParam();
    for (const bool windowed : {true, false}) {
        std::vector<float> store;
        FrameInputs in = MakeInputs(c, store);
        FrameProbe& probe = *in.probe;
        probe.meanLeft = 900.25f;
        probe.meanRight = -2499.5f;
        const int n = probe.fftSize;
        const int bins = n >> in.s;
        std::vector<SpectrumFrame> spectrum(static_cast<std::size_t>(n));
        std::vector<SpectrumFrame> expected = spectrum;
        probe.FillFrame(store.data(), spectrum.data(), in.s, windowed);
        frame_detail::FillFrameReference(in.tail.data(), in.block.data(), probe.window, c.log2Size,
                                         probe.overlap, in.s, probe.meanLeft, probe.meanRight,
                                         windowed, expected.data());
        const std::vector<float> want = Floats(expected.data(), bins);
        ASSERT_EQ(test::FirstBitDifference(Floats(spectrum.data(), bins), want), want.size())
            << (windowed ? "windowed" : "unwindowed");
        EXPECT_EQ(test::FirstBitDifference(store, in.tail), store.size()) << "overlap store";
        if (!windowed) {
            probe.WindowFrame(spectrum.data(), in.s);
            frame_detail::WindowFrameReference(expected.data(), probe.window, c.log2Size,
                                               probe.overlap, in.s);
            const std::vector<float> windowedWant = Floats(expected.data(), bins);
            EXPECT_EQ(test::FirstBitDifference(Floats(spectrum.data(), bins), windowedWant),
                      windowedWant.size())
                << "window";
        }
    }
}

// The kernel transforms in float, the reference in double: the bins kept agree within 1e-5 of
// the largest (a few passes of float rounding give about 1e-6; a wrong rescale or bin, order
// one), the band above the reduced Nyquist frequency is exactly empty.
TEST_P(FrameOperations, TransformMatchesTheReference) {
    const FrameCase& c = GetParam();
    std::vector<float> store;
    FrameInputs in = MakeInputs(c, store);
    FrameProbe& probe = *in.probe;
    const int n = probe.fftSize;
    const int half = n / 2;
    const int reducedHalf = half >> in.s;
    for (const int bound : {ProcessingObject::kAllBins, std::max(1, reducedHalf / 3)}) {
        std::vector<SpectrumFrame> spectrum(static_cast<std::size_t>(n));
        probe.FillFrame(store.data(), spectrum.data(), in.s, true);
        std::copy(in.tail.begin(), in.tail.end(), store.begin()); // the next fill's store again
        // What a synthesis left above the decimated frame, which the transform must empty.
        for (int k = n >> in.s; in.s > 0 && k <= half; ++k) {
            spectrum[static_cast<std::size_t>(k)] = {7.0f, -7.0f, 7.0f, -7.0f};
        }
        std::vector<SpectrumFrame> expected = spectrum;
        probe.TransformFrameBelow(spectrum.data(), in.s, bound);
        frame_detail::TransformFrameBelowReference(expected.data(), c.log2Size, in.s, bound);
        const int size = n >> in.s;
        const int kept = in.s == 0 ? (bound > half ? size : bound) : std::min(bound, reducedHalf);
        const std::vector<float> got = Floats(spectrum.data(), kept);
        const std::vector<float> want = Floats(expected.data(), kept);
        float largest = 0.0f;
        for (const float v : want) {
            largest = std::max(largest, std::fabs(v));
        }
        ASSERT_GT(largest, 0.0f);
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-5f * largest) << "value " << i << ", bound " << bound;
        }
        if (in.s > 0) {
            const int emptied = half + 1 - reducedHalf;
            const std::vector<float> top = Floats(spectrum.data() + reducedHalf, emptied);
            EXPECT_EQ(test::FirstBitDifference(top, std::vector<float>(top.size(), 0.0f)),
                      top.size());
        }
    }
}

// The synthesis of a random spectrum, windowed there or not, with the frame means carried and
// without, into the ring (SynthesizeFrame) and, at full size, into a buffer with the fade
// reaching zero (SynthesizeFrameFull).
TEST_P(FrameOperations, SynthesisMatchesTheReference) {
    const FrameCase& c = GetParam();
    for (int variant = 0; variant < 8; ++variant) {
        const bool atSynthesis = (variant & 1) != 0;
        const bool means = (variant & 2) != 0;
        const bool full = (variant & 4) != 0;
        std::vector<float> store;
        FrameInputs in = MakeInputs(c, store);
        FrameProbe& probe = *in.probe;
        if (full && in.s != 0) {
            continue;
        }
        probe.windowAtSynthesis = atSynthesis;
        const int n = probe.fftSize;
        const int ov = probe.overlap;
        const int size = n >> in.s;
        const std::vector<float> values =
            test::UniformNoise(4 * static_cast<std::size_t>(size), 73, 3e6f);
        std::vector<SpectrumFrame> spectrum(static_cast<std::size_t>(n));
        for (int k = 0; k <= size / 2; ++k) {
            const auto at = 4 * static_cast<std::size_t>(k);
            spectrum[k] = {values[at], values[at + 1], values[at + 2], values[at + 3]};
        }
        std::vector<SpectrumFrame> expected = spectrum;
        const float meanLeft = means ? 812.5f : 0.0f;
        const float meanRight = means ? -1999.75f : 0.0f;
        probe.meanLeft = meanLeft;
        probe.meanRight = meanRight;
        const int floats = 2 * (n - ov);
        std::vector<float> got(static_cast<std::size_t>(floats));
        if (full) {
            probe.SynthesizeFrameFull(spectrum.data(), store.data(), false, got.data());
        } else {
            const int from = probe.RingWrite();
            probe.SynthesizeFrame(spectrum.data(), store.data(), true, in.s);
            got = probe.Appended(from, floats);
        }
        std::vector<float> want(got.size());
        frame_detail::SynthesisReference(expected.data(), in.tail.data(), probe.window, c.log2Size,
                                         ov, in.s, full, atSynthesis, meanLeft, meanRight,
                                         want.data());
        SCOPED_TRACE(testing::Message() << (atSynthesis ? "windowed, " : "unwindowed, ")
                                        << (means ? "means, " : "no means, ")
                                        << (full ? "full fade" : "into the ring"));
        EXPECT_EQ(test::FirstBitDifference(got, want), want.size());
        const std::vector<float> stored(store.begin(), store.begin() + 2 * (ov >> in.s));
        const std::vector<float> storedWant(in.tail.begin(), in.tail.begin() + 2 * (ov >> in.s));
        EXPECT_EQ(test::FirstBitDifference(stored, storedWant), stored.size()) << "overlap store";
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameOperations, ::testing::ValuesIn(kFrameCases),
                         test::CaseName());

} // namespace
} // namespace quorvane
