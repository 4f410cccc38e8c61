#include "frontend/RunExit.h"

#include <algorithm>
#include <cstdarg>

namespace quorvane {

// Prints the line that ends the run and keeps it for the run report; returns the exit code.
[[gnu::format(printf, 4, 5)]] int Fail(std::FILE* console, RunReport* report, int code,
                                       const char* format, ...) {
    // Sized to the text: a path may be as long as the system allows.
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string message(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(message.data(), message.size(), format, again);
    va_end(again);
    message.pop_back();
    std::fprintf(console, "%s\n", message.c_str());
    if (report && report->error.empty()) {
        report->error = message;
    }
    return code;
}

} // namespace quorvane
