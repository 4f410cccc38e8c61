#include "frontend/RunLoop.h"

namespace quorvane {

int RunCommandLine(int, char**) { return 1; }

} // namespace quorvane
