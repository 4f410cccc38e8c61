/*
 * Turns a command-line argument into a device address and hands the opening to the ALSA or JACK
 * layer, whichever the address names. Build flags decide which layers are compiled in; a kind left
 * out still parses, and fails on opening with a message.
 */
#include "frontend/AudioDevice.h"

#include "frontend/AlsaDevice.h"
#include "frontend/JackDevice.h"

namespace quorvane {

// Only the prefix is removed, so "alsa:hw:1" gives the name "hw:1" and "jack:" an empty one.
std::optional<DeviceAddress> ParseDeviceAddress(const std::string& argument) {
    if (argument.rfind("alsa:", 0) == 0) {
        return DeviceAddress{DeviceKind::alsa, argument.substr(5)};
    }
    if (argument.rfind("jack:", 0) == 0) {
        return DeviceAddress{DeviceKind::jack, argument.substr(5)};
    }
    return std::nullopt;
}

std::unique_ptr<AudioDevice> OpenAudioDevice(const DeviceAddress& address,
                                             const DeviceRequest& request, std::string& error) {
    static_cast<void>(request); // unused in a build without either device kind
    if (address.kind == DeviceKind::alsa) {
#if QUORVANE_HAVE_ALSA
        return OpenAlsaDevice(address.name, request, error);
#else
        error = "this build has no ALSA devices (it was built without libasound2-dev)";
        return nullptr;
#endif
    }
#if QUORVANE_HAVE_JACK
    return OpenJackDevice(address.name, request, error);
#else
    error = "this build has no JACK devices (it was built without libjack-jackd2-dev)";
    return nullptr;
#endif
}

std::string MissingDeviceKinds() {
    std::string missing;
#if !QUORVANE_HAVE_ALSA
    missing = "ALSA";
#endif
#if !QUORVANE_HAVE_JACK
    // With both kinds absent this yields "ALSA and JACK".
    missing += missing.empty() ? "JACK" : " and JACK";
#endif
    return missing;
}

} // namespace quorvane
