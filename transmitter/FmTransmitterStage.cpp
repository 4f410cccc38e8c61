#include "transmitter/FmTransmitterStage.h"

#include "dsp/VectorOps.h"
#include "transmitter/CompositeKernel.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kPercentOfFullScale = 327.67f; // 32767 / 100
// Hard limiter 1 works a little below full scale and the gain is made up afterwards, so the
// spectral clip that follows has the last few percent to shape.
constexpr float kHardLimit1Drive = 0.96f;
constexpr float kHardLimit1MakeUp = 1.0416667f; // 1 / 0.96
// Below this share of full scale left to the programme the overdrive gain is not defined
// (0 / 0 at a pilot of 100 %); the programme is silent there anyway.
constexpr float kLowestAudioGain = 1e-6f;
constexpr float kFullScale = 32767.0f;
// Largest RDS symbol value: the biphase symbol of amplitude 32768 shaped by its low-pass,
// with the overshoot of that filter.
constexpr float kRdsCrest = 1.15f * 32768.0f;

// A value beyond full scale is folded back as far inside: the clipper pair then sees the
// overshoot as programme of the opposite sign and removes what the reference does not carry.
inline float FoldBack(float v) {
    if (v > 32767.0f) {
        return 65534.0f - v;
    }
    if (v < -32767.0f) {
        return -65534.0f - v;
    }
    return v;
}

// The clipper pair's result is bounded; a value that is still far beyond any sensible level,
// or not a number at all, becomes silence instead of reaching the limiter after it.
inline float BoundClipResult(float v) {
    return std::fabs(v) <= 999999.0f ? v : 0.0f;
}

// The stereo encoder's output for one pair: the mono sum, plus the difference on the 38 kHz
// subcarrier (sin 2 phi of the pilot phase) when it is on.
inline float EncodePair(float left, float right, double sine, double cosine, bool subcarrier) {
    const float sum = left + right;
    if (subcarrier) {
        const auto carrier = static_cast<float>(2.0 * sine * cosine); // sin 2 phi
        return 0.5f * (sum + (left - right) * carrier);
    }
    return 0.5f * sum;
}

} // namespace

FmTransmitterStage::FmTransmitterStage() {
    overdriveRing.assign(2 * static_cast<std::size_t>(kOverdriveRingPairs), 0.0f);
    overdriveStereo.assign(3 * static_cast<std::size_t>(kOverdriveRingPairs), 0.0f);
    configure();
}

void FmTransmitterStage::configure() {
    const float rate = mpxSampleRate;
    oversampledLimit = fmEnabled && (hardLimitOversampling > 1 || rate > kOversampledLimitRate);
    reBandLimit = quality < 2 && outputFilterOn && objects.reBandLimiter != nullptr;
    subcarrierOn = rate >= kSubcarrierRate;
    phaseRuns = stereoEncoderOn || rdsEncoderOn;
    pilotOn = phaseRuns && rate >= kPilotRate;
    rdsOn = rdsEncoderOn && rate >= kRdsRate;
    overdriveRuns = overdriveOn && overdriveOversampling > 1 && stereoEncoderOn &&
                    objects.overdriveUpsampler != nullptr && objects.overdriveLimiter != nullptr;
    pilotAmplitude = kPercentOfFullScale * pilotVolume;
    rdsScale = 0.01f * rdsVolume;
    // Configure re-syncs the oscillator; the next sync on the refresh path may skip.
    pilot.Configure(mpxSampleRate);
    syncedCycle = pilot.cycle;
    syncedSine = pilot.sine;
    syncedCosine = pilot.cosine;
    overdriveAudioGain = std::max(audioGain, kLowestAudioGain);
    overdriveDelay = std::clamp(overdriveDelay, 0, kOverdriveRingPairs - 1);
    outputOversampling = std::clamp(outputOversampling, 1, kMaxOversampling);
    hardLimitOversampling = std::clamp(hardLimitOversampling, 1, kMaxOversampling);
    overdriveOversampling = std::clamp(overdriveOversampling, 1, kMaxOverdriveOversampling);

    bandLimitRuns = bandLimitOn && objects.bandLimiter != nullptr;
    // Clipping and power control need a composite: with the stereo encoder off the two
    // channels carry a plain stereo pair.
    powerRuns = fmEnabled && powerLimitOn && stereoEncoderOn;
    clipper.clipping = fmEnabled && clipperOn && stereoEncoderOn;
    // The programme's share of full scale, and no more than pilot and RDS at their crests
    // leave, so that the sum stays within full scale without the clamp after it.
    const float rdsCrest = rdsOn ? kRdsCrest * rdsScale : 0.0f;
    clipper.threshold =
        std::min(kFullScale * audioGain, kFullScale - (pilotOn ? pilotAmplitude : 0.0f) - rdsCrest);
    clipperRuns = clipper.clipping;
    legalPath = powerRuns || clipper.clipping || overdriveRuns;
    if (clipperRuns) {
        clipper.Configure(rate);
    }
    const float limit = std::clamp(powerLimitDbr, -6.0f, 3.0f);
    if (powerRuns != powerControl.enabled || rate != powerControlRate ||
        limit != powerControlLimit) {
        powerControl.Configure(rate, limit, powerRuns);
        powerControlRate = rate;
        powerControlLimit = limit;
    }
}

