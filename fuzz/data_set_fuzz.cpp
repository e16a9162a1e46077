// Fuzz target: a data-set text of arbitrary bytes, read by the library's bulk build
// (one, two and three dimensions, small blocks for deep trees) and by every mode of the
// program that reads records: build (inserting and packing), insert, delete, range and knn.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "fuzz_support.h"
#include "rtree/rtree.h"

namespace {

constexpr int kBlockLength = 256;

bool prepared = [] {
    quillon::fuzz::scratch_folder();
    quillon::fuzz::add_fixture("t2", quillon::fuzz::make_tree_bytes(kBlockLength, 2, 40));
    quillon::fuzz::add_fixture("t3", quillon::fuzz::make_tree_bytes(kBlockLength, 3, 25));
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (int d = 1; d <= 3; d++) {
        quillon::fuzz::reset_scratch();
        quillon::fuzz::write_file("d", data, size);
        try {
            quillon::RTree tree("d", "built", kBlockLength, nullptr, d);
            tree.close();
        } catch (const quillon::Error&) {
            // A malformed record is refused.
        }
    }
    using quillon::fuzz::run_program;
    quillon::fuzz::reset_scratch();
    quillon::fuzz::write_file("d", data, size);
    run_program({"build", "d", "b", "--block-length", "256", "--cache", "4"});
    run_program({"build", "d", "s", "--block-length", "256", "--pack", "str"});
    run_program({"build", "d", "h", "--block-length", "256", "--pack", "hilbert", "--fill", "0.7"});
    run_program({"range", "t2", "d"});
    run_program({"knn", "t3", "d", "--k", "2"});
    run_program({"insert", "t2", "d", "--cache", "3"});
    run_program({"delete", "t3", "d", "--cache", "0"});
    return 0;
}
