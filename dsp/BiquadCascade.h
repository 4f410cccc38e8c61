#pragma once

// Recursive filters for the few jobs a transform cannot do cleanly: edges far below one bin
// of the stage's transform (a 20 Hz high-pass at 21.5 Hz per bin) and band splits that must
// not change from block to block. A cascade of second-order sections runs in double
// precision (poles a few hertz from DC sit within 1e-3 of the unit circle) over interleaved
// stereo floats, each channel with its own state, continuously across blocks: it is linear
// and time-invariant, so it adds nothing at the block rate.
//
// Units: cutoff frequencies in Hz at the given rate; samples on the 16-bit scale. No
// allocation; one caller at a time.

namespace quorvane {

// One section H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct BiquadSection {
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    double a1 = 0.0, a2 = 0.0;
};

enum class FilterKind { lowpass, highpass };

class BiquadCascade {
public:
    static constexpr int kMaxSections = 4; // Butterworth up to order 8

    // Butterworth response of even order 2 .. 8 with -3 dB at cutoffHz (bounded to
    // (0, 0.45 rate)), by the bilinear transform with the cutoff prewarped. Keeps the state
    // of the sections, so a small change of the cutoff does not click.
    void DesignButterworth(FilterKind kind, int order, double cutoffHz, double rate);
    // Appends a first-order all-pass with its corner at cornerHz (bounded like a cutoff),
    // when a section is free: it adds phase, not gain.
    void AppendAllpass(double cornerHz, double rate);
    // Silence in the state of every section.
    void Clear();

    // In place over `count` interleaved stereo frames.
    void Process(float* frames, int count);
    // From `source` to `target` (may be the same), `count` interleaved stereo frames. Both
    // channels run side by side in one two-lane vector.
    void Process(const float* source, float* target, int count);
    // The same, plainly, one channel after the other: the reference the vector version is
    // tested against.
    void ProcessReference(const float* source, float* target, int count);

    // Two cascades over the same input, each to its own target (neither the source): where
    // both have as many sections and the processor runs AVX, they run side by side in one
    // four-lane vector (left and right of the first, then of the second), otherwise one after
    // the other; every lane does exactly the arithmetic of Process, so the results are the same.
    static void ProcessPair(BiquadCascade& first, BiquadCascade& second, const float* source,
                            float* firstTarget, float* secondTarget, int count);
    // `cascadeCount` cascades over the same input, cascade i to targets[i] (none of them the
    // source): each with the next one of as many sections that is still free, as ProcessPair
    // runs two, the rest alone; the results are those of Process, bit for bit.
    static void ProcessGroup(BiquadCascade* const* cascades, int cascadeCount, const float* source,
                             float* const* targets, int count);

    // Group delay at 0 Hz, samples: how far a low-pass's pass band lags its input.
    double GroupDelayAtDc() const;

    int sectionCount = 0; // 0: the cascade passes its input unchanged
    BiquadSection sections[kMaxSections];

private:
    void TidyState();

    // Transposed direct form II state per section and channel.
    double state[kMaxSections][2][2] = {};
};

} // namespace quorvane
