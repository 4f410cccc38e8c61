#pragma once

#include "frontend/RunStatus.h"

#include <cstdint>
#include <string>

// The metrics server (`--metrics ADDRESS:PORT`): `/metrics` in the Prometheus text format,
// `/status` as JSON and `/` a status page whose meters follow `/status`, all from the status
// board's snapshot. Served by libmicrohttpd on a thread of its own; an answer copies the
// snapshot and formats it outside the board's lock, so no client, however slow or many,
// holds up the processing thread. The connections are limited in number and time.

struct MHD_Daemon;

namespace quorvane {

class StatusBoard;

// The snapshot in the Prometheus text exposition format (version 0.0.4).
std::string MetricsText(const RunStatus& status);

// The status page: one HTML document, its script and style inline.
const std::string& StatusPage();

class MetricsServer {
public:
    explicit MetricsServer(StatusBoard& board);
    ~MetricsServer(); // stops serving
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens at "ADDRESS:PORT", "[IPV6]:PORT", "PORT" or ":PORT" (the last two on the
    // loopback address only); port 0 takes a free one. False, with the reason, when the
    // address is malformed or cannot be bound.
    bool Start(const std::string& address, std::string& error);

    std::uint16_t Port() const { return port; }
    const std::string& Url() const { return url; } // of the status page

    // The snapshot to answer with: the latest, or an empty one before the first.
    RunStatus Latest() const;

private:
    StatusBoard& board;

    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;
    std::string url;
};

} // namespace quorvane
