#include "dsp/StereoImageKernels.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kBlendFrom = 40000.0f; // phase spread from which the mid leans towards L
constexpr float kBlendRate = 5e-05f;

inline float Magnitude(float re, float im) {
    return std::sqrt(re * re + im * im);
}

// Phase spread q = ((|L| + |R|) / 2) / |M|: 1 for identical channels, large towards
// anti-phase; bounded so that an exactly anti-phase pair stays finite.
inline float PhaseSpread(float level, float mid) {
    return level / std::max(mid, 1e-12f * level);
}

// The phase step's mix factor f for amplification a and phase spread q.
inline float MixFactor(float a, float q, const ImageSteps& steps) {
    const float ma = steps.maxAngle;
    return ma > 0.001f ? a * steps.separationGain / ((1.0f - ma) * q / ma + 1.0f) : 0.0f;
}

void ShapeBin(SpectrumFrame& bin, float a, const ImageSteps& steps, float* terms) {
    float lr = bin.leftReal, li = bin.leftImag, rr = bin.rightReal, ri = bin.rightImag;
    float aL = Magnitude(lr, li);
    float aR = Magnitude(rr, ri);
    const float sum = aL + aR;
    if (!(sum >= kImageSilentBin)) {
        std::fill(terms, terms + 5, 0.0f);
        return;
    }
    const float level = 0.5f * sum;
    const float mr = 0.5f * (lr + rr), mi = 0.5f * (li + ri);
    const float aM = Magnitude(mr, mi);
    terms[0] = level;
    terms[1] = level - aM;
    terms[2] = terms[1];

    if (steps.phase) {
        const float q = PhaseSpread(level, aM);
        float ur = mr, ui = mi;
        if (q > kBlendFrom) {
            // The mid of nearly opposite channels has no reliable direction: lean on L's.
            const float t = std::min(1.0f, (q - kBlendFrom) * kBlendRate);
            ur = (1.0f - t) * mr + t * lr;
            ui = (1.0f - t) * mi + t * li;
        }
        const float uMagnitude = Magnitude(ur, ui);
        if (uMagnitude > 0.0f) {
            ur /= uMagnitude;
            ui /= uMagnitude;
            const float f = MixFactor(a, q, steps);
            // Each channel's direction moves from the mid's by f; its magnitude stays.
            const auto turn = [&](float& xr, float& xi, float magnitude) {
                const float yr = ur * magnitude * (1.0f - f) + xr * f;
                const float yi = ui * magnitude * (1.0f - f) + xi * f;
                const float yMagnitude = Magnitude(yr, yi);
                if (yMagnitude > 0.0f) {
                    xr = yr * (magnitude / yMagnitude);
                    xi = yi * (magnitude / yMagnitude);
                }
            };
            turn(lr, li, aL);
            turn(rr, ri, aR);
        }
        terms[2] = level - Magnitude(0.5f * (lr + rr), 0.5f * (li + ri));
    }

    terms[3] = std::fabs(aL - aR);
    if (steps.width) {
        const float d = std::fabs(aL - aR) / sum;
        const float w = steps.widthFactor;
        float v = std::min(1.0f, w * d);
        if (w > 1.0f) {
            v = ((1.0f - v) + (1.0f - (1.0f - d) / w)) * v;
        }
        const bool leftLouder = aL >= aR;
        const float louder = (1.0f + v) * level;
        const float quieter = (1.0f - v) * level;
        const float targetL = leftLouder ? louder : quieter;
        const float targetR = leftLouder ? quieter : louder;
        // A silent channel has no phase of its own: it takes the other one's.
        if (aL > 0.0f) {
            lr *= targetL / aL;
            li *= targetL / aL;
        } else {
            lr = rr * (targetL / aR);
            li = ri * (targetL / aR);
        }
        if (aR > 0.0f) {
            rr *= targetR / aR;
            ri *= targetR / aR;
        } else {
            rr = lr * (targetR / targetL);
            ri = li * (targetR / targetL);
        }
        aL = targetL;
        aR = targetR;
    }
    terms[4] = std::fabs(aL - aR);

    if (steps.extraPhase) {
        const float c = steps.rotationCos, s = steps.rotationSin;
        const float nr = rr * c - ri * s;
        const float ni = rr * s + ri * c;
        rr = nr;
        ri = ni;
    }

    if (steps.monoStereo) {
        const float m = std::min(aL, aR);
        const float v = steps.monoStereoValue;
        const auto reshape = [&](float& xr, float& xi, float magnitude) {
            const float target = v <= 0.0f ? (magnitude - m) * (1.0f + v) + m : magnitude - m * v;
            if (magnitude > 0.0f) {
                xr *= target / magnitude;
                xi *= target / magnitude;
            }
        };
        reshape(lr, li, aL);
        reshape(rr, ri, aR);
    }

    bin.leftReal = lr;
    bin.leftImag = li;
    bin.rightReal = rr;
    bin.rightImag = ri;
}

