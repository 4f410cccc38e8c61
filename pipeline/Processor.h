#pragma once

#include "dsp/CalibrationFilter.h"
#include "dsp/ChannelDelayBlock.h"
#include "dsp/EmphasisFilter.h"
#include "dsp/FftBandPassFilter.h"
#include "dsp/LimiterDelayBlock.h"
#include "dsp/LoudnessControl.h"
#include "dsp/MultibandDynamics.h"
#include "dsp/SpectralClipper.h"
#include "dsp/SpectralRestorer.h"
#include "dsp/StereoImageProcessor.h"
#include "dsp/TruePeakLimiter.h"
#include "pipeline/BassProtection.h"
#include "pipeline/DelayLine.h"
#include "pipeline/ExtraLoudnessClipper.h"
#include "pipeline/FinalLimiter.h"
#include "pipeline/ProcessorRoles.h"
#include "pipeline/StageSwitches.h"
#include "pipeline/TwoBandLookaheadLimiter.h"
#include "settings/Parameters.h"
#include "settings/SettingsRecord.h"
#include "transmitter/FmTransmitterStage.h"
#include "transmitter/LookaheadLimiter.h"
#include "transmitter/RdsEncoder.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The owner of every processing object and of all pipeline state.
//
// Real-time contract: after construction, ProcessSample and ProcessRun allocate nothing, take
// no lock, format no string and throw nothing; the one exception is the refresh path, which
// reallocates the two delay histories when the chain's latency changes. Separate instances
// are fully independent. Single-threaded: one caller at a time, delivering strictly
// alternating left and right values, left first.
//
// Latency: Latency() interleaved values (at least 2), the sum of the stages in the path.

namespace quorvane {

// Rates and oversampling factors that the refresh path derives from the stream rate.
struct RateFactors {
    int decimation = 1;             // D: the block and per-value stages run at fs / D
    float internalRate = 44100.0f;  // fsi, Hz
    int outputOversampling = 1;     // sound-card composite oversampling
    float mpxSampleRate = 44100.0f; // Hz
    int hardLimitOversampling = 1;  // N of the hard limiter
    int hardLimitLog2 = 0;          // log2 N
    int overdriveOversampling = 1;  // M of the overdrive limiter
    bool hardLimitOversampled = false;
};

// The latency sum and its partial sums, in interleaved values.
struct LatencySums {
    int blockStage = 0;       // S1: block stage and the stereo stages
    int preCompressor = 0;    // S2
    int multiband = 0;        // S3
    int perValue = 0;         // S4: pre-limiter and bass protection
    int finalLimiter = 0;     // S5
    int extraLoudness = 0;    // S6
    int finalLimiterBase = 0; // SB
    int total = 0;            // T
    int multiplex = 0;        // direct output: input to composite at the sink, composite values
    std::array<int, 5> displayOffsets{}; // (T - S1, S2, S3, S5, S6) / 2304, at most 55
};

class Processor {
public:
    static constexpr int kBlockValues = 64;         // 32 stereo frames per block step
    static constexpr int kChannelDelayRing = 17640; // floats: 0.4 s at 44.1 kHz
    static constexpr int kCompensationRing = 65536; // floats: the longest pre compressor delay
    // The level guard's ceiling, 32600: below full scale by more than the dither and rounding
    // of the 16-bit conversion can add.
    static constexpr float kLevelGuardOut = 32600.0f / 32767.0f;
    static constexpr float kLevelGuardIn = 32767.0f / 32600.0f;
    static constexpr int kLevelGuardWindow = 1024;   // values: 512 frames of look-ahead
    static constexpr int kLevelGuardBlock = 256;     // frames per gain ramp
    static constexpr float kLoudnessGlide = 0.0012f; // per value: the control's gain in ~20 ms

    Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;
    ~Processor();

    // Processes one interleaved value on the 16-bit scale in place. sampleRate is the input
    // rate in Hz; refresh forces the reconfiguration path first.
    void ProcessSample(float& value, float sampleRate, bool refresh);

