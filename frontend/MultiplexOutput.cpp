#include "frontend/MultiplexOutput.h"

#include "pipeline/Processor.h"

#include <cmath>
#include <cstring>
#include <utility>

namespace quorvane {
namespace {

// Device and inode together identify a file, so a link or another spelling of the path is still
// recognised.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

MultiplexOutput::MultiplexOutput(std::string path, std::optional<struct stat> input,
                                 std::string output, bool inPlace)
    : name(std::move(path)), inputFile(input), outputName(std::move(output)),
      inPlaceAllowed(inPlace) {}

bool MultiplexOutput::Open(Processor& processor, std::FILE* console) {
    struct stat existing {};
    const bool exists = name != "-" && ::stat(name.c_str(), &existing) == 0;
    // Writing the multiplex over the programme being read, or into the main output, would
    // destroy one of them.
    const char* clash = nullptr;
    if (exists && inputFile && SameFile(existing, *inputFile)) {
        clash = "it is the input file";
    } else if (name == "-" && outputName == "-") {
        clash = "the output already goes to the standard output";
    } else if (name != "-" && outputName != "-") {
        struct stat output {};
        if (name == outputName ||
            (exists && ::stat(outputName.c_str(), &output) == 0 && SameFile(existing, output))) {
            clash = "it is the output file";
        }
    }
    if (clash != nullptr) {
        message = "Error writing file " + name + ": " + clash;
        std::fprintf(console, "%s; choose another multiplex output\n", message.c_str());
        return false;
    }
    if (!sink.Open(name, inPlaceAllowed)) {
        message = "Error writing file " + name + ": " + sink.OpenProblem();
        std::fprintf(console, "%s\n", message.c_str());
        return false;
    }
    processor.transmitter.sink = &sink;
    return true;
}

void MultiplexOutput::Start(const Processor& processor, std::FILE* console) {
    flowing = processor.fmActive && processor.directOutputOn;
    if (!flowing) {
        std::fprintf(console, "Warning: the FM transmitter is off, %s gets no multiplex\n",
                     name.c_str());
    }
    // The transmitter takes the pre-emphasis out again unless the composite is to keep it,
    // and every receiver de-emphasises: a flat composite sounds dull on air.
    const Parameters& a = processor.parameters;
    if (flowing && a.preEmphasis && !a.outputIsPreEmphasized) {
        std::fprintf(console, "Warning: the multiplex carries no pre-emphasis; \"Output is "
                              "pre-emphasized=1\" in [FM Transmitter] sends it pre-emphasized\n");
    }
    const auto rate = static_cast<std::uint32_t>(std::lround(processor.rates.mpxSampleRate));
    sink.Begin(rate, processor.latencySums.multiplex, !flowing);
}

void MultiplexOutput::TrackEnded(const Processor& processor, std::int64_t values,
                                 std::int64_t drain) {
    if (flowing) {
        // Track lengths arrive in input values and the sink counts composite values: at an
        // oversampling of 4, 1000 become 4000.
        const int perValue = processor.rates.outputOversampling;
        sink.EndTrack(values * perValue, drain * perValue);
    }
}

bool MultiplexOutput::Finish(Processor& processor, float sampleRate, std::FILE* console) {
    // The composite comes later than the main output (its upsampler, the stereo encoder, the
    // calibration), so the chain runs on for the moments that are still inside it: each
    // input value brings outputOversampling composite values.
    if (flowing) {
        const int perValue = processor.rates.outputOversampling;
        std::int64_t values = (sink.Missing() + perValue - 1) / perValue;
        values += values & 1; // whole pairs
        for (std::int64_t i = 0; i < values; ++i) {
            float silence = 0.0f;
            processor.ProcessSample(silence, sampleRate, false);
        }
    }
    processor.transmitter.sink = nullptr;
    if (!sink.Finish()) {
        message = "Error writing file " + name + ": " + std::strerror(sink.Error());
        std::fprintf(console, "%s\n", message.c_str());
        return false;
    }
    return true;
}

} // namespace quorvane
