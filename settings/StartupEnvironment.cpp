/*
 * Takes one snapshot of the process's surroundings and derives start-up decisions from it. Only
 * the snapshot step touches the system; the decision functions work on the record alone, so the
 * same record gives the same answers. Unset variables stay distinct from empty ones until each
 * decision settles what empty means.
 */
#include "settings/StartupEnvironment.h"

#include <charconv>
#include <cstdlib>
#include <unistd.h>

namespace quorvane {
namespace {

std::optional<std::string> Variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// "/" inside a script separates frames and the first ":" ends the timing, so the web
// address is written with escapes.
constexpr std::string_view kPsScript = "2s:QUORVANE/"
                                       "2s:" QUORVANE_VERSION "/"
                                       "<1=1.5s,2..-2=2t,-1=1.5s:QUORVANE.EXAMPLE.ORG/"
                                       "1s:\\T2h\\:\\T02m\\:\\T02s/"
                                       "1s:\\T2h\\.\\T02m\\:\\T02s/"
                                       "1s:\\T2h\\:\\T02m\\:\\T02s";

// In "\\//" the first slash is escaped text ending the address; the second separates the frames.
constexpr std::string_view kRadioTextScript =
    "60s:Quorvane broadcast audio processor https\\:\\/\\/quorvane.example.org\\//"
    "30s:Quorvane (c) 2024-2026 the Quorvane authors quorvane.example.org";

} // namespace

StartupEnvironment ReadStartupEnvironment() {
    StartupEnvironment environment;
    environment.numberOfProcessors = Variable("NUMBER_OF_PROCESSORS");
    // sysconf returns -1 on failure, which MultiProcessorFrom then counts as a single processor.
    environment.onlineProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
    environment.home = Variable("HOME");
    environment.sourceDateEpoch = Variable("SOURCE_DATE_EPOCH");
    return environment;
}

bool MultiProcessorFrom(const StartupEnvironment& environment) {
    if (environment.numberOfProcessors) {
        // Compared as text, so an empty value or "01" also counts as several.
        return *environment.numberOfProcessors != "1";
    }
    return environment.onlineProcessors > 1;
}

std::string IniPathFrom(const StartupEnvironment& environment) {
    // An empty HOME counts as unset, which also keeps back() below off an empty string.
    std::string path = environment.home && !environment.home->empty() ? *environment.home : "/";
    if (path.back() != '/') {
        path.push_back('/');
    }
    path.append(kIniFileName);
    if (path.size() > kMaxIniPathLength) {
        path.resize(kMaxIniPathLength);
    }
    return path;
}

std::optional<std::int64_t> ReproducibleStartFrom(const StartupEnvironment& environment) {
    if (!environment.sourceDateEpoch || environment.sourceDateEpoch->empty()) {
        return std::nullopt;
    }
    const std::string& text = *environment.sourceDateEpoch;
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Requiring the whole text to be consumed rejects "12x", which from_chars alone would read as
    // 12; "-5" parses but fails the sign check, and "0" is accepted.
    if (error != std::errc() || end != text.data() + text.size() || seconds < 0) {
        return std::nullopt;
    }
    return seconds;
}

std::string_view DefaultPsScript() {
    return kPsScript;
}

std::string_view DefaultRadioTextScript() {
    return kRadioTextScript;
}

} // namespace quorvane