    // `count` interleaved values in place, the first one on the channel the next
    // ProcessSample call would take: the same values as ProcessSample(values[0], sampleRate,
    // refreshFirst) followed by ProcessSample(values[i], sampleRate, false) for the others,
    // with the per-value bookkeeping done once per run where it does not change within one.
    void ProcessRun(float* values, int count, float sampleRate, bool refreshFirst);

    // The same values as ProcessSample(value, sampleRate, true), for a run of refreshed calls
    // with nothing changed between them (a track's drain): once both channels have been
    // refreshed, the configuration a refresh would derive again is the one in force, so only
    // the pilot oscillator, which a refresh sets back onto its phase, is re-synced. Changed
    // settings or rate, or any ProcessSample call between, bring the whole refresh back.
    void ProcessSampleRefreshed(float& value, float sampleRate);

    // Delay of the chain in interleaved values, valid after the first refreshed call.
    int Latency() const { return latency; }
    // The value returned by the `values`-th call from now on is the first one the output
    // keeps (the run loop drops what comes before it). The true-peak ceiling then measures
    // the output as a meter reading it from that value on does: as if silence came before.
    void ExpectOutputStart(std::int64_t values) { outputStartCountdown = values; }

    // Settings in force
    Parameters parameters;
    // Settings values whose parameter has no home in a processing object yet; the settings
    // loader keeps them here so that a loaded file is never partly forgotten.
    SettingsRecord settings;
    // Raised at start-up and by a settings change: the next call runs the whole refresh path.
    bool settingsChanged = true;

    // Processing objects by role (pipeline/ProcessorRoles.h says which plays which part)
    RoleObjects<StereoImageProcessor, ImageRole> imageProcessors;
    RoleObjects<SpectralRestorer, RestorerRole> spectralRestorers;
    RoleObjects<MultibandDynamics, DynamicsRole> multibandObjects;
    RoleObjects<FftBandPassFilter, FilterRole> bandPassFilters;
    RoleObjects<EmphasisFilter, EmphasisRole> emphasisFilters;
    std::unique_ptr<LimiterDelayBlock> singlebandState;
    std::unique_ptr<ChannelDelayBlock> channelDelayBlock;
    RoleObjects<LookaheadLimiter, LimiterRole> lookaheadLimiters;
    RoleObjects<DelayLine, DelayRole> delayLines;            // bass protection's
    std::unique_ptr<TwoBandLookaheadLimiter> xlPreProcessor; // ahead of the extra loudness
    // The two objects of a clipper pair.
    ClipperPair ClipPair(ClipPairRole role) const {
        const std::size_t first = 2 * static_cast<std::size_t>(role);
        return {spectralClippers[first].get(), spectralClippers[first + 1].get()};
    }
    // Holds the level stages' result below full scale: their clipper pairs take the clipping
    // products out again and so let peaks regrow above it (a few per cent after the final
    // limiter, up to 2 dB after the extra loudness on tonal programmes), which the 16-bit
    // conversion would otherwise clip. At the decimating rates it runs last, on the stream
    // after the interpolation filter, which rebuilds the inter-sample peaks.
    std::unique_ptr<LookaheadLimiter> levelGuard;
    std::unique_ptr<CalibrationFilter> calibrationFilter;
    FmTransmitterStage transmitter;         // called per value: kept inline; its objects are above
    std::unique_ptr<RdsEncoder> rdsEncoder; // the PS and RadioText scripts, the RDS groups

