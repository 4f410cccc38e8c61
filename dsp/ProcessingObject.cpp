#include "dsp/ProcessingObject.h"

#include "dsp/RealFft.h"
#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorvane {
namespace {

using namespace simd;

// A time frame (left, right) as a bin vector (left, 0, right, 0): the real slots carry the
// samples, the imaginary slots are cleared so nothing stale reaches the transform.
inline Float4 LoadFrame(const float* pair) {
    const Float4 zero = Zero();
    const Float4 packed = LoadLowPair(zero, pair);
    return InterleaveLow(packed, zero);
}

// (left, x, right, x) back to the pair (left, right).
inline void StoreFrame(float* pair, Float4 bin) {
    StoreLowPair(pair, Shuffle<0, 2, 1, 3>(bin, bin));
}

// Two bins (l0, x, r0, x) and (l1, x, r1, x) as the pairs (l0, r0, l1, r1).
inline Float4 TwoFrames(Float4 first, Float4 second) {
    return Shuffle<0, 2, 0, 2>(first, second);
}

// Output frames [begin, end) of the overlap-add, written from target[0]: frame i is bin
// i >> s, plus the overlap store for i < ov. At full size two frames go out per store.
void OverlapAddFrames(const SpectrumFrame* spectrum, const float* tail, int begin, int end, int ov,
                      int s, float* target) {
    const auto frame = [&](int i) {
        const int j = i >> s;
        Float4 value = LoadBin(spectrum[j]);
        if (i < ov) {
            value = Add(value, LoadFrame(tail + 2 * j));
        }
        return value;
    };
    int i = begin;
    if (s == 0) {
        const int overlapEnd = std::clamp(ov, begin, end);
        for (; i + 1 < overlapEnd; i += 2) {
            const Float4 pair = TwoFrames(LoadBin(spectrum[i]), LoadBin(spectrum[i + 1]));
            StoreUnaligned(target + 2 * (i - begin), Add(pair, LoadUnaligned(tail + 2 * i)));
        }
        if (i < overlapEnd) {
            StoreFrame(target + 2 * (i - begin), frame(i));
            ++i;
        }
        for (; i + 1 < end; i += 2) {
            StoreUnaligned(target + 2 * (i - begin),
                           TwoFrames(LoadBin(spectrum[i]), LoadBin(spectrum[i + 1])));
        }
    }
    for (; i < end; ++i) {
        StoreFrame(target + 2 * (i - begin), frame(i));
    }
}

// Two time frames at `pairs` (l0, r0, l1, r1) as the bin vectors (l0, 0, r0, 0) and
// (l1, 0, r1, 0), the values LoadFrame gives for each.
inline void LoadTwoFrames(const float* pairs, Float4& first, Float4& second) {
    const Float4 v = LoadUnaligned(pairs);
    first = InterleaveLow(v, Zero());
    second = InterleaveHigh(v, Zero());
}

// FillFrame at full rate: the frames two at a time, and the overlap store refilled in the
// same sweep (each pair of the store is read for the rising edge before it is replaced).
template <bool windowed>
void FillFullRate(const float* block, const float* window, int n, int ov, Float4 mean, float* tail,
                  SpectrumFrame* spectrum) {
    const float* lastFrames = block + 2 * (n - 2 * ov); // the block's last ov frames
    SpectrumFrame* falling = spectrum + (n - ov);
    const Float4 one = Broadcast(1.0f);
    int i = 0;
    for (; i + 1 < ov; i += 2) {
        Float4 rise0, rise1, fall0, fall1;
        LoadTwoFrames(tail + 2 * i, rise0, rise1);
        const Float4 last = LoadUnaligned(lastFrames + 2 * i);
        fall0 = InterleaveLow(last, Zero());
        fall1 = InterleaveHigh(last, Zero());
        rise0 = Sub(rise0, mean);
        rise1 = Sub(rise1, mean);
        fall0 = Sub(fall0, mean);
        fall1 = Sub(fall1, mean);
        if constexpr (windowed) {
            const Float4 w0 = Broadcast(window[i]);
            const Float4 w1 = Broadcast(window[i + 1]);
            rise0 = Mul(rise0, w0);
            rise1 = Mul(rise1, w1);
            fall0 = Mul(fall0, Sub(one, w0));
            fall1 = Mul(fall1, Sub(one, w1));
        }
        StoreBin(spectrum[i], rise0);
        StoreBin(spectrum[i + 1], rise1);
        StoreBin(falling[i], fall0);
        StoreBin(falling[i + 1], fall1);
        StoreUnaligned(tail + 2 * i, last);
    }
    for (; i < ov; ++i) {
        Float4 rise = Sub(LoadFrame(tail + 2 * i), mean);
        Float4 fall = Sub(LoadFrame(lastFrames + 2 * i), mean);
        if constexpr (windowed) {
            const Float4 w = Broadcast(window[i]);
            rise = Mul(rise, w);
            fall = Mul(fall, Sub(one, w));
        }
        StoreBin(spectrum[i], rise);
        StoreBin(falling[i], fall);
        StoreLowPair(tail + 2 * i, LoadLowPair(Zero(), lastFrames + 2 * i));
    }
    SpectrumFrame* middle = spectrum + ov;
    const int body = n - 2 * ov;
    int j = 0;
    for (; j + 1 < body; j += 2) {
        Float4 first, second;
        LoadTwoFrames(block + 2 * j, first, second);
        StoreBin(middle[j], Sub(first, mean));
        StoreBin(middle[j + 1], Sub(second, mean));
    }
    for (; j < body; ++j) {
        StoreBin(middle[j], Sub(LoadFrame(block + 2 * j), mean));
    }
}

// Output frames [begin, end) of a full-rate synthesis into target (null: none wanted), with
// the synthesis window and the DC restore of the separate passes folded in: each frame gets
// the same operations in the same order, and keeps its finished value in the spectrum. A
// frame i < ov also finishes its falling partner N - ov + i, which becomes frame i of the
// new overlap store once the old one has been added to the output.
template <bool windowed, bool restoreMean>
void ComposeFullRate(SpectrumFrame* spectrum, float* tail, const float* window, int n, int ov,
                     Float4 mean, int begin, int end, float* target) {
    constexpr bool rewrite = windowed || restoreMean;
    SpectrumFrame* falling = spectrum + (n - ov);
    const Float4 one = Broadcast(1.0f);
    const auto finishEdges = [&](int i, Float4& rise, Float4& fall) {
        rise = LoadBin(spectrum[i]);
        fall = LoadBin(falling[i]);
        const Float4 w = Broadcast(window[i]);
        const Float4 complement = Sub(one, w);
        if constexpr (windowed) {
            rise = Mul(rise, w);
            fall = Mul(fall, complement);
        }
        if constexpr (restoreMean) {
            rise = Add(rise, Mul(mean, w));
            fall = Add(fall, Mul(mean, complement));
        }
        if constexpr (rewrite) {
            StoreBin(spectrum[i], rise);
            StoreBin(falling[i], fall);
        }
    };
    const auto finishMiddle = [&](int i) {
        Float4 value = LoadBin(spectrum[i]);
        if constexpr (restoreMean) {
            value = Add(value, mean);
            StoreBin(spectrum[i], value);
        }
        return value;
    };
    int i = begin;
    const int overlapEnd = std::clamp(ov, begin, end);
    for (; i + 1 < overlapEnd; i += 2) {
        Float4 rise0, fall0, rise1, fall1;
        finishEdges(i, rise0, fall0);
        finishEdges(i + 1, rise1, fall1);
        if (target != nullptr) {
            StoreUnaligned(target + 2 * (i - begin),
                           Add(TwoFrames(rise0, rise1), LoadUnaligned(tail + 2 * i)));
        }
        StoreUnaligned(tail + 2 * i, TwoFrames(fall0, fall1));
    }
    for (; i < overlapEnd; ++i) {
        Float4 rise, fall;
        finishEdges(i, rise, fall);
        if (target != nullptr) {
            StoreFrame(target + 2 * (i - begin), Add(rise, LoadFrame(tail + 2 * i)));
        }
        StoreFrame(tail + 2 * i, fall);
    }
    if (target == nullptr && !restoreMean) {
        return;
    }
    for (; i + 1 < end; i += 2) {
        const Float4 first = finishMiddle(i);
        const Float4 second = finishMiddle(i + 1);
        if (target != nullptr) {
            StoreUnaligned(target + 2 * (i - begin), TwoFrames(first, second));
        }
    }
    for (; i < end; ++i) {
        const Float4 value = finishMiddle(i);
        if (target != nullptr) {
            StoreFrame(target + 2 * (i - begin), value);
        }
    }
}

} // namespace

