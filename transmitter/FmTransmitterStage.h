#pragma once

#include "dsp/CalibrationFilter.h"
#include "dsp/EmphasisFilter.h"
#include "dsp/FftBandPassFilter.h"
#include "dsp/ProcessingObject.h"
#include "transmitter/CompositeClipper.h"
#include "transmitter/LookaheadLimiter.h"
#include "transmitter/MultiplexPowerControl.h"
#include "transmitter/MultiplexSink.h"
#include "transmitter/PilotOscillator.h"
#include "transmitter/RdsSource.h"

#include <cmath>
#include <vector>

// The last stage of the chain, called once per value (left, then right). In one call it
// hard-limits the output (optionally oversampled, with a fold-back clipper pair that keeps
// the clipping products under the programme's own spectrum), applies the post amplifier,
// takes the pre-emphasis out again where the output must be flat, holds the output peaks
// for the console, and with the FM transmitter on builds the FM multiplex composite: mono
// sum, the stereo difference on a suppressed 38 kHz carrier, the 19 kHz pilot, the RDS
// symbols on 57 kHz, an overdrive limiter that lowers only the programme under the pilot
// and RDS, a composite clipper, the ITU-R BS.412 multiplex power control and the
// calibration filter. Whenever a pilot is sent, the programme entering the multiplex is
// band-limited first (flat to 14.5 kHz, more than 80 dB down at 19 kHz), whatever the output
// filter does, so that neither programme nor clipping products reach the pilot's guard band
// or the RDS band. The composite goes to the multiplex sink (at
// outputOversampling times the stream rate) or is the returned value.
//
// Units: values on the 16-bit scale (full scale 32767), rates in Hz, the pilot and RDS
// volumes in percent of full scale (the amplitude of the pilot's sine and of the RDS
// symbols: 9 % is a pilot of 6.75 kHz at 75 kHz peak deviation). Subcarriers are locked to the
// pilot phase: pilot sin(phi), stereo carrier sin(2 phi), RDS carrier sin(3 phi), as receivers
// regenerate them.
//
// Latency, in interleaved values at the stream rate, for the parts this stage adds: the hard
// limiter as the pipeline's latency sum counts it; the stereo encoder one pair (2 values),
// the overdrive path 2 x overdriveDelay values of the composite rate, the composite clipper
// 2 x its DelayPairs(), the band limiter 2N values of the stream rate and the calibration
// filter 2N values of the composite rate (MultiplexLatency() gives the composite's own
// delay). Threading: one caller at a time (the pipeline's thread); no locks. Real-time
// contract: everything is allocated at construction; processSample allocates nothing,
// takes no lock and throws nothing.

namespace quorvane {

// The processing objects the stage drives. All are owned by the Processor, which creates
// them in their fixed order and configures them on its refresh path.
struct TransmitterObjects {
    EmphasisFilter* deEmphasis = nullptr;            // the cutting emphasis filter
    CalibrationFilter* calibration = nullptr;        // on the composite
    FftBandPassFilter* hardLimitUpsampler = nullptr; // to N x the stream rate
    FftBandPassFilter* reBandLimiter = nullptr;      // output-filter band after the clipping
    FftBandPassFilter* soundcardUpsampler = nullptr; // to outputOversampling x the rate
    FftBandPassFilter* overdriveUpsampler = nullptr; // to M x the composite rate
    FftBandPassFilter* rdsLowpass = nullptr;         // RDS symbol shaping, 2520 Hz
    FftBandPassFilter* bandLimiter = nullptr;        // programme into the multiplex
    // The oversampled hard limiter's spectral clipper pair (first object, second object);
    // without them the oversampled path limits without the spectral clip.
    ProcessingObject* hardLimitClipPair[2] = {nullptr, nullptr};
    LookaheadLimiter* hardLimiter1 = nullptr; // oversampled path, before upsampling
    LookaheadLimiter* hardLimiter2 = nullptr; // simple path
    LookaheadLimiter* hardLimiter3 = nullptr; // oversampled path, after the clip
    LookaheadLimiter* overdriveLimiter = nullptr;
};

class FmTransmitterStage {
public:
    static constexpr int kOverdriveRingPairs = 4096;
    static constexpr float kSubcarrierRate = 80000.0f;       // Hz a composite with 38 kHz needs
    static constexpr float kRdsRate = 120000.0f;             // Hz a composite with 57 kHz needs
    static constexpr float kPilotRate = 38000.0f;            // Hz a composite with 19 kHz needs
    static constexpr float kOversampledLimitRate = 88200.0f; // Hz from which the hard
                                                             // limiter runs the fine path
    static constexpr int kBitClockCycles = 16;          // pilot cycles per RDS bit: 1187.5 bit/s
    static constexpr int kMaxOversampling = 64;         // outputOversampling and N
    static constexpr int kMaxOverdriveOversampling = 8; // M

