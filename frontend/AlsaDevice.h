#pragma once

#include "frontend/AudioDevice.h"

#include <memory>
#include <string>

// An ALSA PCM (libasound2) as an AudioDevice: S16_LE, two channels, interleaved, opened
// non-blocking so that a capture that stalls returns to the run loop after its timeout. An
// xrun is recovered at once (snd_pcm_recover) and counted. A device on a sound card has that
// card's clock; a PCM on no card (null, file, a sound server's plug-in) counts as the
// system's one clock.

namespace quorvane {

// Null with `error` set when the PCM cannot be opened at the rate and format asked for.
std::unique_ptr<AudioDevice> OpenAlsaDevice(const std::string& name, const DeviceRequest& request,
                                            std::string& error);

} // namespace quorvane