    // The chain's names for them
    StereoImageProcessor* imageProcessor;    // azimuth correction and the image ("Stereo")
    StereoImageProcessor* imageProcessor2;   // the image when it must follow the stereo boost
    SpectralRestorer* reverbReference;       // reverb protection: the raised dry signal ...
    SpectralRestorer* reverbRestorer;        // ... to which the boosted signal is pulled down
    MultibandDynamics* preCompressor;        // "Pre Compressor", two bands
    MultibandDynamics* multibandCompressor;  // "Multiband Compressor", ten bands
    MultibandDynamics* stereoBoost;          // the stereo boost when it needs its own object
    MultibandDynamics* noiseGate;            // "Noise Gate", seven bands
    MultibandDynamics* monitorPreCompressor; // low-latency monitor copies: configured only,
    MultibandDynamics* monitorMultiband;     // since a file run has no monitor output
    FftBandPassFilter* outputFilter;         // "Output Filter", per value at the end
    FftBandPassFilter* preLowpass;           // low-pass ahead of the compressor, block stage
    FftBandPassFilter* decimationFilter;     // input band limit for rates of 63 kHz and up
    FftBandPassFilter* interpolationFilter;  // output band limit for those rates
    EmphasisFilter* blockEmphasis;           // pre-emphasis without the multiband compressor
    EmphasisFilter* deEmphasis;              // the transmitter's de-emphasis
    LookaheadLimiter* preLimiter;            // final-limiter pre-limiter, per value
    LookaheadLimiter* peakRemover;           // pre compressor's "Remove remaining loud peaks"
    FftBandPassFilter* hardLimitUpsampler;   // transmitter: hard limiter at N x the rate
    FftBandPassFilter* reBandLimiter;        // transmitter: output-filter band after it
    FftBandPassFilter* soundcardUpsampler;   // transmitter: composite rate of the direct path
    FftBandPassFilter* overdriveUpsampler;   // transmitter: overdrive peaks at M x the rate
    FftBandPassFilter* rdsLowpass;           // transmitter: RDS symbol shaping
    ClipperPair hardLimitClipPair;           // transmitter: the oversampled hard limit's pair
    // Transmitter: the programme's band limit ahead of the multiplex, at the stream rate.
    std::unique_ptr<FftBandPassFilter> multiplexBandLimiter;

    // The per-value level stages: their roles for the objects above, coefficients and state
    std::unique_ptr<BassProtection> bassProtection; // bass and deep-bass protection
    std::unique_ptr<FinalLimiter> finalLimiter;
    std::unique_ptr<ExtraLoudnessClipper> extraLoudnessClipper;

    // The main output's last stages: the true-peak ceiling, and the loudness control whose
    // gain acts ahead of the final limiter while it measures the output.
    std::unique_ptr<TruePeakLimiter> truePeakLimiter;
    std::unique_ptr<LoudnessControl> loudnessControl;

    // Derived by the refresh path
    bool fmActive = false;       // "FM Transmitter" / "Enabled"
    bool directOutputOn = false; // "Direct soundcard access" on, with a multiplex sink
    StageSwitches switches;
    bool levelGuardStage = false;   // the final limiter or the extra loudness runs
    bool guardAtStreamRate = false; // decimating: the guard runs after the interpolation
    bool truePeakStage = false;     // the ceiling holds the main output (FM transmitter off)
    bool loudnessStage = false;     // "Loudness" / "Target enabled"
    RateFactors rates;
    LatencySums latencySums;
    float peakOutGain = 1.0f; // peak remover output gain; its input gain is the reciprocal
    float peakInGain = 1.0f;

    // The per-value stages take each new block of the block stage as a whole (false: value by
    // value, as during the first block; the results are the same, this is their reference).
    bool batchLevelStages = true;

