/*
 * Passes the command line on and returns the result as exit status.
 */
#include "frontend/RunLoop.h"

int main(int argc, char** argv) {
    return quorvane::RunCommandLine(argc, argv);
}