void StoreTerms(const ImageTerms& terms, int k, const float* values) {
    terms.level[k] = values[0];
    terms.spreadBefore[k] = values[1];
    terms.spreadAfter[k] = values[2];
    terms.differenceBefore[k] = values[3];
    terms.differenceAfter[k] = values[4];
}

// ---- four bins at a time: lanes are bins, every branch a select ----

inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
inline __m128 Magnitude4(__m128 re, __m128 im) {
    return _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
}
inline __m128 Abs4(__m128 x) {
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
}
inline __m128 Add(__m128 a, __m128 b) {
    return _mm_add_ps(a, b);
}
inline __m128 Sub(__m128 a, __m128 b) {
    return _mm_sub_ps(a, b);
}
inline __m128 Mul(__m128 a, __m128 b) {
    return _mm_mul_ps(a, b);
}
inline __m128 Div(__m128 a, __m128 b) {
    return _mm_div_ps(a, b);
}

void ShapeFourBins(SpectrumFrame* bins, const float* amplification, const ImageSteps& steps,
                   const ImageTerms& terms, int k) {
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    __m128 lr = _mm_load_ps(&bins[0].leftReal);
    __m128 li = _mm_load_ps(&bins[1].leftReal);
    __m128 rr = _mm_load_ps(&bins[2].leftReal);
    __m128 ri = _mm_load_ps(&bins[3].leftReal);
    _MM_TRANSPOSE4_PS(lr, li, rr, ri);
    const __m128 lr0 = lr, li0 = li, rr0 = rr, ri0 = ri;

    __m128 aL = Magnitude4(lr, li);
    __m128 aR = Magnitude4(rr, ri);
    const __m128 sum = Add(aL, aR);
    const __m128 active = _mm_cmpge_ps(sum, _mm_set1_ps(kImageSilentBin));
    const __m128 level = Mul(half, sum);
    const __m128 mr = Mul(half, Add(lr, rr));
    const __m128 mi = Mul(half, Add(li, ri));
    const __m128 aM = Magnitude4(mr, mi);
    const __m128 spreadBefore = Sub(level, aM);
    __m128 spreadAfter = spreadBefore;

    if (steps.phase) {
        const __m128 q = Div(level, _mm_max_ps(aM, Mul(_mm_set1_ps(1e-12f), level)));
        const __m128 blend = _mm_cmpgt_ps(q, _mm_set1_ps(kBlendFrom));
        const __m128 t =
            _mm_min_ps(Mul(Sub(q, _mm_set1_ps(kBlendFrom)), _mm_set1_ps(kBlendRate)), one);
        const __m128 keep = Sub(one, t);
        __m128 ur = Select(blend, Add(Mul(keep, mr), Mul(t, lr)), mr);
        __m128 ui = Select(blend, Add(Mul(keep, mi), Mul(t, li)), mi);
        const __m128 uMagnitude = Magnitude4(ur, ui);
        const __m128 directed = _mm_cmpgt_ps(uMagnitude, _mm_setzero_ps());
        ur = Div(ur, uMagnitude);
        ui = Div(ui, uMagnitude);
        __m128 f = _mm_setzero_ps();
        const float ma = steps.maxAngle;
        if (ma > 0.001f) {
            const __m128 a = _mm_loadu_ps(amplification + k);
            f = Div(Mul(a, _mm_set1_ps(steps.separationGain)),
                    Add(Div(Mul(_mm_set1_ps(1.0f - ma), q), _mm_set1_ps(ma)), one));
        }
        const __m128 oneMinusF = Sub(one, f);
        const auto turn = [&](__m128& xr, __m128& xi, __m128 magnitude) {
            const __m128 yr = Add(Mul(Mul(ur, magnitude), oneMinusF), Mul(xr, f));
            const __m128 yi = Add(Mul(Mul(ui, magnitude), oneMinusF), Mul(xi, f));
            const __m128 yMagnitude = Magnitude4(yr, yi);
            const __m128 ok = _mm_and_ps(directed, _mm_cmpgt_ps(yMagnitude, _mm_setzero_ps()));
            const __m128 scale = Div(magnitude, yMagnitude);
            xr = Select(ok, Mul(yr, scale), xr);
            xi = Select(ok, Mul(yi, scale), xi);
        };
        turn(lr, li, aL);
        turn(rr, ri, aR);
        spreadAfter = Sub(level, Magnitude4(Mul(half, Add(lr, rr)), Mul(half, Add(li, ri))));
    }

    const __m128 differenceBefore = Abs4(Sub(aL, aR));
    if (steps.width) {
        const __m128 d = Div(Abs4(Sub(aL, aR)), sum);
        const float w = steps.widthFactor;
        const __m128 wide = _mm_set1_ps(w);
        __m128 v = _mm_min_ps(Mul(wide, d), one);
        if (w > 1.0f) {
            v = Mul(Add(Sub(one, v), Sub(one, Div(Sub(one, d), wide))), v);
        }
        const __m128 leftLouder = _mm_cmpge_ps(aL, aR);
        const __m128 louder = Mul(Add(one, v), level);
        const __m128 quieter = Mul(Sub(one, v), level);
        const __m128 targetL = Select(leftLouder, louder, quieter);
        const __m128 targetR = Select(leftLouder, quieter, louder);
        const __m128 leftSounds = _mm_cmpgt_ps(aL, _mm_setzero_ps());
        const __m128 newLr =
            Select(leftSounds, Mul(lr, Div(targetL, aL)), Mul(rr, Div(targetL, aR)));
        const __m128 newLi =
            Select(leftSounds, Mul(li, Div(targetL, aL)), Mul(ri, Div(targetL, aR)));
        const __m128 rightSounds = _mm_cmpgt_ps(aR, _mm_setzero_ps());
        rr = Select(rightSounds, Mul(rr, Div(targetR, aR)), Mul(newLr, Div(targetR, targetL)));
        ri = Select(rightSounds, Mul(ri, Div(targetR, aR)), Mul(newLi, Div(targetR, targetL)));
        lr = newLr;
        li = newLi;
        aL = targetL;
        aR = targetR;
    }
    const __m128 differenceAfter = Abs4(Sub(aL, aR));

    if (steps.extraPhase) {
        const __m128 c = _mm_set1_ps(steps.rotationCos);
        const __m128 s = _mm_set1_ps(steps.rotationSin);
        const __m128 nr = Sub(Mul(rr, c), Mul(ri, s));
        const __m128 ni = Add(Mul(rr, s), Mul(ri, c));
        rr = nr;
        ri = ni;
    }

    if (steps.monoStereo) {
        const __m128 m = _mm_min_ps(aL, aR);
        const float value = steps.monoStereoValue;
        const __m128 v = _mm_set1_ps(value);
        const auto reshape = [&](__m128& xr, __m128& xi, __m128 magnitude) {
            const __m128 target = value <= 0.0f ? Add(Mul(Sub(magnitude, m), Add(one, v)), m)
                                                : Sub(magnitude, Mul(m, v));
            const __m128 sounds = _mm_cmpgt_ps(magnitude, _mm_setzero_ps());
            const __m128 scale = Div(target, magnitude);
            xr = Select(sounds, Mul(xr, scale), xr);
            xi = Select(sounds, Mul(xi, scale), xi);
        };
        reshape(lr, li, aL);
        reshape(rr, ri, aR);
    }

    // Silent bins keep what they had and add nothing to the measures.
    lr = Select(active, lr, lr0);
    li = Select(active, li, li0);
    rr = Select(active, rr, rr0);
    ri = Select(active, ri, ri0);
    _MM_TRANSPOSE4_PS(lr, li, rr, ri);
    _mm_store_ps(&bins[0].leftReal, lr);
    _mm_store_ps(&bins[1].leftReal, li);
    _mm_store_ps(&bins[2].leftReal, rr);
    _mm_store_ps(&bins[3].leftReal, ri);
    _mm_storeu_ps(terms.level + k, _mm_and_ps(active, level));
    _mm_storeu_ps(terms.spreadBefore + k, _mm_and_ps(active, spreadBefore));
    _mm_storeu_ps(terms.spreadAfter + k, _mm_and_ps(active, spreadAfter));
    _mm_storeu_ps(terms.differenceBefore + k, _mm_and_ps(active, differenceBefore));
    _mm_storeu_ps(terms.differenceAfter + k, _mm_and_ps(active, differenceAfter));
}

