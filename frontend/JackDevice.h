#pragma once

#include "frontend/AudioDevice.h"

#include <memory>
#include <string>

// A JACK client (libjack) as an AudioDevice: two ports of the role's name ("in_1", "in_2";
// "out_1", ...), registered on the server that JACK_DEFAULT_SERVER names, and connected to
// the ports that the pattern matches (none when it is empty). The server's process callback
// moves the audio through lock-free ring buffers; a callback that finds too little (playback)
// or too little room (capture) is an xrun: it plays silence or drops the period, counts it,
// and the stream goes on. Every client of one server shares its clock.

namespace quorvane {

// Null with `error` set when no server answers, or the ports cannot be registered.
std::unique_ptr<AudioDevice> OpenJackDevice(const std::string& pattern,
                                            const DeviceRequest& request, std::string& error);

} // namespace quorvane
