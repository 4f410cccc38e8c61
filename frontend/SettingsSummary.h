#pragma once

#include <cstdio>

// The summary of the main settings in force, printed once after the settings are loaded:
// amplification, the stereo image, and the targets and speeds of the compressor bands.
// Start-up code; reads the processor, never changes it.

namespace quorvane {

class Processor;

void PrintSettingsSummary(const Processor& processor, std::FILE* console);

} // namespace quorvane