ProcessingObject::ProcessingObject()
    : latencyFloats(14272), sampleRate(44100.0f), overlapShift(0), hopFloats(14336), meanLeft(0.0f),
      meanRight(0.0f), buffersValid(false), fftSizeLog2(13), fftSize(8192), overlap(1024),
      windowAtSynthesis(false), fftMask(8191), halfSize(4096), halfMask(4095), active(false),
      ringLength(14338), ringWrite(0), bypassOffset(12288), fillCount(0), ringRead(14337),
      readStep(0), dryIndex(0), storesPending(true) {
    std::memset(inputBlock, 0, sizeof inputBlock);
    std::memset(outputRing, 0, sizeof outputRing);
    std::memset(dryDelay, 0, sizeof dryDelay);
    std::memset(window, 0, sizeof window);
    std::memset(silentChunk, 0, sizeof silentChunk);
    BuildWindow(false);
}

void ProcessingObject::Reset() {
    active = false;
}

void ProcessingObject::ProcessBlock() {
    AppendToRing(inputBlock, hopFloats);
}

void ProcessingObject::SetSizeFields(int log2Size) {
    fftSizeLog2 = std::clamp(log2Size, kMinFftLog2, kMaxFftLog2);
    fftSize = 1 << fftSizeLog2;
    fftMask = fftSize - 1;
    halfSize = fftSize / 2;
    halfMask = halfSize - 1;
}