void FmTransmitterStage::setMultiplexRate(float rate, bool force) {
    if (rate == mpxSampleRate && !force) {
        return;
    }
    // A rate of 0 or less leaves the phase standing instead of running away.
    mpxSampleRate = rate;
    if (rds != nullptr) {
        rds->buildWaveTables(rate);
    }
    rdsHistory = 0;
    rdsSampleIndex = 0;
    configure();
}

int FmTransmitterStage::MultiplexLatency() const {
    if (!fmEnabled) {
        return 0;
    }
    int values = 0;
    if (outputOversampling > 1 && objects.soundcardUpsampler != nullptr) {
        values += objects.soundcardUpsampler->latencyFloats;
    }
    if (bandLimitRuns) {
        values += objects.bandLimiter->latencyFloats * outputOversampling;
    }
    if (stereoEncoderOn) {
        values += 2;
    }
    if (clipperRuns) {
        values += 2 * clipper.DelayPairs();
    }
    if (overdriveRuns) {
        values += 2 * overdriveDelay;
    }
    if (calibrationOn && objects.calibration != nullptr) {
        values += objects.calibration->latencyFloats;
    }
    return values;
}

float FmTransmitterStage::ProcessTransmitted(float sample, float sampleRate,
                                             float unprocessedSample) {
    const int c = channel;
    if (hardLimitOutput) {
        sample = HardLimit(sample, c);
    }
    sample *= postAmpGain;
    EmphasisFilter* deEmphasis = objects.deEmphasis;
    if (deEmphasisOn && deEmphasis != nullptr) {
        deEmphasis->sampleRate = sampleRate;
        deEmphasis->PushSample(sample);
    }
    const float magnitude = std::fabs(sample);
    outputPeak[c] = magnitude > outputPeak[c] ? magnitude : outputPeak[c];
    float audio = sample;

    float result = audio;
    if (fmEnabled) {
        // What enters the multiplex leaves room for the pilot and RDS.
        float programme = audio;
        if (bandLimitRuns) {
            objects.bandLimiter->PushSample(programme);
        }
        if (outputOversampling == 1) {
            result = CompositeValue(programme, c);
        } else {
            oversampleHold[c] = programme;
            if (c == 1) {
                const int count = 2 * outputOversampling;
                // Behind the encoder's previous pair, which ComposePairs puts in front.
                float* runInput = compositeInput + 2;
                if (objects.soundcardUpsampler != nullptr) {
                    objects.soundcardUpsampler->PushHeldFrame(oversampleHold[0], oversampleHold[1],
                                                              outputOversampling, runInput);
                } else {
                    for (int i = 0; i < count; ++i) {
                        runInput[i] = oversampleHold[i & 1];
                    }
                }
                result = CompositeRun(count);
            }
        }
    }
    channel = c ^ 1;

    if (!fmEnabled || !directOutput) {
        return result;
    }
    switch (hostOutput) {
    case hostUnprocessed:
        return unprocessedSample;
    case hostNormal:
        if (emphasizedOutput && deEmphasis != nullptr) {
            // The composite keeps its emphasis; the programme for the host is made flat.
            deEmphasis->sampleRate = sampleRate;
            deEmphasis->PushSample(audio);
        }
        return audio;
    default:
        return 0.0f;
    }
}

