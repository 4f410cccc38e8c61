#pragma once

#include "dsp/VectorOps.h"

// The arithmetic of the FM multiplex composite for a run of values at the composite rate,
// once the pilot oscillator has given each pair its phase: the stereo encoder (mono sum and
// the difference on sin 2 phi), the programme's share of full scale, the pilot sin phi and
// the RDS symbols on sin 3 phi; and the bound of the direct output's values.
//
// Runs are interleaved (left, right) and start with a left value; the per-pair inputs
// (sine, carrier, symbol) stand at both values of their pair. The vector kernels give the
// references' results bit for bit: the same operations in the same order on every value,
// four values at a time. Inline, since the stage runs them on runs of a few values, where a
// call costs as much as the work. Allocation-free, any thread.

namespace quorvane {

struct CompositeShares {
    float audioGain = 1.0f;  // the programme's share of full scale, linear
    float pilotShare = 0.0f; // pilot amplitude, on the 16-bit scale
    float rdsScale = 0.0f;   // symbol value to RDS amplitude
    bool stereo = false;     // the encoder makes the composite of each pair (else: per value)
    bool subcarrier = false; // the difference goes out on 38 kHz (else: the mono sum alone)
    bool pilot = false;
    bool rds = false;
};

namespace composite_detail {

inline constexpr float kDirectCeiling = 32767.0f; // beyond it a value is bounded
inline constexpr float kDirectBound = 32766.0f;   // full scale minus one, on either side

// One value of the composite: the scalar form of every lane of the kernel.
inline float ComposeValue(float programme, float partner, bool left, float sine, float carrier,
                          float symbol, const CompositeShares& s) {
    float encoded = programme;
    if (s.stereo) {
        const float pairLeft = left ? programme : partner;
        const float pairRight = left ? partner : programme;
        const float sum = pairLeft + pairRight;
        encoded = s.subcarrier ? 0.5f * (sum + (pairLeft - pairRight) * carrier) : 0.5f * sum;
    }
    const float audio = encoded * s.audioGain;
    const float pilot = s.pilot ? s.pilotShare * sine : 0.0f;
    float rdsPart = 0.0f;
    if (s.rds) {
        const float rdsCarrier = sine * (3.0f - 4.0f * sine * sine); // sin 3 phi
        rdsPart = rdsCarrier * s.rdsScale * symbol;
    }
    return audio + pilot + rdsPart;
}

template <bool stereo, bool subcarrier>
QUORVANE_VECTOR_INLINE void ComposeVectors(const float* programme, const float* sine,
                                           const float* carrier, const float* symbol,
                                           const CompositeShares& s, float* composite, int count) {
    using namespace simd;
    const Float4 half = Broadcast(0.5f);
    const Float4 gain = Broadcast(s.audioGain);
    const Float4 pilotShare = Broadcast(s.pilotShare);
    const Float4 pilotOn = MaskIf(s.pilot);
    const Float4 rdsScale = Broadcast(s.rdsScale);
    const Float4 rdsOn = MaskIf(s.rds);
    const Float4 three = Broadcast(3.0f);
    const Float4 four = Broadcast(4.0f);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const Float4 x = LoadUnaligned(programme + i);
        const Float4 phase = LoadUnaligned(sine + i);
        Float4 encoded = x;
        if constexpr (stereo) {
            // Both lanes of a pair: left + right, and left - right from the left lane.
            const Float4 swapped = SwapPairs(x);
            const Float4 sum = Add(x, swapped);
            if constexpr (subcarrier) {
                const Float4 difference = Sub(x, swapped);
                const Float4 leftDifference = Shuffle<0, 0, 2, 2>(difference, difference);
                encoded = Mul(half, Add(sum, Mul(leftDifference, LoadUnaligned(carrier + i))));
            } else {
                encoded = Mul(half, sum);
            }
        }
        const Float4 audio = Mul(encoded, gain);
        // Parts that are off are +0, as the scalar form adds them.
        const Float4 pilot = And(Mul(pilotShare, phase), pilotOn);
        Float4 rdsPart = Zero();
        if (s.rds) {
            const Float4 rdsCarrier = Mul(phase, Sub(three, Mul(Mul(four, phase), phase)));
            rdsPart = And(Mul(Mul(rdsCarrier, rdsScale), LoadUnaligned(symbol + i)), rdsOn);
        }
        StoreUnaligned(composite + i, Add(Add(audio, pilot), rdsPart));
    }
    for (; i < count; i += 2) {
        const float left = programme[i];
        const float right = programme[i + 1];
        composite[i] = ComposeValue(left, right, true, sine[i], carrier[i], symbol[i], s);
        composite[i + 1] =
            ComposeValue(right, left, false, sine[i + 1], carrier[i + 1], symbol[i + 1], s);
    }
}

} // namespace composite_detail

