#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What the start-up configuration takes from the process's surroundings (environment
// variables and the processor count), read once into a plain record so that the decisions
// made from it can be tested with any environment; and the built-in RDS scripts. Start-up
// code, single-threaded.

namespace quorvane {

struct StartupEnvironment {
    std::optional<std::string> numberOfProcessors; // "NUMBER_OF_PROCESSORS"
    long onlineProcessors = 1;                     // processors online, when the variable is unset
    std::optional<std::string> home;               // "HOME": the user's directory
    std::optional<std::string> sourceDateEpoch;    // "SOURCE_DATE_EPOCH": Unix seconds
};

// The environment of this process (getenv, sysconf).
StartupEnvironment ReadStartupEnvironment();

// More than one processor: the variable, when set, decides (any value but "1"); otherwise
// the processors online do.
bool MultiProcessorFrom(const StartupEnvironment& environment);

inline constexpr std::size_t kMaxIniPathLength = 511;
inline constexpr std::string_view kIniFileName = "dsp_quorvane.ini";

// The plug-in edition's ini file in the user's directory ("/" without one), at most
// kMaxIniPathLength characters. The console program keeps it and never reads it.
std::string IniPathFrom(const StartupEnvironment& environment);

// The moment a reproducible run starts at: SOURCE_DATE_EPOCH as decimal Unix seconds, or
// nothing when it is unset or not such a number.
std::optional<std::int64_t> ReproducibleStartFrom(const StartupEnvironment& environment);

// The built-in scripts. PS: the product name and its version, each for 2 s, the web address
// scrolling, and a running clock whose first separator blinks. RadioText: the product with a
// short description and the web address, then a credit.
std::string_view DefaultPsScript();
std::string_view DefaultRadioTextScript();

} // namespace quorvane
