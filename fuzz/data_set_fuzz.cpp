// Fuzz target: a data-set text of arbitrary bytes, read by the library's bulk build (the
// shell's BUILD, in one, two and three dimensions, small blocks for deep trees), by the
// front door's readers (Index::insert_file and pack_file) and by every mode of the
// program that reads records: build (inserting and packing), insert, delete, range and knn.
#include <quillon/quillon.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr int kBlockLength = 256;

bool prepared = [] {
    quillon::fuzz::scratch_folder();
    quillon::fuzz::add_fixture("t2", quillon::fuzz::make_tree_bytes(kBlockLength, 2, 40));
    quillon::fuzz::add_fixture("t3", quillon::fuzz::make_tree_bytes(kBlockLength, 3, 25));
    return true;
}();

// A new index of dimension d in blocks of kBlockLength bytes, filled from the data set d
// by insertion or by packing; a malformed record is refused.
void read_through_the_front_door(int d, bool pack) {
    try {
        quillon::Options options;
        options.block_length = kBlockLength;
        std::unique_ptr<quillon::Index> index = quillon::Index::create(pack ? "packed" : "inserted", d, options);
        if (pack) {
            index->pack_file("d", quillon::PackMethod::hilbert, 0.7);
        } else {
            index->insert_file("d");
        }
        index->close();
    } catch (const quillon::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quillon::fuzz::run_program;
    for (int d = 1; d <= 3; d++) {
        quillon::fuzz::reset_scratch();
        quillon::fuzz::write_file("d", data, size);
        quillon::fuzz::write_file("answers", "BUILD\nbuilt\nd\n" + std::to_string(d) + "\n" +
                                                 std::to_string(kBlockLength) + "\n4\ny\nFREE\nEXIT\ny\n");
        run_program({"shell"}, "answers");
        read_through_the_front_door(d, false);
        if (d == 2) read_through_the_front_door(d, true);
    }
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
