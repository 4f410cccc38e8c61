#include "pipeline/Processor.h"

namespace quorvane {

Processor::Processor() = default;
Processor::~Processor() = default;

void Processor::ProcessSample(float& value, float sampleRate, bool refresh) {
    // The chain is not assembled yet: every value passes unchanged with no delay.
    (void)value;
    (void)sampleRate;
    (void)refresh;
}

} // namespace quorvane
