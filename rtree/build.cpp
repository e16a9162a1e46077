// The building constructor: one insertion per record of a text data-set file.
//
// Record: an integer identifier, then 2*d floats (low and high per dimension),
// separated by any white space, read as C's formatted input reads them (the record
// reader's free layout). A record that does not parse, or is cut short by the end of
// the file, stops the build: the tree is closed with the records before it (nothing
// inserted is lost) and the construction fails with an Error.
#include <cstring>
#include <string>

#include "common/error.h"
#include "records/record_reader.h"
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

void RTree::build_from_text(const char* data_file_name, const BuildProgress& progress, const char* replaced_name) {
    RecordReader records(data_file_name, {2 * dimension}, "", InputFormat{TextFormat::free, false});
    if (records.open_error() != 0) {
        close();
        error("Cannot open R-Tree text file", true, ErrorKind::io_failure);
    }
    int inserted = 0;
    for (;;) {
        const RecordReader::Status status = records.next();
        if (status == RecordReader::END) break;
        if (status == RecordReader::MALFORMED) {
            if (progress) progress(inserted, true);
            const std::string outcome = replaced_name != nullptr
                                            ? std::string(replaced_name) + " is left as it was"
                                            : "the tree keeps the " + std::to_string(inserted) + " records before it";
            const std::string msg = "Malformed record " + std::to_string(inserted + 1) + " in data file " +
                                    data_file_name + ": " + records.problem() + "; " + outcome + "\n";
            close();
            error(msg.c_str(), true, records.read_failed() ? ErrorKind::io_failure : ErrorKind::corrupt_file);
        }
        std::unique_ptr<Entry> e(new Entry(dimension, nullptr));
        e->child = records.id();
        std::memcpy(e->mbr, records.values(), sizeof(float) * 2 * static_cast<std::size_t>(dimension));
        insert(std::move(e));
        inserted++;
        if (progress) progress(inserted, false);
    }
    if (progress) progress(inserted, true);
    release_root();
}

}  // namespace quillon
