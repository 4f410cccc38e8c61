#pragma once

#include "transmitter/RdsTextScript.h"

#include <cstdio>
#include <string>
#include <vector>

// The text files that RDS scripts name (\F, \R), read from the file system. Only regular
// files are read, so that a FIFO or a device cannot stall the transmitter's thread (a FIFO
// is opened without waiting for a writer), only their first `capacity` bytes, and never a file
// on a kernel's pseudo file system (procfs, sysfs, devtmpfs, ...), whose "files" are process
// environments, kernel logs and device state, not text for the air. A relative name is taken
// from `baseDirectory` (the settings file's folder); with `allowedDirectory` set (--rds-files)
// only files inside it are read, symbolic links resolved.
//
// A name that cannot be read is warned about once on `console`, and again after it has been
// read in between, so a now-playing file that goes missing and comes back is noticed both
// times without a line per frame.
//
// Called on the transmitter's thread when a frame is parsed; it allocates only for a name it
// has not seen before.

namespace quorvane {

class RegularScriptFiles : public ScriptFileSource {
public:
    long read(const std::string& name, char* buffer, std::size_t capacity) override;

    std::string baseDirectory;    // relative names start here; empty: the working directory
    std::string allowedDirectory; // resolved, without a trailing "/"; empty: any directory
    std::FILE* console = nullptr; // warnings go here; none: no warnings

private:
    // Opens the file `path` for reading, or says why not.
    int open(const std::string& path, std::string& reason) const;
    // Remembers whether `path` was readable, and warns on each change to unreadable.
    void note(const std::string& path, bool readable, const std::string& reason);

    std::vector<std::string> failing; // names whose last read failed (and was warned)
};

// The canonical absolute form of a directory for RegularScriptFiles::allowedDirectory; empty
// with the reason in `reason` when it does not exist or is not a directory.
std::string ResolveScriptDirectory(const std::string& directory, std::string& reason);

} // namespace quorvane
