// Fuzz target: the command shell fed arbitrary standard input, in the scratch folder
// with a data set and a stored tree it can BUILD from and LOAD. Inputs asking for
// sizes of more than four digits are skipped (a large build is slow, not faulty), and so
// are inputs with a slash, which could name files outside the folder.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"

namespace {

bool prepared = [] {
    quillon::fuzz::scratch_folder();
    quillon::fuzz::add_fixture("d", quillon::fuzz::make_data_set(2, 30));
    quillon::fuzz::add_fixture("t", quillon::fuzz::make_tree_bytes(1024, 2, 60));
    quillon::fuzz::add_fixture("s", quillon::fuzz::make_tree_bytes(256, 2, 40));
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (quillon::fuzz::asks_for_large_numbers(data, size, 4)) return 0;
    // A name with a slash could reach out of the scratch folder (the program runs as
    // whoever fuzzes it); names without one stay inside.
    if (size > 0 && std::memchr(data, '/', size) != nullptr) return 0;
    quillon::fuzz::reset_scratch();
    quillon::fuzz::write_file("stdin", data, size);
    quillon::fuzz::run_program({"shell"}, "stdin");
    return 0;
}
