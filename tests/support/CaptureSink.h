#pragma once

// A multiplex sink that keeps every composite value it is given, for tests that look at the
// transmitter's output.

#include "transmitter/MultiplexSink.h"

#include <vector>

namespace quorvane::test {

class CaptureSink : public MultiplexSink {
public:
    void deliver(float value) override { values.push_back(value); }
    std::vector<float> values;
};

} // namespace quorvane::test