// composite[i] = encoded programme x audioGain + pilot + RDS, for `count` values (even).
// programme: with the stereo encoder, the pairs the encoder takes (both values of a pair
// then carry its one composite); otherwise the values themselves. sine: sin phi; carrier:
// sin 2 phi (read with the subcarrier only); symbol: the shaped RDS symbol (with RDS only).
inline void ComposeRunReference(const float* programme, const float* sine, const float* carrier,
                                const float* symbol, const CompositeShares& shares,
                                float* composite, int count) {
    for (int i = 0; i < count; i += 2) {
        const float left = programme[i];
        const float right = programme[i + 1];
        composite[i] = composite_detail::ComposeValue(left, right, true, sine[i], carrier[i],
                                                      symbol[i], shares);
        composite[i + 1] = composite_detail::ComposeValue(right, left, false, sine[i + 1],
                                                          carrier[i + 1], symbol[i + 1], shares);
    }
}

QUORVANE_VECTOR_INLINE void ComposeRun(const float* programme, const float* sine,
                                       const float* carrier, const float* symbol,
                                       const CompositeShares& shares, float* composite, int count) {
    if (!shares.stereo) {
        composite_detail::ComposeVectors<false, false>(programme, sine, carrier, symbol, shares,
                                                       composite, count);
    } else if (shares.subcarrier) {
        composite_detail::ComposeVectors<true, true>(programme, sine, carrier, symbol, shares,
                                                     composite, count);
    } else {
        composite_detail::ComposeVectors<true, false>(programme, sine, carrier, symbol, shares,
                                                      composite, count);
    }
}

// The direct output's values: composite x volume, and beyond full scale full scale minus one
// on either side (not a number stays as it is, for the sink to silence).
inline void BoundDirectRunReference(const float* composite, float volume, float* out, int count) {
    for (int i = 0; i < count; ++i) {
        float v = composite[i] * volume;
        if (v > composite_detail::kDirectCeiling) {
            v = composite_detail::kDirectBound;
        } else if (v < -composite_detail::kDirectBound) {
            v = -composite_detail::kDirectBound;
        }
        out[i] = v;
    }
}

QUORVANE_VECTOR_INLINE void BoundDirectRun(const float* composite, float volume, float* out,
                                           int count) {
    using namespace simd;
    const Float4 gain = Broadcast(volume);
    const Float4 ceiling = Broadcast(composite_detail::kDirectCeiling);
    const Float4 top = Broadcast(composite_detail::kDirectBound);
    const Float4 bottom = Broadcast(-composite_detail::kDirectBound);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const Float4 v = Mul(LoadUnaligned(composite + i), gain);
        // Comparisons with not a number are false: it passes both.
        const Float4 bounded = Select(GreaterThan(v, ceiling), top, v);
        StoreUnaligned(out + i, Select(LessThan(bounded, bottom), bottom, bounded));
    }
    BoundDirectRunReference(composite + i, volume, out + i, count - i);
}

} // namespace quorvane
