// The program mode `quillon generate data|workload ...`: deterministic data-set and
// query workload files (options.h says which records each kind holds and which
// mode reads them). The same arguments give the same bytes on every platform.
//
// generate_main(): argv[0] is "generate"; returns the exit status (0 done, 1 output
// failed, 2 bad usage).
#pragma once

#include "generate/data_set_generator.h"
#include "generate/options.h"
#include "generate/random.h"
#include "generate/workload_generator.h"
#include "text/record_writer.h"

namespace quillon {

int generate_main(int argc, char** argv);

}  // namespace quillon
