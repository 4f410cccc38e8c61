/*
 * Serves the program's status over HTTP with libmicrohttpd: Prometheus text at /metrics, JSON at
 * /status and a page at the root. Start parses the listening address and launches the library's
 * own polling thread, which calls OnRequest for each request. OnRequest takes the latest snapshot
 * from the status board, renders it and hands the text to Answer. The processing side is reached
 * through that board alone, and the destructor stops the daemon before the object goes away.
 */
#include "frontend/MetricsServer.h"

#include "frontend/LiveCommand.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quorvane {
namespace {

// Prometheus writes infinities and NaN as words.
void AppendValue(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char number[48];
        // Six significant digits: 0.1234567 becomes 0.123457. The longest result is far shorter
        // than the buffer.
        std::snprintf(number, sizeof number, "%.6g", value);
        out += number;
    }
}

// Appends metrics in Prometheus text format to a string owned by the caller, which must outlive
// this object. Family comes first, because each Sample repeats the name that Family stored; both
// return the object so that calls can be chained.
class Exposition {
public:
    explicit Exposition(std::string& text) : out(text) {}

    // A metric's help and type, then its samples through Sample.
    Exposition& Family(const char* metricName, const char* type, const char* help) {
        // Only the pointer is kept, so the name must last until the final Sample; the callers here
        // pass string literals.
        name = metricName;
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
        return *this;
    }
    // Without a label the line is just name and value. With one it reads like
    // quorvane_input_peak_dbfs{channel="left"} -6.5. A label needs a non-null value, which is
    // written without escaping, so it must hold no quote, backslash or line break.
    Exposition& Sample(double value, const char* label = nullptr,
                       const char* labelValue = nullptr) {
        out += name;
        if (label != nullptr) {
            out += '{';
            out += label;
            out += "=\"";
            out += labelValue;
            out += "\"}";
        }
        out += ' ';
        AppendValue(out, value);
        out += '\n';
        return *this;
    }

private:
    std::string& out;
    const char* name = "";
};

double Flag(bool value) {
    return value ? 1.0 : 0.0;
}

} // namespace

// Builds the whole exposition from one snapshot, so all its figures belong to the same moment of
// publication. Reserving room first saves repeated growth while the text is appended.
std::string MetricsText(const RunStatus& s) {
    std::string text;
    text.reserve(4096);
    Exposition m(text);
    m.Family("quorvane_uptime_seconds", "gauge", "Time since the audio started, s.")
        .Sample(s.uptimeSeconds);
    m.Family("quorvane_processed_seconds", "gauge", "Programme through the chain, s.")
        .Sample(s.processedSeconds);
    m.Family("quorvane_input_peak_dbfs", "gauge",
             "Largest input value of the last metering interval, dBFS.")
        .Sample(s.inputPeakDbfs[0], "channel", "left")
        .Sample(s.inputPeakDbfs[1], "channel", "right");
    m.Family("quorvane_output_peak_dbfs", "gauge",
             "Largest output value of the last metering interval, dBFS.")
        .Sample(s.outputPeakDbfs[0], "channel", "left")
        .Sample(s.outputPeakDbfs[1], "channel", "right");
    m.Family("quorvane_short_term_loudness_lufs", "gauge",
             "Output loudness of the last 3 s (EBU R128 short-term), LUFS.")
        .Sample(s.shortTermLufs);
    m.Family("quorvane_integrated_loudness_lufs", "gauge",
             "Gated output loudness since the start (EBU R128), LUFS.")
        .Sample(s.integratedLufs);
    m.Family("quorvane_true_peak_dbtp", "gauge", "Largest output true peak since the start, dBTP.")
        .Sample(s.truePeakDbtp);
    m.Family("quorvane_gain_reduction_db", "gauge",
             "Gain reduction of each multiband compressor band, dB.");
    // Capped at the size of the array, whatever count the snapshot carries. Labels start at 1, so
    // entry 0 is band "1"; with the multiband compressor off there are no samples, just the help
    // and type lines.
    for (int band = 0; band < std::min(s.bands, RunStatus::kMaxBands); ++band) {
        char number[12];
        std::snprintf(number, sizeof number, "%d", band + 1);
        m.Sample(s.gainReductionDb[static_cast<std::size_t>(band)], "band", number);
    }
    m.Family("quorvane_transmitter_enabled", "gauge", "1 when the FM transmitter is on.")
        .Sample(Flag(s.transmitter));
    // These three metrics are left out altogether while the transmitter is off, so a missing
    // series is not mistaken for a measured zero; the enabled flag above is written either way.
    if (s.transmitter) {
        m.Family("quorvane_mpx_power_dbr", "gauge",
                 "Multiplex power of the last 60 s (ITU-R BS.412), dBr.")
            .Sample(s.mpxPowerDbr);
        m.Family("quorvane_pilot_enabled", "gauge", "1 when the 19 kHz pilot is sent.")
            .Sample(Flag(s.pilot));
        m.Family("quorvane_rds_enabled", "gauge", "1 when RDS is sent.").Sample(Flag(s.rds));
    }
    m.Family("quorvane_live", "gauge", "1 when the input or output is a sound device.")
        .Sample(Flag(s.live));
    m.Family("quorvane_xruns_total", "counter", "Overruns and underruns of live devices.")
        .Sample(static_cast<double>(s.xruns));
    m.Family("quorvane_silence_alarm", "gauge", "1 while the input is below the silence level.")
        .Sample(Flag(s.silence));
    m.Family("quorvane_silence_seconds", "gauge", "Length of the current silence, s.")
        .Sample(s.silenceSeconds);
    m.Family("quorvane_settings_reloads_total", "counter", "Settings reloads applied.")
        .Sample(static_cast<double>(s.reloads));
    return text;
}