void ProcessingObject::ConfigureGeometry(BlockGeometry geometry, int shift) {
    overlapShift = shift;
    const bool chunkedLayout = geometry != BlockGeometry::perSample;
    if (chunkedLayout && fftSizeLog2 < 6) {
        SetSizeFields(6);
    }
    const int n = fftSize;
    int ov = (n / 2) >> std::clamp(shift, 0, fftSizeLog2 - 1);
    if (geometry == BlockGeometry::chunkedHalfOverlap) {
        ov = n / 2;
    } else if (chunkedLayout) {
        // A hop of 2*(N - ov) floats is a whole number of chunks only with ov >= 32.
        ov = std::max(ov, std::min(32, n / 2));
    }
    overlap = ov;
    hopFloats = 2 * (n - ov);
    bypassOffset = hopFloats - 2 * ov;
    switch (geometry) {
    case BlockGeometry::perSample:
        latencyFloats = 2 * n;
        ringLength = hopFloats + 2;
        ringRead = hopFloats + 1;
        break;
    case BlockGeometry::chunked:
    case BlockGeometry::chunkedHalfOverlap:
        latencyFloats = 2 * n - kChunkFloats;
        ringLength = hopFloats;
        ringRead = 0;
        break;
    case BlockGeometry::chunkedLookahead:
        latencyFloats = 2 * n - kChunkFloats + 2 * ov;
        ringLength = hopFloats;
        ringRead = 0;
        break;
    }
    fillCount = 0;
    ringWrite = 0;
    readStep = 0;
    dryIndex = 0;
    meanLeft = 0.0f;
    meanRight = 0.0f;
    BuildWindow(geometry == BlockGeometry::chunkedHalfOverlap);
    ClearStreamBuffers();
}

void ProcessingObject::ConfigureBlocks(int shift) {
    ConfigureGeometry(blockLayout, shift);
    BlocksConfigured();
}

void ProcessingObject::SetFftSize(int log2Size) {
    SetSizeFields(log2Size);
    FftSizeChanged();
    ConfigureBlocks(overlapShift);
}

void ProcessingObject::BuildWindow(bool linear) {
    const int ov = overlap;
    for (int i = 0; i < ov; ++i) {
        const double position = static_cast<double>(i) / ov;
        double value;
        if (linear) {
            value = std::clamp(1.2 * position - 0.1, 0.0, 1.0);
        } else {
            // 0 over the first tenth, a raised-cosine rise over the middle 80 %, 1 at the end:
            // the zero ends absorb the circular wrap of spectral changes.
            const double c = std::clamp((position - 0.1) / 0.8, 0.0, 1.0);
            value = 0.5 - 0.5 * std::cos(M_PI * c);
        }
        window[i] = static_cast<float>(value);
    }
}

void ProcessingObject::ClearStreamBuffers() {
    std::memset(inputBlock, 0, sizeof inputBlock);
    std::memset(outputRing, 0, sizeof outputRing);
    std::memset(dryDelay, 0, sizeof dryDelay);
    storesPending = true;
}

