// Fuzz target: a query workload file of arbitrary bytes, read by the window, range and
// influence workload modes of the program on a stored two-dimensional tree, and on a
// three-dimensional one (whose records have that dimension's values, or are refused).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

namespace {

bool prepared = [] {
    quillon::fuzz::scratch_folder();
    quillon::fuzz::add_fixture("w", quillon::fuzz::make_tree_bytes(1024, 2, 150));
    quillon::fuzz::add_fixture("w3", quillon::fuzz::make_tree_bytes(1024, 3, 60));
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillon::fuzz::run_program;
    quillon::fuzz::reset_scratch();
    quillon::fuzz::write_file("q", data, size);
    for (const char* mode : {"window_workload", "range_workload", "influence_workload"})
        run_program({mode, "q", "w", "5"});
    for (const char* mode : {"window_workload", "range_workload", "influence_workload"})
        run_program({mode, "q", "w3", "0"});
    return 0;
}
