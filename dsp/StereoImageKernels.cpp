/*
 * Reshapes stereo spectrum bins in place and scores candidate slopes for the azimuth search. The
 * image steps run in a fixed order (phase, width, rotation of the right channel, mono/stereo),
 * each on the result of the one before, with the channel magnitudes carried along instead of
 * recomputed. ShapeImageBins sends groups of four bins to the vector form and the remainder to the
 * scalar form, so a change to one form must be mirrored in the other or results would depend on a
 * bin's position. ShapeImageRealPair handles the phase step itself and reuses the scalar form for
 * the rest. No state is kept between calls.
 */
#include "dsp/StereoImageKernels.h"

#include "dsp/VectorOps.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

using namespace simd;

constexpr float kBlendFrom = 40000.0f; // phase spread from which the mid leans towards L
// The lean grows by 1/20000 per unit of spread, so it is complete at q = 60000.
constexpr float kBlendRate = 5e-05f;

inline float Magnitude(float re, float im) {
    return std::sqrt(re * re + im * im);
}

// Phase spread q = ((|L| + |R|) / 2) / |M|: 1 for identical channels, large towards
// anti-phase; bounded so that an exactly anti-phase pair stays finite.
inline float PhaseSpread(float level, float mid) {
    // The floor on the divisor bounds q at about 1e12. It is proportional to level, so level
    // itself must be above 0; callers drop silent input first.
    return level / std::max(mid, 1e-12f * level);
}

// The phase step's mix factor f for amplification a and phase spread q.
inline float MixFactor(float a, float q, const ImageSteps& steps) {
    const float ma = steps.maxAngle;
    // With ma = 1 the spread drops out and f = a * separationGain. With ma = 0.5, q = 3, a = 1 and
    // a gain of 1 the divisor is 4 and f = 0.25, so widely spread bins are pulled harder towards
    // the mid.
    return ma > 0.001f ? a * steps.separationGain / ((1.0f - ma) * q / ma + 1.0f) : 0.0f;
}

