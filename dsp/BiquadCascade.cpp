#include "dsp/BiquadCascade.h"

#include "dsp/VectorOps.h"
#include "dsp/VectorOpsAvx.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvane {

void BiquadCascade::DesignButterworth(FilterKind kind, int order, double cutoffHz, double rate) {
    // An odd order drops to the even one below and the result is held to 2 .. 8: 5 becomes 4, 1
    // becomes 2 and 12 becomes 8.
    order = std::clamp(order - order % 2, 2, 2 * kMaxSections);
    // Written as negated comparisons so that NaN is refused along with zero and negative values.
    // The cascade then has no sections and passes its input through.
    if (!(rate > 0.0) || !(cutoffHz > 0.0)) {
        sectionCount = 0;
        return;
    }
    // The tangent grows without bound towards half the rate; the cap at 0.45 of the rate keeps k
    // below about 6.32. At a quarter of the rate k is 1.
    const double k = std::tan(M_PI * std::min(cutoffHz, 0.45 * rate) / rate);
    sectionCount = order / 2;
    // For order 4 the two sections get 1/Q of about 0.765 and 1.848, so the most resonant pole
    // pair runs first.
    for (int s = 0; s < sectionCount; ++s) {
        // The pole pairs of the Butterworth polynomial: 1/Q = 2 sin((2s + 1) pi / (2 order)).
        const double inverseQ = 2.0 * std::sin((2 * s + 1) * M_PI / (2.0 * order));
        const double norm = 1.0 / (1.0 + k * inverseQ + k * k);
        BiquadSection& section = sections[s];
        // The low-pass has both zeros at half the rate and a gain of 1 at DC, since b0 + b1 + b2
        // and 1 + a1 + a2 both come to 4 k^2 norm.
        if (kind == FilterKind::lowpass) {
            section.b0 = k * k * norm;
            section.b1 = 2.0 * section.b0;
        } else {
            // The high-pass has both zeros at DC: the numerator coefficients sum to exactly 0, a
            // case GroupDelayAtDc has to step around.
            section.b0 = norm;
            section.b1 = -2.0 * section.b0;
        }
        section.b2 = section.b0;
        section.a1 = 2.0 * (k * k - 1.0) * norm;
        section.a2 = (1.0 - k * inverseQ + k * k) * norm;
    }
}

void BiquadCascade::AppendAllpass(double cornerHz, double rate) {
    if (sectionCount >= kMaxSections || !(rate > 0.0) || !(cornerHz > 0.0)) {
        return;
    }
    // (w - s) / (w + s) by the bilinear transform: (c + z^-1) / (1 + c z^-1).
    const double k = std::tan(M_PI * std::min(cornerHz, 0.45 * rate) / rate);
    // With the corner at a quarter of the rate k is 1 and c is 0, which leaves a plain delay of
    // one sample.
    const double c = (k - 1.0) / (k + 1.0);
    sections[sectionCount++] = {c, 1.0, 0.0, c, 0.0};
}

// Covers all the slots, not just those in use, so a section appended later also starts from
// silence.
void BiquadCascade::Clear() {
    for (auto& section : state) {
        for (auto& channel : section) {
            channel[0] = channel[1] = 0.0;
        }
    }
}

void BiquadCascade::Process(float* frames, int count) {
    Process(frames, frames, count);
}