constexpr float kPi = 3.14159265358979f;

// x folded into [-pi/2, pi/2] modulo pi.
inline float WrapHalfTurn(float x) {
    const float r = x * (1.0f / kPi);
    const float n = static_cast<float>(static_cast<int>(r + (r >= 0.0f ? 0.5f : -0.5f)));
    return x - n * kPi;
}

inline __m128 WrapHalfTurn4(__m128 x) {
    const __m128 r = Mul(x, _mm_set1_ps(1.0f / kPi));
    const __m128 rounding =
        Select(_mm_cmpge_ps(r, _mm_setzero_ps()), _mm_set1_ps(0.5f), _mm_set1_ps(-0.5f));
    const __m128 n = _mm_cvtepi32_ps(_mm_cvttps_epi32(Add(r, rounding)));
    return Sub(x, Mul(n, _mm_set1_ps(kPi)));
}

} // namespace

void AzimuthSearchCostsReference(const float* phase, const float* weight, int bins, float step,
                                 int half, int count, float* costs) {
    for (int j = 0; j < count; ++j) {
        const float s = static_cast<float>(j - half) * step;
        float cost = 0.0f;
        for (int k = 1; k < bins; ++k) {
            cost += std::fabs(WrapHalfTurn(static_cast<float>(k) * s + phase[k])) * weight[k];
        }
        costs[j] = cost;
    }
}

