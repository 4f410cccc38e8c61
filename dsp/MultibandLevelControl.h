#pragma once

// The level control of MultibandDynamics, one block at a time: the per-lane constants and
// state the class hands over, the vector kernel that runs every frame of the block, and the
// plain reference that computes the same values lane by lane (the tests hold the kernel to
// it bit for bit, the benchmarks time both). Internal to the multiband stage; allocation-free,
// callable from the thread that owns the object.

#include "dsp/MultibandLayouts.h"

#include <cstdint>

namespace quorvane::multiband_detail {

// ---- level control: lanes, constants and state ----

// The level control works on (band, channel) lanes: lane 2*(b - 1) + c holds band b,
// channel c, four lanes (two bands) to a 4-float vector, eight (four bands) to an AVX one;
// the lanes run on to a whole number of AVX vectors.
constexpr int kLanes = (2 * kMaxBands + 7) / 8 * 8;

// Per-lane constants of one block.
struct LaneConstants {
    alignas(16) float target[kLanes];
    alignas(16) float floor[kLanes]; // aboveTop share of the target
    alignas(16) float down[kLanes];
    alignas(16) float keep[kLanes]; // 1 - down
    alignas(16) float up[kLanes];
    alignas(16) float upKeep[kLanes];   // 1 - up: decay of the boost's sum peak
    alignas(16) float rampStep[kLanes]; // 4 * up: growth of the recovery ramp
    alignas(16) float ceiling[kLanes];
    alignas(16) float clip[kLanes];   // clip level, +inf where the band does not clip
    alignas(16) float weight[kLanes]; // neighbour detector weight
};

// Running lane state of one block.
struct LaneState {
    alignas(16) float gain[kLanes];
    alignas(16) float ramp[kLanes];
    alignas(16) float boostGain[kLanes];
    alignas(16) float boostRamp[kLanes];
    alignas(16) float sumPeak[kLanes]; // sumPeak of the lane's band, in both lanes
    alignas(16) float slow[kLanes];
    alignas(16) float medium[kLanes];
    alignas(16) float fast[kLanes];
    // Largest |y| of this block (the reference: of its clipped values); where it lies above
    // the clip level, the two are the same.
    alignas(16) float clipped[kLanes];
    alignas(16) std::int32_t clipCount[kLanes];
    // Boost meters, summed over the block's frames.
    alignas(16) float meterSum[kLanes];
    alignas(16) float meterDifference[kLanes];
    alignas(16) float meterBoosted[kLanes];
};

// Floats from one band row to the next.
constexpr int kRow = MultibandDynamics::kBandRowFloats;

// What one block's frame loop reads and writes besides the lanes.
struct FrameJob {
    int count;  // bands
    int frames; // N - ov
    bool boostOn;
    bool levelControlOff;
    bool limiting;
    float sumLimit;
    float boostStrength;
    float boostMaxAmplification;
    float boostMultiplier;
    bool boostNeverReduce;
    // The band rows from band 1 on, kRow floats apart. A padding band beyond the layout's
    // (an odd count) takes the next row, which holds silence and is read by nothing.
    const float* time;
    float* output;
};

// The band sum of each channel is held to the limit by scaling down the bands that push it
// there (those with the sum's sign). y holds one frame of every lane.
void LimitBandSum(const FrameJob& job, float* y);

// Every frame of one block through the level control of `layout` (2 .. kBandSlots), on the
// vector path: the kernel specialised for that layout.
void RunLevelKernel(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job);

// The same in AVX, the same bits: eight lanes to a vector for layouts of three bands or more
// (4 .. kBandSlots), the 4-float kernel in the AVX encoding for the others; only where
// simd::CpuHasAvx() holds, and only in builds with QUORVANE_VECTORS_AVX.
void RunLevelKernelAvx(int layout, const LaneConstants& k, LaneState& st, const FrameJob& job);

// The same, lane by lane, in the order the kernel computes it.
void RunFramesReference(const LaneConstants& k, LaneState& st, const FrameJob& job,
                        const LayoutTable& layout);

} // namespace quorvane::multiband_detail
