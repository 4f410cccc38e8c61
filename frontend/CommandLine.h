#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// The command line of the console program: the options (one table drives their parsing and
// the help text) and the file names. An argument that starts with "-" and is not "-" itself
// is an option wherever it stands, so a mistyped option can never become a file name; "--"
// ends the options for a file whose name starts with "-". Start-up code.

namespace quorvane {

struct CommandLine {
    std::vector<std::string> files;           // infile outfile [qvpfile], in order
    std::optional<std::string> report;        // "--report FILE.json"
    std::optional<std::string> multiplex;     // "--mpx-out MPXFILE"
    std::optional<std::string> writeSettings; // "--write-settings FILE"
    std::optional<std::string> rdsFiles;      // "--rds-files DIR": RDS text files only from DIR
    std::optional<std::string> control;       // "--control SOCKET": the control channel
    std::optional<std::string> metrics;       // "--metrics ADDRESS:PORT"
    std::optional<std::string> logInterval;   // "--log-interval SECONDS"
    std::optional<std::string> silenceLevel;  // "--silence-level DBFS"
    std::optional<std::string> silenceTime;   // "--silence-time SECONDS"
    bool inPlace = false;                     // "--in-place": no temporary file is needed
    bool help = false;                        // "--help"
    bool version = false;                     // "--version"
    std::string error; // non-empty: the arguments are not a command; the text says why
};

CommandLine ParseCommandLine(int argc, const char* const* argv);

// The short text after wrong arguments.
void PrintUsage(std::FILE* console);
// "--help": the usage with every option.
void PrintHelp(std::FILE* console);
// "--version".
void PrintVersion(std::FILE* console);

// The program name and the project version the build states (CMakeLists.txt).
const char* ProgramNameAndVersion();

} // namespace quorvane