namespace {

// The sections on both channels at once: lane 0 left, lane 1 right. The states stay in
// registers for the whole run; S is the section count, so the section loop unrolls. Inlined
// into the entry points below, one for the build's vector path and one in AVX's encoding.
template <int S>
QUORVANE_VECTOR_INLINE void RunSectionsBody(const BiquadSection* sections, double (*state)[2][2],
                                            const float* source, float* target, int count) {
    using namespace simd;
    Double2 b0[S], b1[S], b2[S], a1[S], a2[S], z0[S], z1[S];
    for (int s = 0; s < S; ++s) {
        b0[s] = BroadcastDouble(sections[s].b0);
        b1[s] = BroadcastDouble(sections[s].b1);
        b2[s] = BroadcastDouble(sections[s].b2);
        a1[s] = BroadcastDouble(sections[s].a1);
        a2[s] = BroadcastDouble(sections[s].a2);
        z0[s] = MakeDouble2(state[s][0][0], state[s][1][0]);
        z1[s] = MakeDouble2(state[s][0][1], state[s][1][1]);
    }
    for (int i = 0; i < count; ++i) {
        // Two floats (left, right) in, as two doubles.
        Double2 x = ToDouble2(LoadPair(source + 2 * i));
        for (int s = 0; s < S; ++s) {
            const Double2 y = Add(Mul(b0[s], x), z0[s]);
            z0[s] = Sub(Add(Mul(b1[s], x), z1[s]), Mul(a1[s], y));
            z1[s] = Sub(Mul(b2[s], x), Mul(a2[s], y));
            x = y;
        }
        StorePair(target + 2 * i, ToFloat4(x));
    }
    for (int s = 0; s < S; ++s) {
        StoreLow(&state[s][0][0], z0[s]);
        StoreHigh(&state[s][1][0], z0[s]);
        StoreLow(&state[s][0][1], z1[s]);
        StoreHigh(&state[s][1][1], z1[s]);
    }
}

template <int S>
void RunSections(const BiquadSection* sections, double (*state)[2][2], const float* source,
                 float* target, int count) {
    RunSectionsBody<S>(sections, state, source, target, count);
}

#if QUORVANE_VECTORS_AVX

// The same operations in AVX's three-operand encoding, which spares the register copies of
// the two-operand SSE2 forms; only for a processor with AVX (the caller checks).
template <int S>
QUORVANE_AVX_TARGET void RunSectionsAvx(const BiquadSection* sections, double (*state)[2][2],
                                        const float* source, float* target, int count) {
    RunSectionsBody<S>(sections, state, source, target, count);
}

// Two cascades of S sections at once: lanes left and right of the first, then of the second.
// Only for a processor with AVX (the caller checks); no fused multiply-add, so every lane
// rounds as RunSections does.
template <int S>
QUORVANE_AVX_TARGET void RunSectionPairs(const BiquadSection* first, const BiquadSection* second,
                                         double (*firstState)[2][2], double (*secondState)[2][2],
                                         const float* source, float* firstTarget,
                                         float* secondTarget, int count) {
    __m256d b0[S], b1[S], b2[S], a1[S], a2[S], z0[S], z1[S];
    for (int s = 0; s < S; ++s) {
        const BiquadSection& f = first[s];
        const BiquadSection& g = second[s];
        b0[s] = _mm256_setr_pd(f.b0, f.b0, g.b0, g.b0);
        b1[s] = _mm256_setr_pd(f.b1, f.b1, g.b1, g.b1);
        b2[s] = _mm256_setr_pd(f.b2, f.b2, g.b2, g.b2);
        a1[s] = _mm256_setr_pd(f.a1, f.a1, g.a1, g.a1);
        a2[s] = _mm256_setr_pd(f.a2, f.a2, g.a2, g.a2);
        z0[s] = _mm256_setr_pd(firstState[s][0][0], firstState[s][1][0], secondState[s][0][0],
                               secondState[s][1][0]);
        z1[s] = _mm256_setr_pd(firstState[s][0][1], firstState[s][1][1], secondState[s][0][1],
                               secondState[s][1][1]);
    }
    for (int i = 0; i < count; ++i) {
        // The frame's two floats in both halves, as four doubles.
        const __m128 pair =
            _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(source + 2 * i)));
        // The four lanes become left, right, left, right, so both cascades see the same frame.
        __m256d x = _mm256_cvtps_pd(_mm_movelh_ps(pair, pair));
        for (int s = 0; s < S; ++s) {
            const __m256d y = _mm256_add_pd(_mm256_mul_pd(b0[s], x), z0[s]);
            z0[s] = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(b1[s], x), z1[s]),
                                  _mm256_mul_pd(a1[s], y));
            z1[s] = _mm256_sub_pd(_mm256_mul_pd(b2[s], x), _mm256_mul_pd(a2[s], y));
            x = y;
        }
        const __m128 out = _mm256_cvtpd_ps(x);
        _mm_storel_pi(reinterpret_cast<__m64*>(firstTarget + 2 * i), out);
        _mm_storeh_pi(reinterpret_cast<__m64*>(secondTarget + 2 * i), out);
    }
    // Writing the lanes back to each cascade's own state lets the next block run through Process
    // as well.
    alignas(32) double lanes[4];
    for (int s = 0; s < S; ++s) {
        _mm256_store_pd(lanes, z0[s]);
        firstState[s][0][0] = lanes[0];
        firstState[s][1][0] = lanes[1];
        secondState[s][0][0] = lanes[2];
        secondState[s][1][0] = lanes[3];
        _mm256_store_pd(lanes, z1[s]);
        firstState[s][0][1] = lanes[0];
        firstState[s][1][1] = lanes[1];
        secondState[s][0][1] = lanes[2];
        secondState[s][1][1] = lanes[3];
    }
}

#endif

} // namespace

void BiquadCascade::ProcessPair(BiquadCascade& first, BiquadCascade& second, const float* source,
                                float* firstTarget, float* secondTarget, int count) {
#if QUORVANE_VECTORS_AVX
    // One kernel runs both cascades with a single S, so their section counts must match; AVX is
    // checked at run time because only the kernel is built for it.
    if (first.sectionCount == second.sectionCount && simd::CpuHasAvx()) {
        const auto run = [&](auto kernel) {
            kernel(first.sections, second.sections, first.state, second.state, source, firstTarget,
                   secondTarget, count);
            first.TidyState();
            second.TidyState();
        };
        switch (first.sectionCount) {
        case 1:
            run(RunSectionPairs<1>);
            return;
        case 2:
            run(RunSectionPairs<2>);
            return;
        case 3:
            run(RunSectionPairs<3>);
            return;
        case 4:
            run(RunSectionPairs<4>);
            return;
        // Two empty cascades land here and go on to the plain calls below, which copy the source
        // to each target.
        default:
            break;
        }
    }
#endif
    // The second call reads the source after the first has written its target, so firstTarget must
    // not be the source.
    first.Process(source, firstTarget, count);
    second.Process(source, secondTarget, count);
}

