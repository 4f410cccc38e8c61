#pragma once

#include "pipeline/Parameters.h"
#include "settings/SettingsRecord.h"

// Real-time contract: after construction, ProcessSample allocates nothing, takes no lock,
// formats no string and throws nothing. One Processor owns every processing object and all
// pipeline state; separate instances are fully independent. Single-threaded: one caller
// at a time.

namespace quorvane {

class Processor {
public:
    Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;
    ~Processor();

    // Processes one interleaved value (left, right, left, ...) on the 16-bit scale in place.
    // sampleRate is the input rate in Hz; refresh forces the reconfiguration path first.
    void ProcessSample(float& value, float sampleRate, bool refresh);

    // Delay of the chain in interleaved values, valid after the first refreshed call.
    int Latency() const { return latency; }

    Parameters parameters;
    // Settings values in force whose parameter has no home in a processing object yet; the
    // settings loader keeps them here so that a loaded file is never partly forgotten.
    SettingsRecord settings;

private:
    int latency = 0; // values (not frames) by which the output lags the input
};

} // namespace quorvane
