/*
 * Joins JACK's real-time process callback to the blocking Read and Write calls of the run loop
 * through one ring buffer of interleaved 16-bit stereo frames. For capture the callback converts
 * the port buffers and writes the ring, which Read empties; for playback Write fills the ring and
 * the callback turns its frames back into floats. Each callback ends by posting a semaphore, which
 * wakes a caller waiting for frames or room. Open has to succeed before audio can move, and Close
 * also cleans up after an Open that stopped halfway. The threads share only the ring, the
 * semaphore and a few atomics.
 */
#include "frontend/JackDevice.h"

#if QUORVANE_HAVE_JACK

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>

namespace quorvane {
namespace {

constexpr int kChannels = 2;
// Four bytes. Both sides move whole frames and divide the ring's byte counts by this, so left and
// right cannot change places.
constexpr std::size_t kFrameBytes = kChannels * sizeof(std::int16_t);

std::int16_t ToPcm16(float value) {
    // 0.5 becomes 16384, and 1.0 scales to 32768, which is held at 32767. The clamp comes before
    // the cast because converting a float outside the 16-bit range is undefined.
    const float scaled = std::round(value * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

class JackDevice final : public AudioDevice {
public:
    JackDevice(std::string deviceName, bool isCapture)
        : name(std::move(deviceName)), capture(isCapture) {
        sem_init(&periodDone, 0, 0);
    }
    ~JackDevice() override {
        // The client has to be closed before the semaphore is destroyed, since its callbacks post
        // to it.
        Close();
        sem_destroy(&periodDone);
    }

    bool Open(const std::string& pattern, const DeviceRequest& request, std::string& error) {
        const std::string clientName = "quorvane_" + (request.role.empty() ? "io" : request.role);
        jack_status_t status{};
        client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
        if (client == nullptr) {
            error = "JACK: no server answers (start jackd, or set JACK_DEFAULT_SERVER)";
            return false;
        }
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        // RunLive compares these names: two devices on one server get the same text, so no
        // DriftCorrector is put between them.
        clockName = std::string("jack ") + (server != nullptr ? server : "default");
        frameRate = jack_get_sample_rate(client);
        // A rate of 0 accepts whatever the server runs at. Any other rate must match exactly,
        // because nothing in this class resamples.
        if (request.rate != 0 && request.rate != frameRate) {
            error = "JACK: the server runs at " + std::to_string(frameRate) + " Hz, not at " +
                    std::to_string(request.rate) + " Hz";
            return false;
        }
        periodFrames = static_cast<int>(jack_get_buffer_size(client));
        const int asked = static_cast<int>(std::lround(request.bufferSeconds * frameRate));
        // At least four periods, so that the half-full starting point covers two callbacks. At
        // 48000 Hz, 0.04 s asks for 1920 frames; with periods of 1024 the buffer becomes 4096.
        bufferFrames = std::max(asked, 4 * periodFrames);
        // The ring holds one byte less than its size.
        ring = jack_ringbuffer_create(static_cast<std::size_t>(bufferFrames) * kFrameBytes + 1);
        if (ring == nullptr) {
            error = "JACK: no memory for the buffer";
            return false;
        }
        // Keeps the ring in physical memory, so the real-time callback does not stall on a page
        // fault.
        jack_ringbuffer_mlock(ring);
        static const char* const portNames[kChannels] = {"left", "right"};
        for (int c = 0; c < kChannels; ++c) {
            ports[c] = jack_port_register(client, portNames[c], JACK_DEFAULT_AUDIO_TYPE,
                                          capture ? JackPortIsInput : JackPortIsOutput, 0);
            if (ports[c] == nullptr) {
                error = "JACK: cannot register the ports of " + clientName;
                return false;
            }
        }
        // The callbacks are registered before activation, and the ring and ports exist by then,
        // because Process uses them without a check from its first call.
        jack_set_process_callback(client, &JackDevice::Process, this);
        jack_on_shutdown(client, &JackDevice::Shutdown, this);
        if (jack_activate(client) != 0) {
            error = "JACK: cannot activate " + clientName;
            return false;
        }
        active = true;
        if (!pattern.empty()) {
            // JACK connects only ports of an active client, hence after jack_activate. The
            // direction is the opposite of our own ports: a capture looks for ports that give out
            // audio.
            const char** found = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                                capture ? JackPortIsOutput : JackPortIsInput);
            int count = 0;
            while (found != nullptr && found[count] != nullptr) {
                ++count;
            }
            // A single match feeds or takes only the left port; matches beyond the second are
            // ignored.
            for (int c = 0; c < std::min(count, kChannels); ++c) {
                const char* own = jack_port_name(ports[c]);
                if (capture) {
                    // jack_connect takes the source first, so the arguments change places between
                    // capture and playback.
                    jack_connect(client, found[c], own);
                } else {
                    jack_connect(client, own, found[c]);
                }
            }
            jack_free(found);
            if (count == 0) {
                error = "JACK: no port matches " + pattern;
                return false;
            }
        }
        return true;
    }

    const std::string& Name() const override { return name; }
    unsigned Rate() const override { return frameRate; }
    int PeriodFrames() const override { return periodFrames; }
    int BufferFrames() const override { return bufferFrames; }
    const std::string& ClockName() const override { return clockName; }
    std::int64_t Xruns() const override { return xruns.load(std::memory_order_relaxed); }

    int Read(std::int16_t* interleaved, int frames, int timeoutMs) override {
        // Waits for the full request, but a timeout still hands over what has come: of 480 frames
        // asked with periods of 256, one callback in time yields 256, none yields 0.
        if (!WaitFor([&] { return jack_ringbuffer_read_space(ring) >= kFrameBytes * frames; },
                     timeoutMs)) {
            if (gone.load()) {
                return 0;
            }
        }
        const int have = static_cast<int>(jack_ringbuffer_read_space(ring) / kFrameBytes);
        const int take = std::min(have, frames);
        jack_ringbuffer_read(ring, reinterpret_cast<char*>(interleaved),
                             static_cast<std::size_t>(take) * kFrameBytes);
        return take;
    }

    int Write(const std::int16_t* interleaved, int frames, int timeoutMs) override {
        if (gone.load()) {
            // Playback::Write takes a negative result as a failed device, whereas a short count,
            // even 0, makes it offer the rest again.
            return -1;
        }
        WaitFor([&] { return jack_ringbuffer_write_space(ring) >= kFrameBytes * frames; },
                timeoutMs);
        const int room = static_cast<int>(jack_ringbuffer_write_space(ring) / kFrameBytes);
        const int put = std::min(room, frames);
        jack_ringbuffer_write(ring, reinterpret_cast<const char*>(interleaved),
                              static_cast<std::size_t>(put) * kFrameBytes);
        // Playback begins once half the buffer is queued: the fill the run then keeps.
        if (!started.load(std::memory_order_relaxed) &&
            jack_ringbuffer_read_space(ring) >=
                kFrameBytes * static_cast<std::size_t>(bufferFrames / 2)) {
            // The release pairs with the acquire in Process, so a callback that sees the flag also
            // sees the frames queued before it. After an underrun has cleared the flag, playback
            // resumes through this same test.
            started.store(true, std::memory_order_release);
        }
        return put;
    }

    int Fill() override {
        if (ring == nullptr) {
            return 0;
        }
        const int queued = static_cast<int>(jack_ringbuffer_read_space(ring) / kFrameBytes);
        if (client == nullptr || gone.load()) {
            return queued;
        }
        // The server moves whole periods; between its callbacks the time since the last one
        // tells how far the card has come, so the fill moves by frames, not by periods.
        const int since =
            std::clamp(static_cast<int>(jack_frames_since_cycle_start(client)), 0, periodFrames);
        // With 1024-frame periods and 300 frames since the cycle began, a capture holding 1024
        // reports 1324. A playback holding 2048 reports 2772, as 724 frames of the period already
        // taken are still to be played; before the start that period was silence and adds nothing.
        return capture ? queued + since : queued + (started.load() ? periodFrames - since : 0);
    }

    // May be called again, as the destructor does after RunLive: the pointers are cleared once
    // released. The ring goes last, because Process uses it until the client is closed.
    void Close() override {
        if (client != nullptr) {
            if (active && !capture && !gone.load()) {
                // What is queued is played before the ports go.
                started.store(true);
                // Bounded at 200 waits of at most 10 ms, about two seconds, so a ring that does
                // not empty cannot hold up the close.
                for (int i = 0; i < 200 && jack_ringbuffer_read_space(ring) > 0; ++i) {
                    WaitForPeriod(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
                }
            }
            if (active) {
                jack_deactivate(client);
            }
            jack_client_close(client);
            client = nullptr;
        }
        if (ring != nullptr) {
            jack_ringbuffer_free(ring);
            ring = nullptr;
        }
    }

private:
    template <typename Ready> bool WaitFor(Ready ready, int timeoutMs) {
        // The deadline is fixed once, so repeated wake-ups do not lengthen the wait. A post tells
        // only that some period ended, perhaps an earlier one, so the condition is tested again
        // after each.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ready()) {
            if (gone.load() || !WaitForPeriod(until)) {
                // One last look, for frames or room that came just as the wait ended.
                return ready();
            }
        }
        return true;
    }

    // False once `until` has passed without a period ending.
    bool WaitForPeriod(std::chrono::steady_clock::time_point until) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        timespec deadline{};
        // sem_timedwait wants an absolute CLOCK_REALTIME time, so the time left on the steady
        // clock is added to the present real time.
        clock_gettime(CLOCK_REALTIME, &deadline);
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + deadline.tv_nsec;
        // Carries whole seconds, since tv_nsec must stay below 1000000000: 900000000 plus 250 ms
        // gives one second more and 150000000.
        deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
        deadline.tv_nsec = static_cast<long>(ns % 1000000000);
        // A signal ends the wait too, so the run loop sees a stop request at once.
        return sem_timedwait(&periodDone, &deadline) == 0;
    }

    // The server's real-time thread: no lock, no allocation.
    static int Process(jack_nframes_t frames, void* self) {
        auto& device = *static_cast<JackDevice*>(self);
        float* buffers[kChannels];
        for (int c = 0; c < kChannels; ++c) {
            // Fetched anew in each callback, because JACK may hand out other buffers the next
            // time.
            buffers[c] = static_cast<float*>(jack_port_get_buffer(device.ports[c], frames));
        }
        jack_ringbuffer_t* ring = device.ring;
        const std::size_t bytes = kFrameBytes * frames;
        std::int16_t frame[kChannels];
        if (device.capture) {
            // One test covers the whole period: this thread is the ring's only writer, and Read
            // can only add room meanwhile.
            if (jack_ringbuffer_write_space(ring) < bytes) {
                device.xruns.fetch_add(1, std::memory_order_relaxed); // overrun: period lost
            } else {
                for (jack_nframes_t i = 0; i < frames; ++i) {
                    for (int c = 0; c < kChannels; ++c) {
                        frame[c] = ToPcm16(buffers[c][i]);
                    }
                    jack_ringbuffer_write(ring, reinterpret_cast<const char*>(frame), sizeof frame);
                }
            }
        } else {
            const bool playing = device.started.load(std::memory_order_acquire);
            if (!playing || jack_ringbuffer_read_space(ring) < bytes) {
                // Waiting for the first fill is no xrun, and a lasting underrun counts once,
                // because the flag is down from the next callback on.
                if (playing) {
                    // An underrun: silence, and playback starts again, as a card does, once
                    // the buffer is half full.
                    device.xruns.fetch_add(1, std::memory_order_relaxed);
                    device.started.store(false, std::memory_order_relaxed);
                }
                for (int c = 0; c < kChannels; ++c) {
                    // JACK does not clear output buffers, so leaving them untouched could play
                    // stale samples.
                    std::memset(buffers[c], 0, sizeof(float) * frames);
                }
            } else {
                for (jack_nframes_t i = 0; i < frames; ++i) {
                    jack_ringbuffer_read(ring, reinterpret_cast<char*>(frame), sizeof frame);
                    for (int c = 0; c < kChannels; ++c) {
                        // The inverse of ToPcm16's scale: 16384 gives 0.5 and -32768 gives -1.0.
                        buffers[c][i] = static_cast<float>(frame[c]) / 32768.0f;
                    }
                }
            }
        }
        // Posted after silence and dropped periods too, so a waiter can look again. sem_post does
        // not block, which the real-time thread requires.
        sem_post(&device.periodDone);
        return 0;
    }

    static void Shutdown(void* self) {
        auto& device = *static_cast<JackDevice*>(self);
        // Set before the post, so the waiter it wakes finds the flag and gives up instead of
        // waiting out its time.
        device.gone.store(true);
        sem_post(&device.periodDone);
    }

    std::string name;
    bool capture;
    std::string clockName;
    jack_client_t* client = nullptr;
    jack_port_t* ports[kChannels] = {};
    jack_ringbuffer_t* ring = nullptr;
    unsigned frameRate = 0;
    int periodFrames = 0;
    int bufferFrames = 0;
    // Set only after jack_activate succeeded; Close drains and deactivates only then.
    bool active = false;
    std::atomic<bool> started{false}; // playback: the buffer has been filled to its middle
    std::atomic<bool> gone{false};    // the server shut the client down
    std::atomic<std::int64_t> xruns{0};
    sem_t periodDone{}; // posted at the end of each callback (a full count only stops growing)
};

} // namespace

std::unique_ptr<AudioDevice> OpenJackDevice(const std::string& pattern,
                                            const DeviceRequest& request, std::string& error) {
    auto device = std::make_unique<JackDevice>("jack:" + pattern, request.capture);
    // On failure the destructor runs Close, which releases whatever Open had acquired by then.
    if (!device->Open(pattern, request, error)) {
        return nullptr;
    }
    return device;
}

} // namespace quorvane

#endif