float FmTransmitterStage::HardLimit(float sample, int c) {
    const TransmitterObjects& o = objects;
    if (!oversampledLimit) {
        return o.hardLimiter2 != nullptr ? o.hardLimiter2->process(sample, c) : sample;
    }
    if (quality < 2 && o.hardLimiter1 != nullptr) {
        sample = o.hardLimiter1->process(kHardLimit1Drive * sample, c) * kHardLimit1MakeUp;
    }
    hardLimitIn[c] = sample;
    // Both channels leave one pair late: the pair is limited once its right value is in.
    const float out = hardLimitOut[c];
    if (c == 1 && o.hardLimitUpsampler != nullptr) {
        ProcessingObject* first = o.hardLimitClipPair[0];
        ProcessingObject* second = o.hardLimitClipPair[1];
        const bool clip = hardLimitOversampled && first != nullptr && second != nullptr;
        const int frames = hardLimitOversampling;
        // Zero-order hold, smoothed by the upsampler's band limit.
        o.hardLimitUpsampler->PushHeldFrame(hardLimitIn[0], hardLimitIn[1], frames, heldOutput);
        if (clip) {
            ClipHeldFrames(*first, *second, frames);
        }
        if (o.hardLimiter3 != nullptr) {
            o.hardLimiter3->processPairs(heldOutput, frames);
        }
        if (reBandLimit) {
            o.reBandLimiter->PushSampleSpan(heldOutput, 2 * frames);
        }
        hardLimitOut[0] = heldOutput[0];
        hardLimitOut[1] = heldOutput[1];
    }
    return out;
}

void FmTransmitterStage::ClipHeldFrames(ProcessingObject& first, ProcessingObject& second,
                                        int frames) {
    const int count = 2 * frames;
    // Each object takes the folded value and then the value itself of its channel; the
    // second one's ring holds the pair's stereo result.
    float firstIn[2 * kMaxOversampling];
    float secondIn[2 * kMaxOversampling];
    for (int i = 0; i < frames; ++i) {
        const float left = heldOutput[2 * i];
        const float right = heldOutput[2 * i + 1];
        firstIn[2 * i] = FoldBack(left);
        firstIn[2 * i + 1] = left;
        secondIn[2 * i] = FoldBack(right);
        secondIn[2 * i + 1] = right;
    }
    // Frame by frame, the second object's block completes after the first one's, in the
    // same frame, and reads its spectrum. When both stand at the same place in their blocks
    // and the run completes at most one block, the first object's whole run can go first:
    // its later pushes only fill its next block. The second object then pulls its left
    // result before the right pushes and its right result after them, which is PushPull
    // order for pushes that come in pairs (a block completes only on the second of them).
    // An inactive second object writes its bypass into the ring at every push, so it takes
    // the single operations.
    if (second.active && (second.BlockFill() & 1) == 0 && first.BlockFill() == second.BlockFill() &&
        first.hopFloats == second.hopFloats && count <= first.hopFloats) {
        first.PushSpan(firstIn, count);
        second.PushPullSpan(secondIn, count, false);
        for (int i = 0; i < count; ++i) {
            heldOutput[i] = BoundClipResult(secondIn[i]);
        }
        return;
    }
    for (int i = 0; i < frames; ++i) {
        first.PushSampleGated(firstIn[2 * i], true);
        first.PushSampleGated(firstIn[2 * i + 1], true);
        float clippedLeft = 0.0f;
        second.PullSample(clippedLeft, false);
        second.PushSampleGated(secondIn[2 * i], true);
        second.PushSampleGated(secondIn[2 * i + 1], true);
        float clippedRight = 0.0f;
        second.PullSample(clippedRight, false);
        heldOutput[2 * i] = BoundClipResult(clippedLeft);
        heldOutput[2 * i + 1] = BoundClipResult(clippedRight);
    }
}

float FmTransmitterStage::DirectValue(float composite) const {
    float v = 0.0f;
    BoundDirectRunReference(&composite, directVolume, &v, 1);
    return v;
}