void AzimuthSearchCosts(const float* phase, const float* weight, int bins, float step, int half,
                        int count, float* costs) {
    // Eight candidates per pass in two independent sums, so the additions overlap.
    const auto slopesFrom = [&](int j) {
        return Mul(
            _mm_cvtepi32_ps(_mm_setr_epi32(j - half, j + 1 - half, j + 2 - half, j + 3 - half)),
            _mm_set1_ps(step));
    };
    for (int j = 0; j < count; j += 8) {
        const __m128 slopesA = slopesFrom(j);
        const __m128 slopesB = slopesFrom(j + 4);
        __m128 costA = _mm_setzero_ps();
        __m128 costB = _mm_setzero_ps();
        for (int k = 1; k < bins; ++k) {
            const __m128 bin = _mm_set1_ps(static_cast<float>(k));
            const __m128 p = _mm_set1_ps(phase[k]);
            const __m128 w = _mm_set1_ps(weight[k]);
            costA = Add(costA, Mul(Abs4(WrapHalfTurn4(Add(Mul(bin, slopesA), p))), w));
            costB = Add(costB, Mul(Abs4(WrapHalfTurn4(Add(Mul(bin, slopesB), p))), w));
        }
        _mm_storeu_ps(costs + j, costA);
        _mm_storeu_ps(costs + j + 4, costB);
    }
}

void ShapeImageBinsReference(SpectrumFrame* bins, int begin, int end, const float* amplification,
                             const ImageSteps& steps, const ImageTerms& terms) {
    for (int k = begin; k < end; ++k) {
        float values[5];
        ShapeBin(bins[k], amplification[k], steps, values);
        StoreTerms(terms, k, values);
    }
}

void ShapeImageBins(SpectrumFrame* bins, int begin, int end, const float* amplification,
                    const ImageSteps& steps, const ImageTerms& terms) {
    int k = begin;
    for (; k + 4 <= end; k += 4) {
        ShapeFourBins(bins + k, amplification, steps, terms, k);
    }
    ShapeImageBinsReference(bins, k, end, amplification, steps, terms);
}

void ShapeImageRealPair(float amplification, const ImageSteps& steps, float& pairLeft,
                        float& pairRight) {
    float left = pairLeft, right = pairRight;
    const float sum = std::fabs(left) + std::fabs(right);
    if (!(sum >= kImageSilentBin)) {
        return;
    }
    if (steps.phase) {
        // A real pair has no phase to turn: the phase step scales its side instead, with bin
        // 0's factor (never above 1 there), so a mean never flips sign from block to block.
        const float mid = 0.5f * (left + right);
        const float f = std::clamp(
            MixFactor(amplification, PhaseSpread(0.5f * sum, std::fabs(mid)), steps), 0.0f, 1.0f);
        left = mid + f * (left - mid);
        right = mid + f * (right - mid);
    }
    ImageSteps magnitudes = steps;
    magnitudes.phase = false;
    SpectrumFrame pair{left, 0.0f, right, 0.0f};
    float unused[5];
    ShapeBin(pair, amplification, magnitudes, unused);
    pairLeft = pair.leftReal;
    pairRight = pair.rightReal;
}

} // namespace quorvane