// Works on local copies and writes the bin back only at the end, so the early return leaves it
// untouched. terms receives five values in the order StoreTerms reads them.
void ShapeBin(SpectrumFrame& bin, float a, const ImageSteps& steps, float* terms) {
    float lr = bin.leftReal, li = bin.leftImag, rr = bin.rightReal, ri = bin.rightImag;
    float aL = Magnitude(lr, li);
    float aR = Magnitude(rr, ri);
    const float sum = aL + aR;
    // The negated comparison also sends a NaN sum down this path. Past it, sum is positive and can
    // be divided by.
    if (!(sum >= kImageSilentBin)) {
        std::fill(terms, terms + 5, 0.0f);
        return;
    }
    const float level = 0.5f * sum;
    const float mr = 0.5f * (lr + rr), mi = 0.5f * (li + ri);
    const float aM = Magnitude(mr, mi);
    terms[0] = level;
    terms[1] = level - aM;
    // Stands as the "after" value when the phase step is off, so both measures then agree.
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
                // f = 1 keeps the channel's direction, f = 0 gives the mid's, and f above 1 pushes
                // past the original angle. For L = 3+4i, R = 3-4i the mid's direction is 1; f =
                // 0.5 gives L 4+2i, which is rescaled to its old magnitude 5 as about 4.47+2.24i.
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
            // The cap alone would silence the quieter channel from d = 1 / w on; this curve
            // reaches 1 only at d = 1. Magnitudes 5 and 3 with w = 2 give d = 0.25, v = 0.5 and
            // then (0.5 + 0.625) * 0.5 = 0.5625, so the targets are 6.25 and 1.75, still adding up
            // to 8.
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
            // Needs the right channel before it is rescaled, so the left must be done first. aR is
            // above 0 here because sum is.
            lr = rr * (targetL / aR);
            li = ri * (targetL / aR);
        }
        if (aR > 0.0f) {
            rr *= targetR / aR;
            ri *= targetR / aR;
        } else {
            // The left channel already has its new magnitude, so the ratio is taken against
            // targetL, not aL.
            rr = lr * (targetR / targetL);
            ri = li * (targetR / targetL);
        }
        // The difference measure and the mono/stereo step below read these, so they must match the
        // rescaled channels.
        aL = targetL;
        aR = targetR;
    }
    terms[4] = std::fabs(aL - aR);

    if (steps.extraPhase) {
        // A pure rotation: the right channel's magnitude does not change and aR stays valid for
        // the next step.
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
            // Magnitudes 5 and 3 become 4 and 3 at v = -0.5, and 3.5 and 1.5 at v = 0.5, where
            // their difference of 2 is kept. A channel of magnitude 0 has target 0 and needs no
            // scaling.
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

// The order of values is fixed by ShapeBin's terms; k is the absolute bin index.
void StoreTerms(const ImageTerms& terms, int k, const float* values) {
    terms.level[k] = values[0];
    terms.spreadBefore[k] = values[1];
    terms.spreadAfter[k] = values[2];
    terms.differenceBefore[k] = values[3];
    terms.differenceAfter[k] = values[4];
}

// ---- four bins at a time: lanes are bins, every branch a select ----

inline Float4 Magnitude4(Float4 re, Float4 im) {
    return Sqrt(Add(Mul(re, re), Mul(im, im)));
}

// bins already points at the first of the four, while amplification and terms are still indexed
// from k. Each load takes one whole bin, so SpectrumFrame must hold its four floats in the order
// left real, left imaginary, right real, right imaginary.
void ShapeFourBins(SpectrumFrame* bins, const float* amplification, const ImageSteps& steps,
                   const ImageTerms& terms, int k) {
    const Float4 one = Broadcast(1.0f);
    const Float4 half = Broadcast(0.5f);
    Float4 lr = Load(&bins[0].leftReal);
    Float4 li = Load(&bins[1].leftReal);
    Float4 rr = Load(&bins[2].leftReal);
    Float4 ri = Load(&bins[3].leftReal);
    Transpose(lr, li, rr, ri);
    // Silent lanes go through the steps as well and may divide by zero there, so the input is kept
    // to restore them at the end.
    const Float4 lr0 = lr, li0 = li, rr0 = rr, ri0 = ri;

    Float4 aL = Magnitude4(lr, li);
    Float4 aR = Magnitude4(rr, ri);
    const Float4 sum = Add(aL, aR);
    const Float4 active = GreaterOrEqual(sum, Broadcast(kImageSilentBin));
    const Float4 level = Mul(half, sum);
    const Float4 mr = Mul(half, Add(lr, rr));
    const Float4 mi = Mul(half, Add(li, ri));
    const Float4 aM = Magnitude4(mr, mi);
    const Float4 spreadBefore = Sub(level, aM);
    Float4 spreadAfter = spreadBefore;

    if (steps.phase) {
        const Float4 q = Div(level, Max(aM, Mul(Broadcast(1e-12f), level)));
        const Float4 blend = GreaterThan(q, Broadcast(kBlendFrom));
        // Negative in lanes below the threshold; the selects on blend discard those values.
        const Float4 t = Min(Mul(Sub(q, Broadcast(kBlendFrom)), Broadcast(kBlendRate)), one);
        const Float4 keep = Sub(one, t);
        Float4 ur = Select(blend, Add(Mul(keep, mr), Mul(t, lr)), mr);
        Float4 ui = Select(blend, Add(Mul(keep, mi), Mul(t, li)), mi);
        const Float4 uMagnitude = Magnitude4(ur, ui);
        const Float4 directed = GreaterThan(uMagnitude, Zero());
        ur = Div(ur, uMagnitude);
        ui = Div(ui, uMagnitude);
        Float4 f = Zero();
        const float ma = steps.maxAngle;
        // The step parameters hold for the whole block, so tests on them stay ordinary branches;
        // only per-bin conditions need a select.
        if (ma > 0.001f) {
            const Float4 a = LoadUnaligned(amplification + k);
            // Grouped exactly as in MixFactor, because another grouping could round differently
            // and break the bit-for-bit match.
            f = Div(Mul(a, Broadcast(steps.separationGain)),
                    Add(Div(Mul(Broadcast(1.0f - ma), q), Broadcast(ma)), one));
        }
        const Float4 oneMinusF = Sub(one, f);
        const auto turn = [&](Float4& xr, Float4& xi, Float4 magnitude) {
            const Float4 yr = Add(Mul(Mul(ur, magnitude), oneMinusF), Mul(xr, f));
            const Float4 yi = Add(Mul(Mul(ui, magnitude), oneMinusF), Mul(xi, f));
            const Float4 yMagnitude = Magnitude4(yr, yi);
            // Combines the scalar form's two zero tests; a lane failing either keeps its channel,
            // and its division by zero is thrown away.
            const Float4 ok = And(directed, GreaterThan(yMagnitude, Zero()));
            const Float4 scale = Div(magnitude, yMagnitude);
            xr = Select(ok, Mul(yr, scale), xr);
            xi = Select(ok, Mul(yi, scale), xi);
        };
        turn(lr, li, aL);
        turn(rr, ri, aR);
        spreadAfter = Sub(level, Magnitude4(Mul(half, Add(lr, rr)), Mul(half, Add(li, ri))));
    }

    const Float4 differenceBefore = Abs(Sub(aL, aR));
    if (steps.width) {
        const Float4 d = Div(Abs(Sub(aL, aR)), sum);
        const float w = steps.widthFactor;
        const Float4 wide = Broadcast(w);
        Float4 v = Min(Mul(wide, d), one);
        if (w > 1.0f) {
            v = Mul(Add(Sub(one, v), Sub(one, Div(Sub(one, d), wide))), v);
        }
        const Float4 leftLouder = GreaterOrEqual(aL, aR);
        const Float4 louder = Mul(Add(one, v), level);
        const Float4 quieter = Mul(Sub(one, v), level);
        const Float4 targetL = Select(leftLouder, louder, quieter);
        const Float4 targetR = Select(leftLouder, quieter, louder);
        const Float4 leftSounds = GreaterThan(aL, Zero());
        // Held apart from lr because the right channel's update needs the new left value, while
        // this one needs the old right value.
        const Float4 newLr =
            Select(leftSounds, Mul(lr, Div(targetL, aL)), Mul(rr, Div(targetL, aR)));
        const Float4 newLi =
            Select(leftSounds, Mul(li, Div(targetL, aL)), Mul(ri, Div(targetL, aR)));
        const Float4 rightSounds = GreaterThan(aR, Zero());
        rr = Select(rightSounds, Mul(rr, Div(targetR, aR)), Mul(newLr, Div(targetR, targetL)));
        ri = Select(rightSounds, Mul(ri, Div(targetR, aR)), Mul(newLi, Div(targetR, targetL)));
        lr = newLr;
        li = newLi;
        aL = targetL;
        aR = targetR;
    }
    const Float4 differenceAfter = Abs(Sub(aL, aR));

    if (steps.extraPhase) {
        const Float4 c = Broadcast(steps.rotationCos);
        const Float4 s = Broadcast(steps.rotationSin);
        const Float4 nr = Sub(Mul(rr, c), Mul(ri, s));
        const Float4 ni = Add(Mul(rr, s), Mul(ri, c));
        rr = nr;
        ri = ni;
    }

    if (steps.monoStereo) {
        const Float4 m = Min(aL, aR);
        const float value = steps.monoStereoValue;
        const Float4 v = Broadcast(value);
        const auto reshape = [&](Float4& xr, Float4& xi, Float4 magnitude) {
            const Float4 target = value <= 0.0f ? Add(Mul(Sub(magnitude, m), Add(one, v)), m)
                                                : Sub(magnitude, Mul(m, v));
            const Float4 sounds = GreaterThan(magnitude, Zero());
            const Float4 scale = Div(target, magnitude);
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
    Transpose(lr, li, rr, ri);
    Store(&bins[0].leftReal, lr);
    Store(&bins[1].leftReal, li);
    Store(&bins[2].leftReal, rr);
    Store(&bins[3].leftReal, ri);
    // The mask leaves a lane's bits alone or clears them to 0.0, the value ShapeBin writes for a
    // silent bin. The stores are unaligned because k need not be a multiple of 4: the processor
    // starts at bin 1.
    StoreUnaligned(terms.level + k, And(active, level));
    StoreUnaligned(terms.spreadBefore + k, And(active, spreadBefore));
    StoreUnaligned(terms.spreadAfter + k, And(active, spreadAfter));
    StoreUnaligned(terms.differenceBefore + k, And(active, differenceBefore));
    StoreUnaligned(terms.differenceAfter + k, And(active, differenceAfter));
}

constexpr float kPi = 3.14159265358979f;

// x folded into [-pi/2, pi/2] modulo pi.
inline float WrapHalfTurn(float x) {
    // Rounds to the nearest whole number by adding half away from zero and truncating. x = 2 gives
    // r = 0.64, n = 1 and a result of about -1.14; x = -2 gives +1.14. The rounded quotient must
    // fit an int.
    const float r = x * (1.0f / kPi);
    const float n = static_cast<float>(static_cast<int>(r + (r >= 0.0f ? 0.5f : -0.5f)));
    return x - n * kPi;
}

inline Float4 WrapHalfTurn4(Float4 x) {
    const Float4 r = Mul(x, Broadcast(1.0f / kPi));
    const Float4 rounding = Select(GreaterOrEqual(r, Zero()), Broadcast(0.5f), Broadcast(-0.5f));
    const Float4 n = ToFloat4(TruncateToInt4(Add(r, rounding)));
    return Sub(x, Mul(n, Broadcast(kPi)));
}

} // namespace

void AzimuthSearchCostsReference(const float* phase, const float* weight, int bins, float step,
                                 int half, int count, float* costs) {
    for (int j = 0; j < count; ++j) {
        // Candidate half is slope 0 exactly. A phase that follows -k * s brings every folded term
        // near 0, which makes the cost a minimum at that slope.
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
        return Mul(ToFloat4(MakeInt4(j - half, j + 1 - half, j + 2 - half, j + 3 - half)),
                   Broadcast(step));
    };
    // The last pass may write past count: 5 candidates fill costs[0] to costs[7], the extra ones
    // holding the costs of further slopes.
    for (int j = 0; j < count; j += 8) {
        const Float4 slopesA = slopesFrom(j);
        const Float4 slopesB = slopesFrom(j + 4);
        Float4 costA = Zero();
        Float4 costB = Zero();
        for (int k = 1; k < bins; ++k) {
            const Float4 bin = Broadcast(static_cast<float>(k));
            const Float4 p = Broadcast(phase[k]);
            const Float4 w = Broadcast(weight[k]);
            costA = Add(costA, Mul(Abs(WrapHalfTurn4(Add(Mul(bin, slopesA), p))), w));
            costB = Add(costB, Mul(Abs(WrapHalfTurn4(Add(Mul(bin, slopesB), p))), w));
        }
        StoreUnaligned(costs + j, costA);
        StoreUnaligned(costs + j + 4, costB);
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
    // Bins 1 to 511 make 127 groups of four, and bins 509 to 511 are left for the scalar loop. An
    // empty range does nothing in either loop.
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
        // With f in 0 to 1 each value lands between the mid and where it was. For 3 and 1, f = 0.5
        // gives 2.5 and 1.5, whereas f = 3 would turn the 1 into -1.
        const float f = std::clamp(
            MixFactor(amplification, PhaseSpread(0.5f * sum, std::fabs(mid)), steps), 0.0f, 1.0f);
        left = mid + f * (left - mid);
        right = mid + f * (right - mid);
    }
    ImageSteps magnitudes = steps;
    // Left on, ShapeBin would turn both values to the mid's sign after the side has already been
    // scaled.
    magnitudes.phase = false;
    SpectrumFrame pair{left, 0.0f, right, 0.0f};
    // The terms are dropped, so real pairs do not count in the block's measures. The right value's
    // imaginary part after a rotation is dropped too, which leaves it scaled by rotationCos.
    float unused[5];
    ShapeBin(pair, amplification, magnitudes, unused);
    pairLeft = pair.leftReal;
    pairRight = pair.rightReal;
}

} // namespace quorvane