inline float FmTransmitterStage::ComposeValue(float x, int c) {
    const auto sine = static_cast<float>(pilot.sine);
    float encoded = x;
    float pairLeft = 0.0f; // the pair the encoder takes at a left value
    float pairRight = 0.0f;
    if (stereoEncoderOn) {
        if (c == 0) {
            pairLeft = encoderLeft;
            pairRight = encoderRight;
            mpxHeld = EncodePair(encoderLeft, encoderRight, pilot.sine, pilot.cosine, subcarrierOn);
            encoderLeft = x;
        } else {
            encoderRight = x;
        }
        encoded = mpxHeld;
    }
    const float audio = encoded * audioGain;

    float rdsPart = 0.0f;
    if (rdsOn) {
        if (c == 0) {
            float symbol = rds != nullptr ? rds->waveTable(rdsHistory, rdsSampleIndex) : 0.0f;
            FftBandPassFilter* lowpass = objects.rdsLowpass;
            if (quality < 2 && lowpass != nullptr) {
                float partner = 0.0f;
                lowpass->PushSample(symbol);
                lowpass->PushSample(partner);
            }
            ++rdsSampleIndex;
            const float carrier = sine * (3.0f - 4.0f * sine * sine); // sin(3 phi)
            rdsSampleHeld = carrier * rdsScale * symbol;
        }
        rdsPart = rdsSampleHeld;
    }
    const float pilotPart = pilotOn ? pilotAmplitude * sine : 0.0f;

    float composite;
    if (legalPath) {
        if (c == 0) {
            const float carrier =
                subcarrierOn ? static_cast<float>(2.0 * pilot.sine * pilot.cosine) : 0.0f;
            legalOutput = LegalValue(audio, pairLeft * audioGain, pairRight * audioGain,
                                     pilotPart + rdsPart, carrier);
        }
        composite = legalOutput;
    } else {
        composite = audio + pilotPart + rdsPart;
    }

    if (c == 1 && phaseRuns) {
        AdvancePilot();
    }
    return composite;
}

float FmTransmitterStage::CompositeValue(float x, int c) {
    float composite = ComposeValue(x, c);
    if (calibrationOn && objects.calibration != nullptr) {
        objects.calibration->PushSample(composite);
    }
    if (directOutput && sink != nullptr) {
        sink->deliver(DirectValue(composite));
    }
    return composite;
}

float FmTransmitterStage::CompositeRun(int count) {
    const float* values = compositeInput + 2;
    alignas(16) float composite[2 * kMaxOversampling];
    if (legalPath || (count & 1) != 0) {
        for (int i = 0; i < count; ++i) {
            composite[i] = ComposeValue(values[i], i & 1);
        }
    } else {
        ComposePairs(count, composite);
    }
    if (calibrationOn && objects.calibration != nullptr) {
        objects.calibration->PushSampleSpan(composite, count);
    }
    if (directOutput && sink != nullptr) {
        alignas(16) float direct[2 * kMaxOversampling];
        BoundDirectRun(composite, directVolume, direct, count);
        sink->deliverSpan(direct, count);
    }
    return composite[count - 1];
}

void FmTransmitterStage::OverdriveStep(float audio, float pilotAndRds, float& delayedAudio,
                                       float& gain, float& delayedPilotAndRds) {
    const TransmitterObjects& o = objects;
    const float boosted = audio * overdriveVolume;
    float* slot = &overdriveRing[2 * static_cast<std::size_t>(overdriveWrite)];
    slot[0] = boosted;
    slot[1] = pilotAndRds;
    // The peak the sum reaches between the composite samples.
    float upsampled[2 * kMaxOverdriveOversampling];
    o.overdriveUpsampler->PushHeldFrame(boosted, pilotAndRds, overdriveOversampling, upsampled);
    float peak = 0.0f;
    for (int i = 0; i < overdriveOversampling; ++i) {
        peak = std::max(peak, std::fabs(upsampled[2 * i] + upsampled[2 * i + 1]));
    }
    float limiterGain = 1.0f;
    o.overdriveLimiter->process(peak, 0, limiterGain);
    o.overdriveLimiter->process(peak, 1, limiterGain);
    // The limiter's gain G would turn the pilot and RDS down with the programme; the same
    // reduction of the sum, taken from the programme alone, is 1 - (1 - G) / g. It cannot
    // go below silence: a limiter asking for more than the programme's share gets silence.
    const float audioOnly = std::max(0.0f, 1.0f - (1.0f - limiterGain) / overdriveAudioGain);
    const float applied = std::min(audioOnly, overdriveGainPrev);
    overdriveGainPrev = audioOnly;
    overdriveAppliedGain = applied;
    const int read = (overdriveWrite - overdriveDelay) & (kOverdriveRingPairs - 1);
    const float* delayed = &overdriveRing[2 * static_cast<std::size_t>(read)];
    overdriveWrite = (overdriveWrite + 1) & (kOverdriveRingPairs - 1);
    delayedAudio = delayed[0];
    gain = applied;
    delayedPilotAndRds = delayed[1];
}

