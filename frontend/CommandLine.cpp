/*
 * Turns the argument list into a CommandLine and prints the console texts. One table holds the
 * name, argument label, help and target member of each option; the parser looks names up in it and
 * the help walks it from top to bottom, so a new row serves both. Parsing neither prints nor
 * exits: a mistake goes into the error text, and acting on help, version or the number of files is
 * left to the caller. The short usage text is a fixed list of its own and does not follow the
 * table.
 */
#include "frontend/CommandLine.h"

#include "frontend/AudioDevice.h"

#include <cstring>
#include <string>

#ifndef QUORVANE_VERSION
#error "QUORVANE_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace quorvane {
namespace {

// A row sets either value or flag and leaves the other null. The parser chooses between them by
// argument alone, so argument must be null exactly where flag is the one set; a mismatch would go
// through a null member pointer.
struct OptionRow {
    const char* name;
    const char* argument; // null: the option takes none
    const char* help;     // lines of the help text, each ending with a line end
    std::optional<std::string> CommandLine::*value;
    bool CommandLine::*flag;
};

// The help prints the rows in this order, and the two silence rows depend on it: the text of the
// second continues the sentence of the first.
const OptionRow kOptions[] = {
    {"--mpx-out", "MPXFILE",
     "      Also write the FM multiplex composite (pilot, RDS) as a 16-bit stereo WAV\n"
     "      stream at the composite rate to MPXFILE: a file, a FIFO, a device, or -\n"
     "      for the standard output.\n",
     &CommandLine::multiplex, nullptr},
    {"--report", "FILE.json",
     "      Write a JSON report of the run (loudness and peaks of input and output,\n"
     "      latency, speed, error) to FILE.json, a regular file.\n",
     &CommandLine::report, nullptr},
    {"--rds-files", "DIR",
     "      Read the text files that the RDS scripts name (\\R) only from inside DIR.\n",
     &CommandLine::rdsFiles, nullptr},
    {"--control", "SOCKET",
     "      Take commands while running on the Unix socket SOCKET (owner only): RDS texts\n"
     "      and flags, any settings key, reload, status. One command per line.\n",
     &CommandLine::control, nullptr},
    {"--metrics", "ADDRESS:PORT",
     "      Serve /metrics (Prometheus), /status (JSON) and a status page over HTTP;\n"
     "      a bare PORT listens on 127.0.0.1 only.\n",
     &CommandLine::metrics, nullptr},
    {"--log-interval", "SECONDS",
     "      Into a log (not a terminal): one timestamped line of figures per SECONDS\n"
     "      of programme; 10 by default, 0 for none.\n",
     &CommandLine::logInterval, nullptr},
    {"--silence-level", "DBFS",
     "      The silence alarm's level: input below it (-50 by default) ...\n",
     &CommandLine::silenceLevel, nullptr},
    {"--silence-time", "SECONDS",
     "      ... for longer than SECONDS (30 by default) raises the alarm.\n",
     &CommandLine::silenceTime, nullptr},
    {"--in-place", nullptr,
     "      Write outfile in place when no temporary file can be created beside it; an\n"
     "      interrupted or failing run then leaves a partial file.\n",
     nullptr, &CommandLine::inPlace},
    {"--write-settings", "FILE",
     "      Write every settings key with its value in force (the defaults, or qvpfile\n"
     "      on top of them) to FILE and exit: quorvane --write-settings FILE [qvpfile]\n",
     &CommandLine::writeSettings, nullptr},
    {"--help", nullptr, "      Print this text and exit.\n", nullptr, &CommandLine::help},
    {"--version", nullptr, "      Print the version and exit.\n", nullptr, &CommandLine::version},
};

// Compares whole names, case included. Neither a shortened name nor the form --report=FILE finds a
// row, and the null result becomes the parser's unknown option error.
const OptionRow* FindOption(const char* argument) {
    for (const OptionRow& row : kOptions) {
        if (std::strcmp(row.name, argument) == 0) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

const char* ProgramNameAndVersion() {
    // The two literals join at compile time, so the macro must expand to a quoted string. The
    // result has static lifetime and is not to be freed.
    return "Quorvane " QUORVANE_VERSION;
}

// Walks the arguments once from left to right, past the program name. The first mistake ends the
// walk, and the result then still holds what was read before it, so look at error first. With
// --silence-level -50 in.wav out.wav, silenceLevel becomes "-50" and files gets the two names.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // A lone - has its terminator at index 1 and so counts as a file name. An empty argument
        // does too: its index 0 is the terminator, and the && then keeps index 1 from being read.
        const bool isOption = !optionsEnded && argument[0] == '-' && argument[1] != '\0';
        if (!isOption) {
            line.files.emplace_back(argument);
            continue;
        }
        // Only the first -- is swallowed. After it isOption is false for every argument, so a
        // second -- becomes a file name.
        if (std::strcmp(argument, "--") == 0) {
            optionsEnded = true;
            continue;
        }
        const OptionRow* row = FindOption(argument);
        if (row == nullptr) {
            line.error = std::string("unknown option ") + argument;
            return line;
        }
        if (row->argument == nullptr) {
            // Setting a flag again changes nothing, so a repeated --in-place passes, unlike a
            // repeated option with a value.
            line.*(row->flag) = true;
            continue;
        }
        if (i + 1 == argc) {
            line.error = std::string(argument) + " needs " + row->argument;
            return line;
        }
        // The optional itself records that the option was seen, so an empty value also counts as
        // given.
        if (line.*(row->value)) {
            line.error = std::string(argument) + " is given twice";
            return line;
        }
        // The increment consumes the value, so the loop does not see it again as an option or a
        // file. It is taken as it stands, which lets --mpx-out - and negative levels through.
        line.*(row->value) = std::string(argv[++i]);
    }
    return line;
}

void PrintUsage(std::FILE* console) {
    static const char* const lines[] = {
        "Usage: quorvane [infile] [outfile] <[qvpfile]>\n",
        "  - infile must be a 16 bit uncompressed stereo .WAV or PCM file\n",
        "  - outfile will get the same format as infile\n",
        "  - if qvpfile is specified, the data from this qvpfile is read,\n",
        "    otherwise default settings are used.\n",
        "  - infile and outfile can be - for pipe input/output.\n",
        "  - infile and outfile can be of any length, files as well as pipes:\n",
        "    quorvane - - qvpfile < input_file.wav > output_file.wav\n",
        "\n",
        "Examples:\n",
        "  Normal usage:\n",
        "    quorvane infile.wav outfile.wav /etc/quorvane/station.qvp\n",
        "  Piping, here using FFmpeg to decode from and encode to MP3 format:\n",
        "    ffmpeg -i in.mp3 -f wav - | quorvane - - ~/station.qvp | ffmpeg -i - out.mp3\n",
        "\n",
        "Options (--report, --mpx-out, --write-settings, ...): quorvane --help\n",
        "For more information, visit https://quorvane.example.org/\n",
    };
    for (const char* line : lines) {
        std::fputs(line, console);
    }
}

void PrintHelp(std::FILE* console) {
    std::fprintf(console, "%s broadcast audio processor\n\n", ProgramNameAndVersion());
    std::fputs("Usage: quorvane [options] infile outfile [qvpfile]\n"
               "       quorvane --write-settings FILE [qvpfile]\n"
               "\n"
               "Reads 16-bit stereo PCM (a WAV file or raw), processes it and writes the same\n"
               "format, exactly as long as the input and aligned with it. infile and outfile\n"
               "may be - for the standard input and output. Without qvpfile the built-in\n"
               "settings are used.\n"
               "\n"
               "Options:\n",
               console);
    for (const OptionRow& row : kOptions) {
        if (row.argument != nullptr) {
            std::fprintf(console, "  %s %s\n", row.name, row.argument);
        } else {
            std::fprintf(console, "  %s\n", row.name);
        }
        // Written with fputs, not as a format, so a percent sign in a help text would print as
        // itself.
        std::fputs(row.help, console);
    }
    std::fputs("  --\n"
               "      End of the options: a file name after it may start with -.\n"
               "\n"
               "Sound devices: infile, outfile and the --mpx-out file may be alsa:NAME (an\n"
               "ALSA PCM; alsa: alone takes the settings' \"Device ID\") or jack:PATTERN (two\n"
               "JACK ports, connected to the ports PATTERN matches). A run with a device\n"
               "input goes on until SIGINT or SIGTERM.\n",
               console);
    if (const std::string missing = MissingDeviceKinds(); !missing.empty()) {
        std::fprintf(console, "This build has no %s devices.\n", missing.c_str());
    }
    std::fputs("\n"
               "Exit status: 0 done; 1 wrong arguments, or the input or settings cannot be\n"
               "read; 2 an output cannot be written.\n"
               "\n"
               "Examples:\n"
               "  quorvane infile.wav outfile.wav /etc/quorvane/station.qvp\n"
               "  ffmpeg -i in.mp3 -f wav - | quorvane - - ~/station.qvp | ffmpeg -i - out.mp3\n"
               "  quorvane --mpx-out - in.wav out.wav station.qvp | aplay -D hw:CARD=MPX -\n"
               "  quorvane --mpx-out alsa:hw:CARD=MPX alsa:hw:CARD=Studio /dev/null station.qvp\n"
               "\n"
               "For more information, visit https://quorvane.example.org/\n",
               console);
}

void PrintVersion(std::FILE* console) {
    std::fprintf(console, "%s\n", ProgramNameAndVersion());
}

} // namespace quorvane