void ProcessingObject::ClearStoreIfPending(float* tail) const {
    if (storesPending) {
        std::memset(tail, 0, sizeof(float) * 2 * static_cast<std::size_t>(overlap));
    }
}

void ProcessingObject::CompleteBlock() {
    if (!buffersValid) {
        // A stage switched back on starts from silence, the float that completed this block
        // included.
        buffersValid = true;
        ClearStreamBuffers();
    }
    ProcessBlock();
    storesPending = false;
    fillCount = 0;
    readStep = 1;
}

void ProcessingObject::AppendToRing(const float* source, int count) {
    while (count > 0) {
        const int span = std::min(count, ringLength - ringWrite);
        std::memcpy(outputRing + ringWrite, source, sizeof(float) * static_cast<std::size_t>(span));
        source += span;
        count -= span;
        ringWrite += span;
        if (ringWrite >= ringLength) {
            ringWrite = 0;
        }
    }
}

void ProcessingObject::SilenceRing() {
    if (ringWrite != 0) {
        std::memset(outputRing, 0, sizeof outputRing);
        ringWrite = 0;
    }
}

void ProcessingObject::PushHeldFrame(float left, float right, int frames, float* out) {
    int fill = fillCount;
    int read = ringRead;
    const int count = 2 * frames;
    if (readStep == 1 && fill + count < hopFloats && read + count < ringLength) {
        // The usual case: no block completes and the read does not wrap, so the floats go in
        // and come out as two straight runs.
        const Float4 held = Make(left, right, left, right);
        const float* ring = outputRing + read;
        int k = 0;
        for (; k + 4 <= count; k += 4) {
            StoreUnaligned(inputBlock + fill + k, held);
            StoreUnaligned(out + k, LoadUnaligned(ring + k));
        }
        if (k < count) {
            StoreLowPair(inputBlock + fill + k, held);
            StoreLowPair(out + k, LoadLowPair(Zero(), ring + k));
        }
        fillCount = fill + count;
        ringRead = read + count;
        return;
    }
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < 2; ++c) {
            inputBlock[fill++] = c == 0 ? left : right;
            if (fill >= hopFloats) {
                fillCount = fill;
                CompleteBlock();
                fill = fillCount;
            }
            out[2 * f + c] = outputRing[read];
            read += readStep;
            if (read >= ringLength) {
                read = 0;
            }
        }
    }
    fillCount = fill;
    ringRead = read;
}

// ---- chunk streaming ----

void ProcessingObject::PushChunk(const float* source) {
    std::memcpy(inputBlock + fillCount, source, sizeof(float) * kChunkFloats);
    fillCount += kChunkFloats;
    if (fillCount >= hopFloats) {
        // The chunked stages honour buffersValid like the per-float ones, so a stage that
        // was switched off restarts from silence instead of replaying old blocks.
        CompleteBlock();
        active = true;
    }
}

void ProcessingObject::AdvanceDryChunk() {
    dryIndex += kChunkFloats;
    if (dryIndex >= latencyFloats) {
        dryIndex = 0;
    }
}

void ProcessingObject::TakeChunk(float*& chunk, const float* dry) {
    if (readStep == 0) {
        // Nothing processed yet: silence.
        std::memset(silentChunk, 0, sizeof silentChunk);
        chunk = silentChunk;
        return;
    }
    float* out = outputRing + ringRead;
    if (dry != nullptr) {
        for (int j = 0; j < kChunkFloats; ++j) {
            out[j] -= dry[j];
        }
    }
    chunk = out;
    ringRead += kChunkFloats;
    if (ringRead >= ringLength) {
        ringRead = 0;
    }
}

void ProcessingObject::PullChunk(float*& chunk, bool difference) {
    if (!difference) {
        TakeChunk(chunk, nullptr);
        return;
    }
    // The dry line keeps its pace even before the first block.
    alignas(16) float dry[kChunkFloats];
    float* delayed = dryDelay + dryIndex;
    std::memcpy(dry, delayed, sizeof dry);
    std::memcpy(delayed, chunk, sizeof dry);
    AdvanceDryChunk();
    TakeChunk(chunk, readStep == 0 ? nullptr : dry);
}