    // "Send to Winamp": what the main output carries while the composite goes to the sink.
    enum HostOutput { hostSilence = 0, hostNothing = 1, hostUnprocessed = 2, hostNormal = 3 };

    FmTransmitterStage();

    // sample: the processed value; delayIndex: the pipeline's history position (meters);
    // sampleRate: the stream rate, Hz; unprocessedSample: the raw input of this channel that
    // belongs to this moment of the output. Returns the value for the output stream: the
    // composite with the transmitter on (and no direct output), the audio otherwise, or
    // what hostOutput asks for while the composite goes to the sink.
    float processSample(float sample, int delayIndex, float sampleRate, float unprocessedSample) {
        if (fmEnabled || hardLimitOutput || deEmphasisOn) {
            return ProcessTransmitted(sample, sampleRate, unprocessedSample);
        }
        // Off, the stage is the post amplifier and the peak meter: inline in the chain's loop.
        (void)delayIndex; // the display's delay line is not part of a console run
        sample *= postAmpGain;
        const float magnitude = std::fabs(sample);
        outputPeak[channel] = magnitude > outputPeak[channel] ? magnitude : outputPeak[channel];
        channel ^= 1;
        return sample;
    }

    // Derives the per-call switches from the parameters below; the refresh path calls it
    // after writing them.
    void configure();
    // A new composite rate: period, RDS symbol tables, and the RDS bit history and symbol
    // position restart. With force, also when the rate is unchanged.
    void setMultiplexRate(float rate, bool force);

    // Composite values between an audio sample (after the de-emphasis) and its arrival at
    // the sink or in the returned composite, at the composite rate: stereo encoder, overdrive
    // ring, calibration filter and, with outputOversampling above 1, the sound-card
    // upsampler. Valid after configure().
    int MultiplexLatency() const;

    // The ITU-R BS.412 figures of the power control while it runs (largest 60 s window with
    // and without it, the gain now); the run report takes the uncontrolled one from here.
    MultiplexPowerFigures MultiplexPower() const { return powerControl.Figures(); }

    TransmitterObjects objects;
    RdsSource* rds = nullptr;      // none: every bit period carries a 0 and no symbol
    MultiplexSink* sink = nullptr; // none: the direct output delivers nowhere

    // Parameters, written by the refresh path
    bool fmEnabled = false;            // "FM Transmitter" / "Enabled"
    bool hardLimitOutput = false;      // "Common" / "Hard limit output"
    int quality = 1;                   // "CPU usage - Quality": below 2 the finer paths run
    float postAmpGain = 1.0f;          // linear
    bool deEmphasisOn = false;         // flat output: FM, pre-emphasis, output not emphasized
    bool emphasizedOutput = false;     // pre-emphasis with "Output is pre-emphasized"
    bool stereoEncoderOn = false;      // "Stereo encoder enabled"
    bool rdsEncoderOn = false;         // "RDS encoder enabled"
    float pilotVolume = 0.0f;          // "Pilot signal volume", percent of full scale
    float rdsVolume = 0.0f;            // "RDS signal volume", percent of full scale
    float overdriveVolume = 1.0f;      // linear
    bool overdriveOn = false;          // the overdrive limiter runs (the refresh path decides)
    bool calibrationOn = false;        // "FM Transmitter Calibration Enabled"
    bool outputFilterOn = false;       // "Output Filter" / "Enabled"
    bool directOutput = false;         // the composite goes to the sink
    float directVolume = 1.0f;         // "Direct soundcard access" / "Volume", linear
    int hostOutput = hostNormal;       // "Send to Winamp"
    float mpxSampleRate = 44100.0f;    // Hz, rate of the composite
    float audioGain = 1.0f;            // g: the share of full scale left to the programme
    int outputOversampling = 1;        // composite pairs per input pair on the direct path
    int hardLimitOversampling = 1;     // N
    bool hardLimitOversampled = false; // the fold-back clip at N x the rate runs
    int overdriveOversampling = 1;     // M
    int overdriveDelay = 0;            // pairs between the overdrive ring's write and read
    bool bandLimitOn = false;          // the programme is band-limited before the multiplex
    bool clipperOn = false;            // "MPX clipper enabled"
    float clipperDrive = 1.0f;         // "MPX clipper drive", linear
    bool powerLimitOn = false;         // "MPX power limit enabled"
    float powerLimitDbr = 0.0f;        // "MPX power limit", dBr

    // The composite clipper and the multiplex power control: configured by configure() and
    // setMultiplexRate(); their figures are the run report's.
    CompositeClipper clipper;
    MultiplexPowerControl powerControl;

    // Meters: largest |audio| per channel since the console last reset them.
    float outputPeak[2] = {0.0f, 0.0f};

