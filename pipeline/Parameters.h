#pragma once

// The processing parameters in force that belong to no single processing object.
// Built-in defaults here; a settings file overwrites them through the apply step.

namespace quorvane {

struct Parameters {
    // "Quorvane Configuration"
    float screenRefreshSpeed = 1.0f; // level-line pace, added to the level clock per 4096 values
};

} // namespace quorvane