void ProcessingObject::PullChunkAndDry(float*& chunk, float* dry, bool difference) {
    float* delayed = dryDelay + dryIndex;
    for (int j = 0; j < kChunkFloats; ++j) {
        dry[j] = delayed[j];
        delayed[j] = chunk[j];
    }
    AdvanceDryChunk();
    TakeChunk(chunk, difference ? dry : nullptr);
}

// ---- frame operations ----

int ProcessingObject::EffectiveShift(int s) const {
    // The decimated grid must carry the cross-fade (2^s <= ov) and leave a transform of at
    // least four frames.
    int limit = 0;
    while ((2 << limit) <= overlap) {
        ++limit;
    }
    limit = std::min(limit, fftSizeLog2 - kMinFftLog2);
    return std::clamp(s, 0, limit);
}

void ProcessingObject::ComputeFrameMeans(float* tail, bool always) {
    ClearStoreIfPending(tail);
    if (windowAtSynthesis && !always) {
        meanLeft = 0.0f;
        meanRight = 0.0f;
        return;
    }
    // Four running vectors of (left, right, left, right) keep the sum short and accurate.
    Float4 sum0 = Zero();
    Float4 sum1 = Zero();
    const auto accumulate = [&](const float* values, int floats) {
        int i = 0;
        for (; i + 8 <= floats; i += 8) {
            sum0 = Add(sum0, LoadUnaligned(values + i));
            sum1 = Add(sum1, LoadUnaligned(values + i + 4));
        }
        for (; i + 2 <= floats; i += 2) {
            sum0 = Add(sum0, LoadLowPair(Zero(), values + i));
        }
    };
    accumulate(tail, 2 * overlap);
    accumulate(inputBlock, 2 * (fftSize - overlap));
    alignas(16) float lanes[4];
    Store(lanes, Add(sum0, sum1));
    const float scale = 1.0f / static_cast<float>(fftSize);
    meanLeft = (lanes[0] + lanes[2]) * scale;
    meanRight = (lanes[1] + lanes[3]) * scale;
}

void ProcessingObject::FillFrame(float* tail, SpectrumFrame* spectrum, int s, bool applyWindow) {
    ClearStoreIfPending(tail);
    const int n = fftSize;
    const int ov = overlap;
    const int step = 1 << s;
    const Float4 mean = Make(meanLeft, 0.0f, meanRight, 0.0f);
    if (s == 0) {
        if (applyWindow) {
            FillFullRate<true>(inputBlock, window, n, ov, mean, tail, spectrum);
        } else {
            FillFullRate<false>(inputBlock, window, n, ov, mean, tail, spectrum);
        }
        return;
    }
    const float* lastFrames = inputBlock + 2 * (n - 2 * ov); // the block's last ov frames
    SpectrumFrame* rising = spectrum;                        // positions [0, ov)
    SpectrumFrame* falling = spectrum + ((n - ov) >> s);     // positions [N - ov, N)
    SpectrumFrame* middle = spectrum + (ov >> s);            // positions [ov, N - ov)
    if (applyWindow) {
        const Float4 one = Broadcast(1.0f);
        for (int i = 0, j = 0; i < ov; i += step, ++j) {
            const Float4 w = Broadcast(window[i]);
            StoreBin(rising[j], Mul(Sub(LoadFrame(tail + 2 * i), mean), w));
            StoreBin(falling[j], Mul(Sub(LoadFrame(lastFrames + 2 * i), mean), Sub(one, w)));
        }
    } else {
        for (int i = 0, j = 0; i < ov; i += step, ++j) {
            StoreBin(rising[j], Sub(LoadFrame(tail + 2 * i), mean));
            StoreBin(falling[j], Sub(LoadFrame(lastFrames + 2 * i), mean));
        }
    }
    const int body = n - 2 * ov;
    for (int i = 0, j = 0; i < body; i += step, ++j) {
        StoreBin(middle[j], Sub(LoadFrame(inputBlock + 2 * i), mean));
    }
    // Every frame of the store is kept, also between the decimated positions, so the next
    // frame's mean covers the true N frames.
    std::memcpy(tail, lastFrames, sizeof(float) * 2 * static_cast<std::size_t>(ov));
}