void BiquadCascade::ProcessGroup(BiquadCascade* const* cascades, int cascadeCount,
                                 const float* source, float* const* targets, int count) {
    // Cascades taken into an earlier pair; those beyond the mask's bits run alone.
    std::uint64_t taken = 0;
    constexpr int kMarked = 64;
    for (int i = 0; i < cascadeCount; ++i) {
        if (i < kMarked && (taken >> i & 1u) != 0) {
            continue;
        }
        int partner = -1;
        for (int j = i + 1; j < std::min(cascadeCount, kMarked) && partner < 0; ++j) {
            if ((taken >> j & 1u) == 0 && cascades[j]->sectionCount == cascades[i]->sectionCount) {
                partner = j;
            }
        }
        if (partner < 0) {
            cascades[i]->Process(source, targets[i], count);
            continue;
        }
        taken |= std::uint64_t{1} << partner;
        ProcessPair(*cascades[i], *cascades[partner], source, targets[i], targets[partner], count);
    }
}

void BiquadCascade::Process(const float* source, float* target, int count) {
    using Run = void (*)(const BiquadSection*, double(*)[2][2], const float*, float*, int);
    Run run = nullptr;
    switch (sectionCount) {
    case 1:
        run = RunSections<1>;
        break;
    case 2:
        run = RunSections<2>;
        break;
    case 3:
        run = RunSections<3>;
        break;
    case 4:
        run = RunSections<4>;
        break;
    default:
        break;
    }
#if QUORVANE_VECTORS_AVX
    if (run != nullptr && simd::CpuHasAvx()) {
        constexpr Run kAvx[kMaxSections + 1] = {nullptr, RunSectionsAvx<1>, RunSectionsAvx<2>,
                                                RunSectionsAvx<3>, RunSectionsAvx<4>};
        run = kAvx[sectionCount];
    }
#endif
    if (run != nullptr) {
        run(sections, state, source, target, count);
        TidyState();
        return;
    }
    if (target != source) {
        std::copy(source, source + 2 * count, target);
    }
}

void BiquadCascade::ProcessReference(const float* source, float* target, int count) {
    if (sectionCount == 0) {
        if (target != source) {
            std::copy(source, source + 2 * count, target);
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 2; ++c) {
            double x = source[2 * i + c];
            for (int s = 0; s < sectionCount; ++s) {
                const BiquadSection& f = sections[s];
                double* z = state[s][c];
                const double y = f.b0 * x + z[0];
                // Adds in a different order from RunSections, which takes z[1] before subtracting
                // a1 y, so the two can differ by rounding and are not sure to match bit for bit.
                z[0] = f.b1 * x - f.a1 * y + z[1];
                z[1] = f.b2 * x - f.a2 * y;
                x = y;
            }
            target[2 * i + c] = static_cast<float>(x);
        }
    }
    TidyState();
}

// Runs once per call, after the output is written, which keeps the tests out of the sample loop.
// One non-finite value clears both channels and all sections.
void BiquadCascade::TidyState() {
    // A state that decayed far below any audible level is cleared, so a long silence never
    // runs the sections into denormal arithmetic; a state that turned non-finite (a value
    // beyond any level came in) would stay so for good, and the cascade starts over.
    for (int s = 0; s < sectionCount; ++s) {
        for (auto& channel : state[s]) {
            for (double& z : channel) {
                if (!std::isfinite(z)) {
                    Clear();
                    return;
                }
                if (std::fabs(z) < 1e-30) {
                    z = 0.0;
                }
            }
        }
    }
}

double BiquadCascade::GroupDelayAtDc() const {
    // Per section: sum(n b_n) / sum(b_n) - sum(n a_n) / sum(a_n), with a_0 = 1.
    double delay = 0.0;
    for (int s = 0; s < sectionCount; ++s) {
        const BiquadSection& f = sections[s];
        const double numerator = f.b0 + f.b1 + f.b2;
        const double denominator = 1.0 + f.a1 + f.a2;
        // A high-pass has a zero sum here and its numerator term is left out, since dividing would
        // give no finite delay. A low-pass section adds exactly 1 sample here; with k = 1 and 1/Q
        // = 0.765 the denominator then takes off about 0.617, leaving 0.383.
        if (numerator != 0.0) {
            delay += (f.b1 + 2.0 * f.b2) / numerator;
        }
        delay -= (f.a1 + 2.0 * f.a2) / denominator;
    }
    return delay;
}

} // namespace quorvane
