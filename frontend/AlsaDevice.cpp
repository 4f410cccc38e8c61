/*
 * Opens an ALSA PCM for 16-bit stereo, settles its period and buffer, and wraps the handle in a
 * device that moves frames and recovers from breaks in the stream. OpenAlsaDevice fixes the
 * hardware parameters first, then the software ones, then prepares the stream; the returned object
 * owns the handle until Close. Read and Write share one pattern: transfer without blocking, wait
 * when the PCM is not ready, recover on an error and try again. A null handle marks a closed
 * device.
 */
#include "frontend/AlsaDevice.h"

#if QUORVANE_HAVE_ALSA

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quorvane {
namespace {

constexpr int kChannels = 2;

class AlsaDevice final : public AudioDevice {
public:
    AlsaDevice(snd_pcm_t* handle, std::string pcmName, unsigned rate, int period, int buffer,
               bool isCapture, std::string clock)
        : pcm(handle), name(std::move(pcmName)), frameRate(rate), periodFrames(period),
          bufferFrames(buffer), capture(isCapture), clockName(std::move(clock)) {}
    ~AlsaDevice() override { Close(); }

    const std::string& Name() const override { return name; }
    unsigned Rate() const override { return frameRate; }
    int PeriodFrames() const override { return periodFrames; }
    int BufferFrames() const override { return bufferFrames; }
    const std::string& ClockName() const override { return clockName; }
    std::int64_t Xruns() const override { return xruns; }

    // A short count is normal here: a time-out, a partial delivery and an unrecoverable failure
    // all end the loop with the frames read so far.
    int Read(std::int16_t* interleaved, int frames, int timeoutMs) override {
        if (pcm == nullptr) {
            return 0;
        }
        // Opening leaves the stream prepared but not running, so the first Read starts the
        // capture; without a start, no frames would arrive to wait for.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
            snd_pcm_start(pcm);
        }
        int done = 0;
        // ALSA counts frames while the pointer counts values: with 100 frames done, the next
        // transfer lands at value 200.
        while (done < frames) {
            const snd_pcm_sframes_t got = snd_pcm_readi(
                pcm, interleaved + kChannels * done, static_cast<snd_pcm_uframes_t>(frames - done));
            if (got > 0) {
                done += static_cast<int>(got);
                continue;
            }
            if (got == -EAGAIN || got == 0) {
                // Hand over what came; wait only while nothing has.
                if (done > 0 || !Wait(timeoutMs)) {
                    break;
                }
                continue;
            }
            if (!Recover(static_cast<int>(got))) {
                break;
            }
        }
        return done;
    }

    int Write(const std::int16_t* interleaved, int frames, int timeoutMs) override {
        if (pcm == nullptr) {
            return -1;
        }
        int done = 0;
        while (done < frames) {
            const snd_pcm_sframes_t put = snd_pcm_writei(
                pcm, interleaved + kChannels * done, static_cast<snd_pcm_uframes_t>(frames - done));
            if (put > 0) {
                done += static_cast<int>(put);
                continue;
            }
            // Unlike Read, a partly finished Write keeps waiting for room; the count is short only
            // when a wait gives up.
            if (put == -EAGAIN || put == 0) {
                if (!Wait(timeoutMs)) {
                    break;
                }
                continue;
            }
            if (!Recover(static_cast<int>(put))) {
                return -1;
            }
        }
        return done;
    }

    // Errors count as an empty device. An xrun seen here is not recovered; it is left for the next
    // Read or Write to meet.
    int Fill() override {
        if (pcm == nullptr) {
            return 0;
        }
        snd_pcm_sframes_t delay = 0;
        if (capture) {
            const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
            return avail > 0 ? static_cast<int>(avail) : 0;
        }
        // The delay is how many frames play before one written now would be heard.
        if (snd_pcm_delay(pcm, &delay) < 0 || delay < 0) {
            return 0;
        }
        return static_cast<int>(delay);
    }

    void Close() override {
        if (pcm == nullptr) {
            return;
        }
        if (!capture) {
            // What is queued is played; the non-blocking drain returns at once, so wait
            // for it in blocking mode.
            snd_pcm_nonblock(pcm, 0);
            snd_pcm_drain(pcm);
        }
        snd_pcm_close(pcm);
        // Makes a second Close, such as the destructor's after an explicit one, do nothing, and
        // turns later calls into their closed-device results.
        pcm = nullptr;
    }

private:
    // Waits for the device to be ready; false on a time-out or a failure that does not
    // recover. An xrun met while waiting is recovered.
    bool Wait(int timeoutMs) {
        const int ready = snd_pcm_wait(pcm, timeoutMs);
        if (ready > 0) {
            return true;
        }
        // After a recovery the result is true, so the caller retries its transfer at once.
        return ready < 0 && Recover(ready);
    }

    // Over- and underruns (-EPIPE) and suspends (-ESTRPIPE) restart the stream; false for
    // any other failure.
    bool Recover(int error) {
        if (error != -EPIPE && error != -ESTRPIPE) {
            return false;
        }
        // Suspends raise this count along with over- and underruns.
        ++xruns;
        if (snd_pcm_recover(pcm, error, 1) < 0) {
            return false;
        }
        // Recovery from an xrun leaves the stream prepared. Capture has to be started again by
        // hand; playback restarts by itself once Write has refilled it to the start threshold.
        if (capture) {
            snd_pcm_start(pcm);
        }
        return true;
    }

    snd_pcm_t* pcm;
    std::string name;
    unsigned frameRate;
    int periodFrames;
    int bufferFrames;
    bool capture;
    std::string clockName;
    std::int64_t xruns = 0;
};

std::string Explain(const std::string& name, const char* what, int error) {
    return "ALSA device " + name + ": " + what + " (" + snd_strerror(error) + ")";
}

} // namespace