void ProcessingObject::WindowFrame(SpectrumFrame* spectrum, int s) const {
    const int ov = overlap;
    const int step = 1 << s;
    SpectrumFrame* falling = spectrum + ((fftSize - ov) >> s);
    const Float4 one = Broadcast(1.0f);
    for (int i = 0, j = 0; i < ov; i += step, ++j) {
        const Float4 w = Broadcast(window[i]);
        StoreBin(spectrum[j], Mul(LoadBin(spectrum[j]), w));
        StoreBin(falling[j], Mul(LoadBin(falling[j]), Sub(one, w)));
    }
}

void ProcessingObject::TransformFrame(SpectrumFrame* spectrum, int s) const {
    TransformFrameBelow(spectrum, s, kAllBins);
}

void ProcessingObject::TransformFrameBelow(SpectrumFrame* spectrum, int s, int bins) const {
    RealFftBelow(spectrum, fftSizeLog2 - s, bins);
    if (s == 0) {
        return;
    }
    // A transform of N >> s frames has 1/2^s of the full-size bin magnitudes; above its
    // Nyquist bin the band is empty, the full-size Nyquist bin N/2 included (it still holds
    // whatever the last synthesis left there).
    const int reducedHalf = halfSize >> s;
    const int rescaled = std::min(bins, reducedHalf);
    const Float4 gain = Broadcast(static_cast<float>(1 << s));
    for (int k = 0; k < rescaled; ++k) {
        StoreBin(spectrum[k], Mul(LoadBin(spectrum[k]), gain));
    }
    for (int k = reducedHalf; k <= halfSize; ++k) {
        StoreBin(spectrum[k], Zero());
    }
}

void ProcessingObject::TransformInPlace(float* tail, SpectrumFrame* spectrum, bool applyWindow,
                                        int bins) {
    ClearStoreIfPending(tail);
    const AnalysisFrame frame{tail,     inputBlock, applyWindow ? window : nullptr,
                              meanLeft, meanRight,  overlap};
    RealFftOfFrame(spectrum, fftSizeLog2, frame, bins);
}

void ProcessingObject::AnalyzeFrame(float* tail, SpectrumFrame* spectrum, int s) {
    AnalyzeFrameBelow(tail, spectrum, s, kAllBins);
}

void ProcessingObject::AnalyzeFrameBelow(float* tail, SpectrumFrame* spectrum, int s, int bins) {
    s = EffectiveShift(s);
    ComputeFrameMeans(tail, false);
    if (s == 0) {
        TransformInPlace(tail, spectrum, !windowAtSynthesis, bins);
        return;
    }
    FillFrame(tail, spectrum, s, !windowAtSynthesis);
    TransformFrameBelow(spectrum, s, bins);
}

void ProcessingObject::AnalyzeFrameFull(float* tail, SpectrumFrame* spectrum) {
    ComputeFrameMeans(tail, true);
    TransformInPlace(tail, spectrum, !windowAtSynthesis, kAllBins);
}

void ProcessingObject::SynthesizeFrame(SpectrumFrame* spectrum, float* tail, bool emit, int s,
                                       int keptBins) {
    Synthesize(spectrum, tail, emit, EffectiveShift(s), false, nullptr, keptBins);
}

void ProcessingObject::SynthesizeFrameFull(SpectrumFrame* spectrum, float* tail, bool emit,
                                           float* out) {
    Synthesize(spectrum, tail, emit, 0, true, out, kAllBins);
}

