// The span forms of the per-float streaming operations: the same floats in the same order as
// their loops of single operations, with the block boundaries found once per span instead of
// tested once per float.

#include "dsp/ProcessingObject.h"

#include <algorithm>
#include <cstring>

namespace quorvane {

void ProcessingObject::PullRun(float* values, int count, bool difference) {
    int i = 0;
    while (i < count) {
        // A run that reaches neither the end of the ring nor the end of the dry line.
        int run = count - i;
        if (readStep != 0) {
            run = std::min(run, ringLength - ringRead);
        }
        if (difference) {
            run = std::min(run, latencyFloats - dryIndex);
        }
        run = std::max(run, 1);
        const float* ring = outputRing + ringRead;
        const int step = readStep;
        if (difference) {
            float* line = dryDelay + dryIndex;
            for (int j = 0; j < run; ++j) {
                const float dry = line[j];
                line[j] = values[i + j];
                values[i + j] = ring[j * step] - dry;
            }
            dryIndex += run;
            if (dryIndex >= latencyFloats) {
                dryIndex = 0;
            }
        } else {
            for (int j = 0; j < run; ++j) {
                values[i + j] = ring[j * step];
            }
        }
        ringRead += run * step;
        if (ringRead >= ringLength) {
            ringRead = 0;
        }
        i += run;
    }
}

void ProcessingObject::PullDryRun(float* values, float* dry, int count) {
    int i = 0;
    while (i < count) {
        int run = std::min(count - i, latencyFloats - dryIndex);
        if (readStep != 0) {
            run = std::min(run, ringLength - ringRead);
        }
        run = std::max(run, 1);
        float* line = dryDelay + dryIndex;
        for (int j = 0; j < run; ++j) {
            dry[i + j] = line[j];
            line[j] = values[i + j];
        }
        dryIndex += run;
        if (dryIndex >= latencyFloats) {
            dryIndex = 0;
        }
        if (readStep == 0) {
            // Nothing processed yet: silence, and the ring stays where it is.
            std::fill(values + i, values + i + run, 0.0f);
        } else {
            std::memcpy(values + i, outputRing + ringRead,
                        sizeof(float) * static_cast<std::size_t>(run));
            ringRead += run;
            if (ringRead >= ringLength) {
                ringRead = 0;
            }
        }
        i += run;
    }
}

namespace {

// The spans are mostly a few dozen floats (an upsampler's run of held frames): copied in
// vectors inline, they cost less than a call of the library copy.
void CopyFloats(float* target, const float* source, int count) {
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        simd::StoreUnaligned(target + k, simd::LoadUnaligned(source + k));
    }
    for (; k < count; ++k) {
        target[k] = source[k];
    }
}

} // namespace

int ProcessingObject::FillBlock(const float* values, int count) {
    const int span = std::min(count, hopFloats - fillCount);
    CopyFloats(inputBlock + fillCount, values, span);
    fillCount += span;
    return span;
}

void ProcessingObject::PushPullSpan(float* values, int count, bool difference) {
    PrefetchRun(count);
    int i = 0;
    while (i < count) {
        if (!active) {
            // The bypass of an inactive object, float by float.
            PushSampleGated(values[i], true);
            PullSample(values[i], difference);
            ++i;
            continue;
        }
        // The floats up to the end of the block; the last of them completes it.
        const int span = FillBlock(values + i, count - i);
        if (fillCount < hopFloats) {
            PullRun(values + i, span, difference);
        } else {
            // Every float before the last is read out before the block is processed.
            PullRun(values + i, span - 1, difference);
            CompleteBlock();
            active = true;
            PullRun(values + i + span - 1, 1, difference);
        }
        i += span;
    }
}

void ProcessingObject::PushPullDrySpan(const float* in, float* out, float* dry, int count) {
    PrefetchRun(count);
    int i = 0;
    while (i < count) {
        if (!active) {
            PushSampleGated(in[i], true);
            out[i] = in[i];
            PullSampleAndDry(out[i], dry[i]);
            ++i;
            continue;
        }
        const int span = FillBlock(in + i, count - i);
        std::memcpy(out + i, in + i, sizeof(float) * static_cast<std::size_t>(span));
        if (fillCount < hopFloats) {
            PullDryRun(out + i, dry + i, span);
        } else {
            PullDryRun(out + i, dry + i, span - 1);
            CompleteBlock();
            active = true;
            PullDryRun(out + i + span - 1, dry + i + span - 1, 1);
        }
        i += span;
    }
}

void ProcessingObject::PushSpan(const float* values, int count) {
    int i = 0;
    while (i < count) {
        if (!active) {
            PushSampleGated(values[i], true);
            ++i;
            continue;
        }
        const int span = FillBlock(values + i, count - i);
        if (fillCount >= hopFloats) {
            CompleteBlock();
            active = true;
        }
        i += span;
    }
}

void ProcessingObject::PushSampleSpan(float* values, int count) {
    PrefetchRun(count);
    int i = 0;
    while (i < count) {
        // PushSample reads after its push, whatever `active` says: the floats before the one
        // that completes the block read the old ring, that one and the rest the new one.
        const int span = FillBlock(values + i, count - i);
        if (fillCount < hopFloats) {
            PullRun(values + i, span, false);
        } else {
            PullRun(values + i, span - 1, false);
            CompleteBlock();
            PullRun(values + i + span - 1, 1, false);
        }
        i += span;
    }
}

} // namespace quorvane
