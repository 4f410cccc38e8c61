// The refresh path's transmitter steps: the FM transmitter stage's objects, rates, filter
// edges, limiter windows and parameters, and the delays the stage adds to the chain.

#include "pipeline/Processor.h"

#include <algorithm>
#include <cmath>

namespace quorvane {
namespace {

constexpr float kHighRate = 63000.0f;             // Hz: from here limiter windows double
constexpr float kOverdriveUpsamplerHz = 63000.0f; // keeps pilot, stereo band and RDS
constexpr float kRdsShapingHz = 2520.0f;          // RDS symbol spectrum, about 2 x 1187.5 Hz
constexpr float kOverdriveThreshold = 1.01f;      // overdrive volumes up to this are none
// The programme's band into the multiplex: flat to 14.5 kHz and gone at 15 kHz, so that on
// the subcarrier it ends at 53 kHz, below the RDS band, and far from the pilot's guard band
// (18.5 to 19.5 kHz), at any output-filter setting.
constexpr float kMultiplexBandFlatHz = 14550.0f;
constexpr float kMultiplexBandEndHz = 15000.0f;

// A transform size for a band edge near 15 kHz: about 21 Hz per bin up to 48 kHz, and as
// many bins per hertz at the higher rates.
int BandLimitSizeLog2(float rate) {
    if (rate > 100000.0f) {
        return 13;
    }
    return rate > 50000.0f ? 12 : 11;
}

// The output filter's band after the oversampled clip: a little above the output filter's
// own edge, so that the clip products near the edge go but the programme stays whole, and
// never over the stereo pilot's neighbourhood for the common edges.
float ReBandLimiterEdge(float lowpass, bool fm, bool overdrive, float fs) {
    float edge;
    if (!fm) {
        edge = lowpass * 1.25f;
    } else if (overdrive) {
        edge = lowpass + 300.0f;
    } else if (lowpass <= 15250.0f) {
        edge = std::min(lowpass * 1.25f, 16500.0f);
    } else if (lowpass < 16500.0f) {
        edge = (lowpass - 15000.0f) * 0.5f + 16500.0f;
    } else if (lowpass < 18000.0f) {
        edge = (lowpass - 17000.0f) * 0.5f + 18000.0f;
    } else if (lowpass < 19000.0f) {
        edge = (lowpass - 18000.0f) + 18500.0f;
    } else {
        edge = lowpass * 1.25f;
    }
    return std::min(edge, fs - 500.0f);
}

void SetWindow(LookaheadLimiter& limiter, int totalLength, int blockLength) {
    limiter.totalLength = totalLength;
    limiter.blockLength = blockLength;
    limiter.enabled = true;
    limiter.configure();
}

} // namespace

void Processor::ConfigureTransmitter(float fs, bool qualityOrModeChanged, bool modeChanged) {
    FmTransmitterStage& t = transmitter;
    const TransmitterObjects& o = t.objects;
    const RateFactors& r = rates;
    const int quality = parameters.quality;
    const bool lowLatency = parameters.lowLatency;
    const bool fm = fmActive;
    const int n = r.hardLimitOversampling;
    const int m = r.overdriveOversampling;
    const float mpx = r.mpxSampleRate;

    // A new composite rate rebuilds the RDS symbols; the encoder and the pilot run on.
    t.setMultiplexRate(mpx, settingsChanged);

    // The upsamplers analyse the held input at its own rate.
    hardLimitUpsampler->analysisShift = n < 2 ? 0 : (n == 2 ? 1 : 2);
    overdriveUpsampler->analysisShift = m == 8 ? 3 : 2;

    if (qualityOrModeChanged) {
        deEmphasis->overlapShift = lowLatency ? quality : quality + 1;
        deEmphasis->ConfigureBlocks(deEmphasis->overlapShift, false);
        soundcardUpsampler->overlapShift = lowLatency ? 0 : 3;
        soundcardUpsampler->ConfigureBlocks(soundcardUpsampler->overlapShift, false);
    }
    // Sizes follow the latency mode and the oversampling factors they serve.
    if (modeChanged || r.hardLimitLog2 != previousHardLimitLog2 ||
        m != previousOverdriveOversampling) {
        const int k = r.hardLimitLog2;
        soundcardUpsampler->SetFftSize(lowLatency ? 10 : 12);
        deEmphasis->SetFftSize(lowLatency ? 8 : 11);
        hardLimitUpsampler->SetFftSize(std::min(k + (lowLatency ? 8 : 11), 13));
        reBandLimiter->SetFftSize(std::min(k + (lowLatency ? 8 : 11), 13));
        overdriveUpsampler->SetFftSize(lowLatency ? (m >= 5 ? 10 : 9) : (m >= 5 ? 12 : 11));
        calibrationFilter->SetFftSize(lowLatency ? 11 : 13);
        previousHardLimitLog2 = k;
        previousOverdriveOversampling = m;
    }

    // Look-ahead windows, longer at the doubled and quadrupled rates for hard limiter 3.
    int scale = 1;
    if (fs >= kHighRate) {
        scale = fs >= 2.0f * kHighRate ? 4 : 2;
    }
    SetWindow(*o.hardLimiter1, 256, 32);
    SetWindow(*o.hardLimiter2, 1024, 256);
    if (quality < 2) {
        SetWindow(*o.hardLimiter3, n * 32 * scale, n * 8 * scale);
    } else {
        SetWindow(*o.hardLimiter3, n * 512 * scale, n * 128 * scale);
    }
    SetWindow(*o.overdriveLimiter, 128, 32);

    // Rates.
    const float oversampledRate = static_cast<float>(n) * fs;
    // The hard limit's clipper pair limits the folded signal against the unfolded one at the
    // oversampled rate, over the whole band or up to the output filter's edge.
    ClipperPair& pair = hardLimitClipPair;
    pair.Configure(11, oversampledRate);
    pair.Link();
    pair.ForBoth([&](SpectralClipper& clipper) {
        clipper.boundaryFactor = 0.0f;
        clipper.topLimitOn = parameters.outputFilterEnabled;
        clipper.topFrequency = outputFilter->upperHz;
    });
    hardLimitUpsampler->sampleRate = oversampledRate;
    reBandLimiter->sampleRate = oversampledRate;
    soundcardUpsampler->sampleRate = mpx;
    soundcardUpsampler->analysisShift =
        r.outputOversampling < 2 ? 0 : (r.outputOversampling == 2 ? 1 : 2);
    rdsLowpass->sampleRate = mpx;
    rdsLowpass->upperHz = kRdsShapingHz;
    calibrationFilter->sampleRate = mpx;
    overdriveUpsampler->sampleRate = static_cast<float>(m) * mpx;
    overdriveUpsampler->upperHz = kOverdriveUpsamplerHz;
    deEmphasis->sampleRate = fs;

    // The overdrive limiter runs under a pilot, so the stereo encoder must be on: with RDS
    // alone the composite is a plain stereo pair, which the path would turn into left twice.
    const bool overdrive = fm && parameters.stereoEncoderEnabled &&
                           parameters.overdriveVolume > kOverdriveThreshold && m > 1;

    // Filter edges of the output-filter chain.
    const float lowpass = outputFilter->upperHz;
    const bool outputFilterOn = parameters.outputFilterEnabled;
    hardLimitUpsampler->upperHz =
        outputFilterOn ? lowpass + (lowLatency ? 500.0f : 300.0f) : std::max(fs - 500.0f, 1.0f);
    reBandLimiter->upperHz = ReBandLimiterEdge(lowpass, fm, overdrive, fs);
    float soundcardEdge = fs / 2.0f - 300.0f;
    if (outputFilterOn) {
        soundcardEdge = std::min(soundcardEdge, (fm ? reBandLimiter->upperHz : lowpass) + 500.0f);
    }
    soundcardUpsampler->upperHz = soundcardEdge;

    // The share of full scale the programme keeps beside pilot and RDS.
    float gain = 1.0f;
    if (fm) {
        if (parameters.rdsEncoderEnabled && mpx >= FmTransmitterStage::kRdsRate) {
            gain = 1.0f - parameters.rdsSignalVolume / 100.0f;
        }
        if ((parameters.stereoEncoderEnabled || parameters.rdsEncoderEnabled) &&
            mpx >= FmTransmitterStage::kPilotRate) {
            gain *= 1.0f - parameters.pilotSignalVolume / 100.0f;
        }
    }

    t.fmEnabled = fm;
    t.hardLimitOutput = parameters.hardLimitOutput;
    t.quality = quality;
    t.postAmpGain = switches.postAmpGain;
    t.deEmphasisOn = fm && parameters.preEmphasis && !parameters.outputIsPreEmphasized;
    t.emphasizedOutput = parameters.preEmphasis && parameters.outputIsPreEmphasized;
    t.stereoEncoderOn = parameters.stereoEncoderEnabled;
    t.rdsEncoderOn = parameters.rdsEncoderEnabled;
    // The decoder identification tells receivers whether the programme is stereo.
    rdsEncoder->stereo = parameters.stereoEncoderEnabled;
    t.pilotVolume = parameters.pilotSignalVolume;
    t.rdsVolume = parameters.rdsSignalVolume;
    t.overdriveVolume = parameters.overdriveVolume;
    t.overdriveOn = overdrive;
    t.calibrationOn = parameters.calibrationEnabled;
    t.outputFilterOn = outputFilterOn;
    t.directOutput = directOutputOn;
    t.directVolume = parameters.directVolume;
    t.hostOutput = parameters.hostOutput;
    t.audioGain = gain;
    t.outputOversampling = r.outputOversampling;
    t.hardLimitOversampling = n;
    t.hardLimitOversampled = r.hardLimitOversampled;
    t.overdriveOversampling = m;
    // The limiter's gain belongs to the peak it measured half its window and half the
    // upsampler's latency (at the composite rate) ago.
    t.overdriveDelay =
        o.overdriveLimiter->totalLength / 2 + overdriveUpsampler->latencyFloats / 2 / m - 1;

    // Pilot and RDS protection: whenever a pilot goes out, the programme entering the
    // multiplex is band-limited, whatever the output filter does.
    FftBandPassFilter& band = *multiplexBandLimiter;
    const int bandSize = BandLimitSizeLog2(fs);
    if (band.fftSizeLog2 != bandSize) {
        band.SetFftSize(bandSize);
    }
    band.sampleRate = fs;
    band.rampStartHz = kMultiplexBandFlatHz;
    band.upperHz = kMultiplexBandEndHz;
    t.bandLimitOn = fm && (parameters.stereoEncoderEnabled || parameters.rdsEncoderEnabled);
    t.clipperOn = parameters.mpxClipperEnabled;
    t.clipperDrive = std::pow(10.0f, std::clamp(parameters.mpxClipperDriveDb, 0.0f, 12.0f) / 20.0f);
    t.powerLimitOn = parameters.mpxPowerLimitEnabled;
    t.powerLimitDbr = parameters.mpxPowerLimitDbr;
    t.configure();
}

int Processor::TransmitterLatency() const {
    const FmTransmitterStage& t = transmitter;
    const TransmitterObjects& o = t.objects;
    const RateFactors& r = rates;
    const bool fm = fmActive;
    const int n = r.hardLimitOversampling;
    int values = 0;
    if (parameters.hardLimitOutput) {
        if (!fm || (n < 2 && r.mpxSampleRate <= FmTransmitterStage::kOversampledLimitRate)) {
            values += o.hardLimiter2->totalLength;
        } else {
            if (parameters.quality < 2) {
                values += o.hardLimiter1->totalLength;
            }
            // The held pair adds one pair.
            values += hardLimitUpsampler->latencyFloats / n + 2;
            if (r.hardLimitOversampled && o.hardLimitClipPair[0] != nullptr) {
                values += o.hardLimitClipPair[0]->latencyFloats / n;
            }
            values += o.hardLimiter3->totalLength / n;
            if (parameters.quality < 2 && parameters.outputFilterEnabled) {
                values += reBandLimiter->latencyFloats / n;
            }
        }
    }
    const bool emphasis = fm && parameters.preEmphasis;
    if ((emphasis && !parameters.outputIsPreEmphasized) ||
        (emphasis && directOutputOn && parameters.outputIsPreEmphasized &&
         t.hostOutput == FmTransmitterStage::hostNormal)) {
        values += deEmphasis->latencyFloats;
    }
    // Where the output is the composite, its own delays are the programme's too: the stereo
    // encoder's pair, the overdrive ring and the calibration filter.
    if (fm && !directOutputOn) {
        values += t.MultiplexLatency();
    }
    return values;
}

int Processor::MultiplexDelay(int latencyValues) const {
    if (!fmActive || !directOutputOn) {
        return 0;
    }
    // The host's flat copy of an emphasized programme is de-emphasized after the composite
    // was taken, so that delay is the main output's alone.
    int chain = latencyValues;
    if (parameters.preEmphasis && parameters.outputIsPreEmphasized &&
        transmitter.hostOutput == FmTransmitterStage::hostNormal) {
        chain -= deEmphasis->latencyFloats;
    }
    return chain * rates.outputOversampling + transmitter.MultiplexLatency();
}

} // namespace quorvane
