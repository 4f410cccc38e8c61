#pragma once

namespace quorvane {

// In-memory image of one settings file: one field per key, grouped by section.
struct SettingsRecord {};

} // namespace quorvane