namespace {

// A parsed listening address. The storage is large enough and suitably aligned for both IPv4 and
// IPv6, and starts zeroed, so ParseAddress sets just the fields it needs.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool ipv6 = false;
    std::string host; // as written in a URL
};

bool ParsePort(const std::string& text, std::uint16_t& port) {
    // Digits only, which refuses the signs and leading spaces strtol would accept, and at most
    // five of them, so the conversion cannot overflow. "65536" passes this test and fails the
    // range check below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    // Port 0 is accepted: the system then picks a free port, which Start reads back.
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Accepts a bracketed IPv6 address with a port, an IPv4 address with a port, or a port alone. On
// failure the outputs may be partly filled, so the caller must not use them.
bool ParseAddress(const std::string& text, Address& address, std::uint16_t& port) {
    std::string host;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:9100" the match is at index 4, which gives the host "::1" and the port text
        // "9100".
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        // "9100" has no colon and is all port; ":9100" leaves the host empty, and both end up on
        // the loopback address below. "::1:9100" splits at its last colon, and the colons left in
        // the host get it refused.
        const std::size_t colon = text.rfind(':');
        if (colon != std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            portText = text;
        }
        if (host.find(':') != std::string::npos) {
            return false; // an IPv6 address goes in brackets
        }
    }
    if (!ParsePort(portText, port)) {
        return false;
    }
    if (address.ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // inet_pton takes numeric addresses only and returns 1 on success, so a host name such as
        // localhost is refused.
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
            return false;
        }
        address.length = sizeof(sockaddr_in6);
        address.host = "[" + host + "]";
        return true;
    }
    if (host.empty()) {
        host = "127.0.0.1"; // no address given: this machine only
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
        return false;
    }
    address.length = sizeof(sockaddr_in);
    address.host = host;
    return true;
}

// Queues one complete response. Returning MHD_NO instead tells the library to close the
// connection.
MHD_Result Answer(MHD_Connection* connection, unsigned status, const char* type,
                  const std::string& body) {
    // The library must copy the body, since callers pass temporaries that are gone before the
    // answer has been sent.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's reference; a queued response keeps its own until it has been sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result OnRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*uploadData*/, std::size_t* uploadSize,
                     void** /*connectionContext*/) {
    // The context is the `this` pointer that Start registered. This runs on the library's polling
    // thread, so it reads the server through const access.
    const auto& server = *static_cast<const MetricsServer*>(context);
    // HEAD takes the same path as GET; the library sends the headers and leaves out the body.
    const bool get = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 ||
                     std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!get) {
        // A body sent along is dropped unread; the connection closes after the answer.
        *uploadSize = 0;
        return Answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "GET only\n");
    }
    // Paths must match exactly, so "/metrics/" ends in the 404 answer below.
    if (std::strcmp(url, "/metrics") == 0) {
        return Answer(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8",
                      MetricsText(server.Latest()));
    }
    if (std::strcmp(url, "/status") == 0) {
        return Answer(connection, MHD_HTTP_OK, "application/json", ToJson(server.Latest()) + "\n");
    }
    if (std::strcmp(url, "/") == 0) {
        return Answer(connection, MHD_HTTP_OK, "text/html; charset=utf-8", StatusPage());
    }
    return Answer(connection, MHD_HTTP_NOT_FOUND, "text/plain", "Not found\n");
}

} // namespace

MetricsServer::MetricsServer(StatusBoard& statusBoard) : board(statusBoard) {}

RunStatus MetricsServer::Latest() const {
    // Until a first snapshot has been published, requests are answered with a default RunStatus
    // instead of an error.
    return board.Latest().value_or(RunStatus{});
}

MetricsServer::~MetricsServer() {
    // Null when the daemon did not start. Stopping it ends the polling thread, which must happen
    // while the object that OnRequest uses still exists.
    if (daemon != nullptr) {
        MHD_stop_daemon(daemon);
    }
}

// Returns false with a message in `error` when the address cannot be parsed or the daemon cannot
// start. On success the server is already answering on its own thread, and `port` and `url`
// describe where.
bool MetricsServer::Start(const std::string& text, std::string& error) {
    Address address;
    std::uint16_t requested = 0;
    if (!ParseAddress(text, address, requested)) {
        error = "Error: --metrics wants ADDRESS:PORT, [IPV6]:PORT or PORT, not \"" + text + "\"";
        return false;
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    // The flag has to agree with the family of the socket address passed below.
    if (address.ipv6) {
        flags |= MHD_USE_IPv6;
    }
    // A few clients at once, each for a few seconds: a scraper, a page, an operator's curl.
    // Those beyond are refused at once rather than queued.
    errno = 0;
    // The options are variadic arguments, so each value is cast to the exact type the library
    // reads, and MHD_OPTION_END must close the list. The socket address option decides the
    // interface and port to bind.
    daemon = MHD_start_daemon(
        flags, requested, nullptr, nullptr, &OnRequest, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&address.storage), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(32), MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(5),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(32 * 1024), MHD_OPTION_END);
    if (daemon == nullptr) {
        // errno was cleared before the call, so a reason is added only if something set it since,
        // not from an older failure.
        error = "Error: cannot serve metrics at " + text +
                (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string());
        return false;
    }
    // Asks for the port really bound, which differs from the requested one when that was 0; the
    // requested one serves if the library gives no answer.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    port = info != nullptr ? info->port : requested;
    url = "http://" + address.host + ":" + std::to_string(port) + "/";
    return true;
}

} // namespace quorvane