float FmTransmitterStage::LegalValue(float audio, float left, float right, float pilotAndRds,
                                     float carrier) {
    const float drive = clipper.clipping ? clipperDrive : 1.0f;
    float part = audio * drive;
    float rest = pilotAndRds;
    if (overdriveRuns) {
        float delayedAudio = 0.0f;
        float gain = 1.0f;
        OverdriveStep(audio, pilotAndRds, delayedAudio, gain, rest);
        part = delayedAudio * gain * drive;
        // Carrier, left and right of the moment the ring gives back; the limiter's gain
        // scales left and right as it scales their sum.
        const int written = (overdriveWrite - 1) & (kOverdriveRingPairs - 1);
        float* slot = &overdriveStereo[3 * static_cast<std::size_t>(written)];
        slot[0] = carrier;
        slot[1] = left * overdriveVolume;
        slot[2] = right * overdriveVolume;
        const float* delayed =
            &overdriveStereo[3 * static_cast<std::size_t>((written - overdriveDelay) &
                                                          (kOverdriveRingPairs - 1))];
        carrier = delayed[0];
        left = delayed[1] * gain;
        right = delayed[2] * gain;
    }
    if (clipperRuns) {
        const float restNow = rest;
        part = clipper.Process(part, left * drive, right * drive, carrier, restNow, rest);
    }
    if (powerRuns) {
        const float gain = powerControl.Gain();
        powerControl.Add(part, rest);
        part *= gain;
    }
    float composite = part + rest;
    if (clipperRuns || overdriveRuns) {
        // What the pulses' side lobes lift, and pilot and RDS at their crests, is held at
        // full scale: the overdrive's gain takes the pilot and RDS at their nominal share,
        // and some RDS bit patterns (the clock-time group's) rise a little above it.
        composite = std::clamp(composite, -kFullScale, kFullScale);
    }
    return composite;
}

