#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Sound devices as the front end sees them: a capture or playback stream of interleaved
// 16-bit stereo frames at one rate, with its own clock. The ALSA and JACK layers implement it
// when their libraries were found at build time; tests implement it with a simulated clock.
// The pipeline, the stages and the transmitter never see a device.
//
// Threading: one caller (the live run loop). Read and Write wait at most their timeout; an
// over- or underrun is recovered inside them, counted, and the stream goes on.

namespace quorvane {

enum class DeviceKind { alsa, jack };

// "alsa:NAME" or "jack:PATTERN" on the command line.
struct DeviceAddress {
    DeviceKind kind = DeviceKind::alsa;
    std::string name; // ALSA PCM name, or the JACK port pattern to connect (may be empty)
};

// The device an argument names, or nothing when it names a file or a stream.
std::optional<DeviceAddress> ParseDeviceAddress(const std::string& argument);

// What the run asks of a device.
struct DeviceRequest {
    bool capture = false;
    unsigned rate = 48000;       // frames per second
    double bufferSeconds = 0.0;  // the device's buffer; 0: four periods
    double periodSeconds = 0.01; // one transfer
    std::string role;            // "in", "out" or "mpx": JACK port and client names
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;

    virtual const std::string& Name() const = 0;
    virtual unsigned Rate() const = 0;
    virtual int PeriodFrames() const = 0;
    virtual int BufferFrames() const = 0;
    // Devices with the same clock name run on one crystal: no drift between them.
    virtual const std::string& ClockName() const = 0;

    // Capture: up to `frames` frames, waiting at most timeoutMs for the first of them;
    // returns the frames read (0 when the device delivered nothing in time).
    virtual int Read(std::int16_t* interleaved, int frames, int timeoutMs) = 0;
    // Playback: queues the frames, waiting at most timeoutMs for room; returns the frames
    // queued, -1 on a failure that does not recover.
    virtual int Write(const std::int16_t* interleaved, int frames, int timeoutMs) = 0;
    // Frames waiting in the device: queued for playback, or captured and not yet read.
    virtual int Fill() = 0;
    // Over- and underruns recovered so far.
    virtual std::int64_t Xruns() const = 0;
    // Plays out what is queued (playback) and closes the device.
    virtual void Close() = 0;
};

// Opens the device; on failure returns null and sets `error` to one line saying why.
std::unique_ptr<AudioDevice> OpenAudioDevice(const DeviceAddress& address,
                                             const DeviceRequest& request, std::string& error);

// The device kinds this build lacks, as the console says it ("" when it has all of them).
std::string MissingDeviceKinds();

} // namespace quorvane
