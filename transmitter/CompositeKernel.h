#pragma once

// The arithmetic of the FM multiplex composite for a run of values at the composite rate,
// once the pilot oscillator has given each pair its phase: the stereo encoder (mono sum and
// the difference on sin 2 phi), the programme's share of full scale, the pilot sin phi and
// the RDS symbols on sin 3 phi; and the bound of the direct output's values.
//
// Runs are interleaved (left, right) and start with a left value; the per-pair inputs
// (sine, carrier, symbol) stand at both values of their pair. The vector kernels give the
// references' results bit for bit: the same operations in the same order on every value,
// four values at a time. Allocation-free, any thread.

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

// composite[i] = encoded programme x audioGain + pilot + RDS, for `count` values (even).
// programme: with the stereo encoder, the pairs the encoder takes (both values of a pair
// then carry its one composite); otherwise the values themselves. sine: sin phi; carrier:
// sin 2 phi (read with the subcarrier only); symbol: the shaped RDS symbol (with RDS only).
void ComposeRun(const float* programme, const float* sine, const float* carrier,
                const float* symbol, const CompositeShares& shares, float* composite, int count);
void ComposeRunReference(const float* programme, const float* sine, const float* carrier,
                         const float* symbol, const CompositeShares& shares, float* composite,
                         int count);

// The direct output's values: composite x volume, and beyond full scale full scale minus one
// on either side (not a number stays as it is, for the sink to silence).
void BoundDirectRun(const float* composite, float volume, float* out, int count);
void BoundDirectRunReference(const float* composite, float volume, float* out, int count);

} // namespace quorvane
