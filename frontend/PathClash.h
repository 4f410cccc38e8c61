#pragma once

#include <string>
#include <vector>

// Before anything is created: the files a run writes (the output, the multiplex, the report)
// must be neither a file it reads (the input, the settings) nor one another, or one would
// destroy the other's bytes. Two names are one file when they name the same path, or the same
// device and inode (links, /dev/stdout, /proc/self/fd/...); "-" is the standard input or
// output as it is open. The null device takes any number of writers. Start-up code.

namespace quorvane {

struct RunFile {
    std::string name;         // as typed; "-": the standard input (read) or output (written)
    const char* role;         // "the input file", "the output file", ...: said in the message
    bool written;             // created or replaced by the run
    bool dashIsStream = true; // false: "-" is a file of that name (the report's)
};

// The first clash as "NAME: it is ROLE", or empty when there is none. Each written file is
// compared with every file before it in the list.
std::string FindPathClash(const std::vector<RunFile>& files);

} // namespace quorvane
