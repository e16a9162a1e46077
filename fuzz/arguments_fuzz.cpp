// Fuzz target: the program's command line, one argument per line of the input, in the
// scratch folder beside a data set (d), a stored tree (t), a workload (q) and a point
// file (p) that the arguments can name. Covers the generators, the scriptable modes,
// the workload modes and the drivers' argument handling. Inputs asking for numbers of
// more than four digits are skipped (a large generation is slow, not faulty), and so are
// inputs with a slash, which could name files outside the folder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

bool prepared = [] {
    quillon::fuzz::scratch_folder();
    quillon::fuzz::add_fixture("d", quillon::fuzz::make_data_set(2, 30));
    quillon::fuzz::add_fixture("t", quillon::fuzz::make_tree_bytes(256, 2, 40));
    quillon::fuzz::add_fixture("q", "1 10 20 10 20 1 1 1 1\n2 500 600 500 600 -1 0 0 1\n");
    quillon::fuzz::add_fixture("p", "1 5 5\n2 500 500\n");
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (quillon::fuzz::asks_for_large_numbers(data, size, 4)) return 0;
    // A name with a slash could reach out of the scratch folder (the program runs as
    // whoever fuzzes it); names without one stay inside.
    if (size > 0 && std::memchr(data, '/', size) != nullptr) return 0;
    // No input is the program without arguments.
    std::vector<std::string> args(size > 0 ? 1 : 0);
    for (std::size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    // An embedded NUL would end the argument early anyway; a program never sees one.
    for (std::string& a : args) a = a.c_str();
    quillon::fuzz::reset_scratch();
    quillon::fuzz::run_program(args);
    return 0;
}