    // Running state
    int channel = 0;                        // of the current call: 0 left, 1 right
    float oversampleHold[2] = {0.0f, 0.0f}; // input held for the sound-card loop
    float encoderLeft = 0.0f;               // the previous pair, input of the stereo encoder
    float encoderRight = 0.0f;
    float mpxHeld = 0.0f;              // encoder output of the left call, reused at the right
    PilotOscillator pilot;             // phi, its sine and cosine; runs with either encoder
    int bitClockCount = 0;             // pilot cycles since the last RDS bit, 0..15
    int rdsSampleIndex = 0;            // composite sample within the current RDS bit
    int rdsHistory = 0;                // last three coded bits, newest in bit 0
    int rdsLastCoded = 0;              // last differentially coded bit
    float rdsSampleHeld = 0.0f;        // RDS of the left call, reused at the right
    int overdriveWrite = 0;            // ring pair written last
    float overdriveGainPrev = 1.0f;    // previous audio-only overdrive gain
    float overdriveAppliedGain = 1.0f; // the gain applied last (for tests and meters)
    float legalOutput = 0.0f; // composite of the left call on the overdrive, clipper or power path
    float hardLimitIn[2] = {0.0f, 0.0f};  // held input pair of the oversampled limiter
    float hardLimitOut[2] = {0.0f, 0.0f}; // its output pair, one pair late

    // Sets the pilot's sine and cosine back onto its phase, as configure() does; a refresh
    // that changes nothing else redoes only this.
    void SyncPilotOscillator();
    // The pilot phase phi, rad, in [0, 2 pi].
    double PilotPhase() const { return pilot.Phase(); }

    // Buffers
    std::vector<float> overdriveRing;            // (audio, pilot + RDS) per pair, 4096 pairs
    std::vector<float> overdriveStereo;          // (sin 2 phi, left, right) per pair of the ring
    float heldOutput[2 * kMaxOversampling] = {}; // an upsampler's run of held frames
    // The stereo encoder's previous pair, then the sound-card upsampler's run of frames.
    alignas(16) float compositeInput[2 + 2 * kMaxOversampling] = {};

private:
    // processSample with the hard limiter, the de-emphasis or the transmitter on.
    float ProcessTransmitted(float sample, float sampleRate, float unprocessedSample);
    float HardLimit(float sample, int c);
    // The clipper pair on the upsampler's run of held frames in heldOutput, in place.
    void ClipHeldFrames(ProcessingObject& first, ProcessingObject& second, int frames);
    // One composite value through the calibration to the sink, and the returned composite.
    float CompositeValue(float x, int c);
    // `count` values of compositeInput (from its third; left, right alternately, from a left
    // one) as `count` CompositeValue calls; returns the last composite.
    float CompositeRun(int count);
    // The composite before the calibration filter; advances the pilot after a right value.
    float ComposeValue(float x, int c);
    // CompositeRun's pairs off the overdrive, clipper and power control path: ComposeValue's
    // composite of each value, with the same state left behind.
    void ComposePairs(int count, float* composite);
    // A value for the sink: the output volume applied and bounded.
    float DirectValue(float composite) const;
    // The overdrive limiter's step: the programme part and pilot with RDS of the moment the
    // limiter's gain belongs to, and that gain.
    void OverdriveStep(float audio, float pilotAndRds, float& delayedAudio, float& gain,
                       float& delayedPilotAndRds);
    // The composite through the overdrive limiter, the composite clipper and the power
    // control, whichever run; carrier is sin 2 phi of this value.
    // left and right: the programme pair the encoder made `audio` of, on its scale.
    float LegalValue(float audio, float left, float right, float pilotAndRds, float carrier);
    void AdvancePilot();
    // Counts completed pilot cycles on the RDS bit clock; at a bit's start the next bit
    // is coded and the oscillator re-synced from its phase.
    void CountPilotCycles(int cycles);

    // Derived by configure()
    bool oversampledLimit = false; // the hard limiter takes the oversampled path
    bool reBandLimit = false;      // the re-band-limiter runs after the oversampled clip
    bool subcarrierOn = false;     // the composite rate carries 38 kHz
    bool pilotOn = false;
    bool rdsOn = false;
    bool phaseRuns = false; // the pilot phase advances (stereo or RDS encoder on)
    bool overdriveRuns = false;
    bool bandLimitRuns = false;    // the band limiter is in place
    bool clipperRuns = false;      // the composite clipper runs (with the overdrive: after it)
    bool powerRuns = false;        // the power control runs
    bool legalPath = false;        // the composite takes LegalValue
    float powerControlRate = 0.0f; // the rate and limit the power control was configured for
    float powerControlLimit = 0.0f;
    float pilotAmplitude = 0.0f; // full-scale share of the pilot
    float rdsScale = 0.0f;       // symbol table value to RDS amplitude
    // The oscillator as the last sync left it: while it stands there, a sync changes nothing.
    std::uint64_t syncedCycle = 0;
    double syncedSine = 0.0;
    double syncedCosine = 1.0;
    float overdriveAudioGain = 1.0f; // g with a floor, for the audio-only gain
};

} // namespace quorvane
