#pragma once

#include <chrono>
#include <optional>
#include <string>

// Tells the service manager how the run goes, through libsystemd's sd_notify: readiness once
// the audio flows, the watchdog while the processing loop runs, a status text and the stop.
// Started without a service manager (no NOTIFY_SOCKET) every call does nothing. Ready and
// Stopping on the run loop's thread, KeepAlive and Status on the run monitor's.

namespace quorvane {

class ServiceNotifier {
public:
    ServiceNotifier();

    // The watchdog interval the service manager asks for (WATCHDOG_USEC); none: no watchdog.
    std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog; }

    void Ready(const std::string& status);
    void KeepAlive();
    void Stopping();

private:
    std::optional<std::chrono::microseconds> watchdog;
};

} // namespace quorvane