void ProcessingObject::Synthesize(SpectrumFrame* spectrum, float* tail, bool emit, int s,
                                  bool fullFade, float* out, int keptBins) {
    ClearStoreIfPending(tail);
    const int n = fftSize;
    const int ov = overlap;
    const int size = n >> s;
    const int step = 1 << s;

    // A stage may leave an imaginary part in bin 0 or in the Nyquist bin size/2, which the
    // inverse takes as zero; it has always been heard as part of the real value there.
    for (const int k : {0, size / 2}) {
        const Float4 bin = LoadBin(spectrum[k]);
        StoreBin(spectrum[k], Add(bin, SwapPairs(bin)));
    }
    // 1/M of the inverse and 1/2^s for the full-size bin magnitudes in one factor 1/N: the
    // frame is at its true level before the DC goes back in. Zero bins stay zero through the
    // folding above (+0 + +0), so the kept bound holds for the reduced size as well.
    InverseRealFftBounded(spectrum, fftSizeLog2 - s, 1.0f / static_cast<float>(n),
                          std::min(keptBins, size / 2 + 1));

    // Edge fade: the circular wrap of spectral changes lands at the frame ends.
    const int fadeLength = static_cast<int>(0.085f * static_cast<float>(ov));
    for (int i = 0; i < fadeLength; i += step) {
        const float f = static_cast<float>(fullFade ? i : i + 1) / static_cast<float>(fadeLength);
        const Float4 fade = Broadcast(f);
        SpectrumFrame& first = spectrum[i >> s];
        SpectrumFrame& last = spectrum[(n - 1 - i) >> s];
        StoreBin(first, Mul(LoadBin(first), fade));
        StoreBin(last, Mul(LoadBin(last), fade));
    }

    if (s == 0) {
        // Window, DC restore, overlap-add and the new overlap store in one sweep.
        const bool restoreMean = meanLeft != 0.0f || meanRight != 0.0f;
        const Float4 mean = Make(meanLeft, 0.0f, meanRight, 0.0f);
        const auto compose =
            windowAtSynthesis
                ? (restoreMean ? ComposeFullRate<true, true> : ComposeFullRate<true, false>)
                : (restoreMean ? ComposeFullRate<false, true> : ComposeFullRate<false, false>);
        const int frames = n - ov;
        if (!emit) {
            compose(spectrum, tail, window, n, ov, mean, 0, frames, out);
        } else if (ringLength - ringWrite >= 2 * frames) {
            // The hop fits before the end of the ring: straight into it.
            compose(spectrum, tail, window, n, ov, mean, 0, frames, outputRing + ringWrite);
            ringWrite += 2 * frames;
            if (ringWrite >= ringLength) {
                ringWrite = 0;
            }
        } else {
            alignas(16) float pairs[2 * kChunkFloats];
            for (int first = 0; first < frames; first += kChunkFloats) {
                const int last = std::min(first + kChunkFloats, frames);
                compose(spectrum, tail, window, n, ov, mean, first, last, pairs);
                AppendToRing(pairs, 2 * (last - first));
            }
        }
        if (restoreMean) {
            meanLeft = 0.0f;
            meanRight = 0.0f;
        }
        return;
    }

    // Window and DC restore on the frame's own grid (position p is frame p >> s).
    SpectrumFrame* falling = spectrum + ((n - ov) >> s);
    const Float4 one = Broadcast(1.0f);
    if (windowAtSynthesis) {
        for (int i = 0, j = 0; i < ov; i += step, ++j) {
            const Float4 w = Broadcast(window[i]);
            StoreBin(spectrum[j], Mul(LoadBin(spectrum[j]), w));
            StoreBin(falling[j], Mul(LoadBin(falling[j]), Sub(one, w)));
        }
    }
    if (meanLeft != 0.0f || meanRight != 0.0f) {
        // The DC goes back in the complementary window shape, so consecutive frame means
        // cross-fade over the overlap.
        const Float4 mean = Make(meanLeft, 0.0f, meanRight, 0.0f);
        for (int i = 0, j = 0; i < ov; i += step, ++j) {
            const Float4 w = Broadcast(window[i]);
            StoreBin(spectrum[j], Add(LoadBin(spectrum[j]), Mul(mean, w)));
            StoreBin(falling[j], Add(LoadBin(falling[j]), Mul(mean, Sub(one, w))));
        }
        for (int j = ov >> s; j < (n - ov) >> s; ++j) {
            StoreBin(spectrum[j], Add(LoadBin(spectrum[j]), mean));
        }
        meanLeft = 0.0f;
        meanRight = 0.0f;
    }

    // Overlap-add. With s > 0 every reconstructed frame is repeated 2^s times.
    const int frames = n - ov;
    if (emit) {
        alignas(16) float pairs[2 * kChunkFloats];
        for (int first = 0; first < frames; first += kChunkFloats) {
            const int last = std::min(first + kChunkFloats, frames);
            OverlapAddFrames(spectrum, tail, first, last, ov, s, pairs);
            AppendToRing(pairs, 2 * (last - first));
        }
    } else if (out != nullptr) {
        OverlapAddFrames(spectrum, tail, 0, frames, ov, s, out);
    }
    const int stored = ov >> s;
    int j = 0;
    for (; j + 1 < stored; j += 2) {
        StoreUnaligned(tail + 2 * j, TwoFrames(LoadBin(falling[j]), LoadBin(falling[j + 1])));
    }
    for (; j < stored; ++j) {
        StoreFrame(tail + 2 * j, LoadBin(falling[j]));
    }
}

} // namespace quorvane
