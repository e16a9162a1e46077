// The building constructor: one insertion per record of a text data-set file.
//
// Record: an integer identifier, then 2*d floats (low and high per dimension),
// separated by any white space. A record that does not parse, or is cut short by
// the end of the file, stops the build: the tree is closed with the records before
// it (nothing inserted is lost) and the construction fails with an Error.
#include <cstdio>
#include <string>

#include "common/error.h"
#include "containers/heap.h"
#include "rtree/rtree.h"

namespace quillon {

RTree::RTree(const char* data_file_name, const char* file_name, int block_length, Cache* cache_arg, int dim,
             const TreeOptions& options, const BuildProgress& progress, const char* replaced_name)
    : file(new BlockFile(file_name, block_length, file_options(options))), cache_(cache_arg) {
    io_buffer.assign(file->get_block_length(), 0);
    try {
        create_empty(dim);
        build_from_text(data_file_name, progress, replaced_name);
    } catch (...) {
        // No destructor runs for a tree that was never made: let go of what it holds here.
        mark_failed(std::current_exception());
        discard();
        throw;
    }
}

namespace {
struct TextFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
}  // namespace

void RTree::build_from_text(const char* data_file_name, const BuildProgress& progress, const char* replaced_name) {
    std::unique_ptr<std::FILE, TextFileCloser> file_of_records(std::fopen(data_file_name, "r"));
    std::FILE* data = file_of_records.get();
    if (data == nullptr) {
        close();
        error("Cannot open R-Tree text file", true, ErrorKind::io_failure);
    }
    int records = 0;
    for (;;) {
        int id = 0;
        int got = std::fscanf(data, "%d", &id);
        if (got == EOF) break;
        const char* fault = nullptr;
        std::unique_ptr<Entry> e;
        if (got != 1) {
            fault = "the identifier is not a number";
        } else {
            e.reset(new Entry(dimension, nullptr));
            e->child = id;
            for (int i = 0; i < 2 * dimension && fault == nullptr; i++) {
                int r = std::fscanf(data, " %f", &e->mbr[i]);
                if (r == EOF) fault = "the record is cut short by the end of the file";
                if (r == 0) fault = "a coordinate is not a number";
            }
        }
        if (fault != nullptr) {
            e.reset();
            file_of_records.reset();
            if (progress) progress(records, true);
            const std::string outcome = replaced_name != nullptr
                                            ? std::string(replaced_name) + " is left as it was"
                                            : "the tree keeps the " + std::to_string(records) + " records before it";
            std::string msg = "Malformed record " + std::to_string(records + 1) + " in data file " +
                              data_file_name + ": " + fault + "; " + outcome + "\n";
            close();
            error(msg.c_str(), true, ErrorKind::corrupt_file);
        }
        records++;
        int skipped = std::fscanf(data, "\n");  // the white space after the record, line end included
        (void)skipped;
        insert(std::move(e));
        if (progress) progress(records, false);
    }
    file_of_records.reset();
    if (progress) progress(records, true);
    release_root();
}

}  // namespace quillon
