// The program mode `quillon generate data|workload ...`: deterministic data-set and
// query workload files (gen_options.h says which records each kind holds and which
// mode reads them). The same arguments give the same bytes on every platform.
//
// generate_main(): argv[0] is "generate"; returns the exit status (0 done, 1 output
// failed, 2 bad usage).
#pragma once

#include "frontends/data_set_generator.h"
#include "frontends/gen_options.h"
#include "frontends/gen_random.h"
#include "frontends/record_writer.h"
#include "frontends/workload_generator.h"

namespace quillon {

int generate_main(int argc, char** argv);

}  // namespace quillon
