#pragma once

#include "transmitter/RdsTextScript.h"

// The text files that RDS scripts name (\F, \R), read from the file system. Only regular
// files are read, so that a FIFO or a device cannot stall the transmitter's thread (a FIFO
// is opened without waiting for a writer), and only their first `capacity` bytes.
// Called on the transmitter's thread when a frame is parsed; holds no state.

namespace quorvane {

class RegularScriptFiles : public ScriptFileSource {
public:
    long read(const std::string& name, char* buffer, std::size_t capacity) override;
};

} // namespace quorvane
