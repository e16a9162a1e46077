// The program `quillon` as a function, so the entry point and the fuzz targets run it alike.
#pragma once

namespace quillon {

// Without arguments it runs the fixed moving-window workload; the first argument
// otherwise names a mode: the command shell, one of the experiment drivers, the
// workload modes, the generators, or a scriptable mode. Every mode answers --help;
// bad usage names the wrong argument and gives status 2. A failure of the index ends
// the run here: its message is printed on the streams the failure names (print_error),
// and the status is 1. Returns the exit status.
int run_program(int argc, char** argv);

}  // namespace quillon