void FmTransmitterStage::ComposePairs(int count, float* composite) {
    // ComposeValue pair by pair in three passes: the oscillator (and the RDS bit clock it
    // drives) gives each pair its phase and symbol, the RDS symbols go through their shaping
    // low-pass as one run, and the vector kernel does the arithmetic of every value.
    alignas(16) float sine[2 * kMaxOversampling];
    alignas(16) float carrier[2 * kMaxOversampling];
    alignas(16) float symbol[2 * kMaxOversampling];
    const bool stereo = stereoEncoderOn;
    const float* values = compositeInput + 2;
    // The encoder takes each pair one pair late: the first from before this run.
    compositeInput[0] = encoderLeft;
    compositeInput[1] = encoderRight;
    const float* programme = stereo ? compositeInput : values;
    const bool withCarrier = stereo && subcarrierOn;
    // The oscillator and the symbol position in registers; a completed pilot cycle goes
    // through CountPilotCycles (the bit clock, the oscillator's re-sync) on the members.
    PilotOscillator oscillator = pilot;
    int index = rdsSampleIndex;
    unsigned tableLength = 0;
    const float* tables = rdsOn && rds != nullptr ? rds->waveTableBlock(tableLength) : nullptr;
    // One pair's phase, carrier and symbol; the oscillator and the bit clock move on.
    const auto step = [&](int i, float& phaseSine, float& twice, float& value) {
        phaseSine = static_cast<float>(oscillator.sine);
        twice = withCarrier ? static_cast<float>(2.0 * oscillator.sine * oscillator.cosine)
                            : 0.0f; // sin 2 phi
        value = 0.0f;
        if (rdsOn) {
            if (tables != nullptr) {
                const auto at = static_cast<unsigned>(index);
                value = at < tableLength
                            ? tables[(static_cast<unsigned>(rdsHistory) & 7u) * tableLength + at]
                            : 0.0f;
            } else if (rds != nullptr) {
                value = rds->waveTable(rdsHistory, index);
            }
            ++index;
        }
        if (stereo && i + 2 == count) {
            // What ComposeValue leaves held after a pair, from the last pair's moment.
            mpxHeld = EncodePair(programme[i], programme[i + 1], oscillator.sine, oscillator.cosine,
                                 subcarrierOn);
        }
        if (phaseRuns) {
            const int cycles = oscillator.Advance();
            if (cycles > 0) {
                pilot = oscillator;
                rdsSampleIndex = index;
                CountPilotCycles(cycles);
                oscillator = pilot;
                index = rdsSampleIndex;
            }
        }
    };
    // Two pairs at a time, stored as whole vectors, which the kernel's loads then take
    // straight from the store; the low-pass's second channel carries nothing.
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        float sine0 = 0.0f, carrier0 = 0.0f, symbol0 = 0.0f;
        float sine1 = 0.0f, carrier1 = 0.0f, symbol1 = 0.0f;
        step(i, sine0, carrier0, symbol0);
        step(i + 2, sine1, carrier1, symbol1);
        simd::Store(sine + i, simd::Make(sine0, sine0, sine1, sine1));
        simd::Store(carrier + i, simd::Make(carrier0, carrier0, carrier1, carrier1));
        simd::Store(symbol + i, simd::Make(symbol0, 0.0f, symbol1, 0.0f));
    }
    if (i < count) {
        float sine0 = 0.0f, carrier0 = 0.0f, symbol0 = 0.0f;
        step(i, sine0, carrier0, symbol0);
        sine[i] = sine[i + 1] = sine0;
        carrier[i] = carrier[i + 1] = carrier0;
        symbol[i] = symbol0;
        symbol[i + 1] = 0.0f;
    }
    pilot = oscillator;
    rdsSampleIndex = index;
    if (rdsOn) {
        FftBandPassFilter* lowpass = objects.rdsLowpass;
        if (quality < 2 && lowpass != nullptr) {
            lowpass->PushSampleSpan(symbol, count);
        }
        for (int k = 0; k < count; k += 2) {
            symbol[k + 1] = symbol[k];
        }
    }
    CompositeShares shares;
    shares.audioGain = audioGain;
    shares.pilotShare = pilotAmplitude;
    shares.rdsScale = rdsScale;
    shares.stereo = stereo;
    shares.subcarrier = withCarrier;
    shares.pilot = pilotOn;
    shares.rds = rdsOn;
    ComposeRun(programme, sine, carrier, symbol, shares, composite, count);
    if (stereo) {
        encoderLeft = values[count - 2];
        encoderRight = values[count - 1];
    }
    if (rdsOn) {
        const float last = sine[count - 2];
        const float rdsCarrier = last * (3.0f - 4.0f * last * last);
        rdsSampleHeld = rdsCarrier * rdsScale * symbol[count - 2];
    }
}

void FmTransmitterStage::SyncPilotOscillator() {
    // Refreshes repeat this with the pilot standing still (a drain with the encoders off).
    if (pilot.cycle == syncedCycle && pilot.sine == syncedSine && pilot.cosine == syncedCosine) {
        return;
    }
    pilot.Sync();
    syncedCycle = pilot.cycle;
    syncedSine = pilot.sine;
    syncedCosine = pilot.cosine;
}

void FmTransmitterStage::AdvancePilot() {
    const int cycles = pilot.Advance();
    // Every completed pilot cycle counts, so the bit clock keeps 16 cycles per bit at any rate.
    if (cycles > 0) {
        CountPilotCycles(cycles);
    }
}

void FmTransmitterStage::CountPilotCycles(int cycles) {
    bool bitStarted = false;
    for (int i = 0; i < cycles; ++i) {
        if (++bitClockCount >= kBitClockCycles) {
            bitClockCount = 0;
            const int bit = rds != nullptr ? (rds->nextBit() & 1) : 0;
            rdsLastCoded ^= bit;
            rdsHistory = ((rdsHistory * 2) & 6) | rdsLastCoded;
            rdsSampleIndex = 0;
            bitStarted = true;
        }
    }
    // The rotation's rounding is set back once per bit: 1187.5 syncs a second.
    if (bitStarted) {
        SyncPilotOscillator();
    }
}

} // namespace quorvane