// Once the PCM is open, each failure return closes it first; on success the handle passes to the
// AlsaDevice.
std::unique_ptr<AudioDevice> OpenAlsaDevice(const std::string& name, const DeviceRequest& request,
                                            std::string& error) {
    snd_pcm_t* pcm = nullptr;
    const snd_pcm_stream_t stream =
        request.capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    int result = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
    if (result < 0) {
        error = Explain(name, "cannot be opened", result);
        return nullptr;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    unsigned rate = request.rate;
    // Periods under 1 ms are raised to it, which keeps the period above zero at ordinary rates: at
    // 48000 Hz the least is 48 frames.
    const double periodSeconds = std::max(request.periodSeconds, 0.001);
    snd_pcm_uframes_t period =
        static_cast<snd_pcm_uframes_t>(std::lround(periodSeconds * request.rate));
    snd_pcm_uframes_t buffer =
        request.bufferSeconds > 0.0
            ? static_cast<snd_pcm_uframes_t>(std::lround(request.bufferSeconds * request.rate))
            : 4 * period;
    // At least two periods, so one can be transferred while the other plays or fills. At 48000 Hz
    // a 10 ms period is 480 frames: the default buffer is 1920, and a request for 5 ms (240)
    // becomes 960.
    buffer = std::max(buffer, 2 * period);
    if ((result = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (result = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (result = snd_pcm_hw_params_set_channels(pcm, hw, kChannels)) < 0) {
        snd_pcm_close(pcm);
        error = Explain(name, "takes no 16-bit stereo", result);
        return nullptr;
    }
    // The rate must match exactly, as the object reports it as its own; period and buffer below
    // may settle on the nearest size the device offers.
    if ((result = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) {
        snd_pcm_close(pcm);
        error = Explain(name, ("does not run at " + std::to_string(rate) + " Hz").c_str(), result);
        return nullptr;
    }
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if ((result = snd_pcm_hw_params(pcm, hw)) < 0) {
        snd_pcm_close(pcm);
        error = Explain(name, "refuses the buffer", result);
        return nullptr;
    }
    // Reads back the sizes in force, since the thresholds below and the object's figures depend on
    // them.
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    // A wait ends once a whole period can be transferred, not at every few frames.
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    // Playback starts once half the buffer is queued: the fill the run then keeps.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, request.capture ? 1 : buffer / 2);
    snd_pcm_sw_params(pcm, sw);
    snd_pcm_prepare(pcm);

    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_alloca(&info);
    std::string clock = "system";
    // A PCM without a card reports a negative number and keeps "system"; capture and playback on
    // card 1 both get "alsa card 1" and so compare as one clock.
    if (snd_pcm_info(pcm, info) == 0 && snd_pcm_info_get_card(info) >= 0) {
        clock = "alsa card " + std::to_string(snd_pcm_info_get_card(info));
    }
    return std::make_unique<AlsaDevice>(pcm, name, rate, static_cast<int>(period),
                                        static_cast<int>(buffer), request.capture, clock);
}

} // namespace quorvane

#endif