    // Meters: largest |aligned input| per channel since the console last reset them.
    float inputPeak[2] = {0.0f, 0.0f};

private:
    void RunRefreshPath(float sampleRate);
    void ConfigureRates(float sampleRate);
    void ConfigureQualityAndLatencyMode();
    void ConfigureLookaheadWindows(float sampleRate);
    void ConfigureOutputFilterChain();
    void ConfigureMultibandInstances();
    void ConfigureLevelStages();
    void ConfigureStereoImage();
    void MarkSwitchedOffStages();
    int ComputeLatency();
    void ConfigureTransmitter(float sampleRate, bool qualityOrModeChanged, bool modeChanged);
    int TransmitterLatency() const;
    int MultiplexDelay(int latencyValues) const;
    void ProcessBlock();
    // ProcessSample after its refresh decision.
    void ProcessValue(float& value, float sampleRate);
    // ProcessValue for the values up to the end of the current block, when no decimation runs
    // and the level stages have taken the previous block as a whole.
    void ProcessBlockSpan(float* values, int count, float sampleRate);
    // The per-value stages (singleband compressor to output filter) over `count` values in
    // place; limiterInputs receives the final limiter's inputs.
    void RunLevelStages(float* values, float* limiterInputs, int count, int firstChannel);
    float DelayChannel(float value);
    // The true-peak ceiling and the loudness measurement on the main output, value by value.
    void FinishOutput(float& value);
    // FinishOutput's work on a right value: the frame it completes through both stages.
    void FinishFrame(float& value);

    int latency = 2; // values (not frames) by which the output lags the input

    // Values compared against by the refresh path; they start at values no setting has.
    int previousQuality = -1000;
    int previousLowLatency = -1;
    int previousLatency = -1;
    int previousHardLimitLog2 = -1;
    int previousOverdriveOversampling = -1;
    bool preLimiterStageOn = false; // the pre-limiter ran after the previous refresh
    int previousImageEnabled = -1;  // "Stereo Image Enabled", which sizes the image in LL
    // Refreshed calls in a row through ProcessSampleRefreshed, and the rate they refreshed at.
    int refreshesInRow = 0;
    float refreshedRate = 0.0f;

    // Per-value state
    int channel = 0;                        // 0 left, 1 right: the channel of the current call
    int historyIndex = 0;                   // position in the histories, 0 .. latency - 1
    std::vector<float> inputHistory;        // raw input, latency + 2 floats
    std::vector<float> limiterHistory;      // final-limiter input, latency + 2 floats
    float punchInverse = 1.0f;              // 1 / (punch + 1e-14)
    int decimationCounter = 0;              // frames between processed frames when decimating
    float heldOutput[2] = {0.0f, 0.0f};     // last processed value per channel while decimating
    float loudnessGain = 1.0f;              // the control's gain as glided value by value
    float truePeakHeld[2] = {0.0f, 0.0f};   // the ceiling works on frames: the left value waits
    float truePeakOut[2] = {0.0f, 0.0f};    // the last frame out of it, leaving value by value
    std::int64_t outputStartCountdown = -1; // calls until the first kept output value

    // Block stage
    alignas(16) float blockIn[kBlockValues] = {};   // the block being collected
    alignas(16) float blockCopy[kBlockValues] = {}; // a finished block when no stage runs
    alignas(16) float boostDry[kBlockValues] = {};  // the stereo boost's dry block
    float* blockOut = blockIn; // the processed previous block, read one value per call
    int blockPos = 0;          // position in blockIn and blockOut
    // The previous block after the per-value stages, with the final limiter's inputs; in use
    // from the second block on.
    alignas(16) float levelOut[kBlockValues] = {};
    float levelScaled[kBlockValues] = {};
    bool levelBlockReady = false;

    // Stand-in for a switched-off pre compressor whose "Delay enabled" keeps its delay
    std::vector<float> preCompressorDelayRing;
    int preCompressorDelayLength = 0; // values; the pre compressor's and peak remover's delay
    int preCompressorDelayPos = 0;

    // The spectral clippers, two per pair role (ClipPair)
    std::array<std::unique_ptr<SpectralClipper>, 2 * kRoleCount<ClipPairRole>> spectralClippers;

    // Channel delay: one ring serves the delayed channel
    std::vector<float> channelDelayRing;
    int channelDelayWrite = 0;
    bool channelDelayToggle = false; // true on left values
};

} // namespace quorvane
