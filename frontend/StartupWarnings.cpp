/*
 * Writes one console warning when SOURCE_DATE_EPOCH holds text from which ReproducibleStartFrom
 * gets no start.
 */
#include "frontend/StartupWarnings.h"

#include "settings/StartupEnvironment.h"

namespace quorvane {

void WarnAboutEnvironment(const StartupEnvironment& environment, std::FILE* console) {
    const std::optional<std::string>& epoch = environment.sourceDateEpoch;
    // Unset and empty both count as not asked for; epoch is tested before it is dereferenced.
    if (epoch && !epoch->empty() && !ReproducibleStartFrom(environment)) {
        std::fprintf(console,
                     "Warning: SOURCE_DATE_EPOCH=\"%s\" is not a number of seconds since "
                     "1970-01-01 00:00 UTC; the RDS clock follows the wall clock\n",
                     epoch->c_str());
    }
}

} // namespace quorvane
