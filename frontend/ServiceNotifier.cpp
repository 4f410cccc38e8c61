#include "frontend/ServiceNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace quorvane {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t interval = 0;
    // The variables stay for the processes the program might start; it starts none.
    if (sd_watchdog_enabled(0, &interval) > 0 && interval > 0) {
        watchdog = std::chrono::microseconds(static_cast<std::int64_t>(interval));
    }
}

void ServiceNotifier::Ready(const std::string& status) {
    const std::string message = "READY=1\nSTATUS=" + status;
    sd_notify(0, message.c_str());
}

void ServiceNotifier::KeepAlive() {
    sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::Stopping() {
    sd_notify(0, "STOPPING=1");
}

} // namespace quorvane
