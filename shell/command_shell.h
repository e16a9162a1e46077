// CommandShell: the interactive console front end. Through it a user builds a tree
// from a text data-set file, loads and frees stored trees, runs single window and
// nearest-neighbour queries with their I/O counts, and flushes the cache.
//
// The shell owns at most one RTree and one Cache; the tree uses the cache without
// owning it, and the tree always goes before the cache. A query's I/O count is the
// growth of the cache's page_faults() across it. Dialogue is one line per answer on
// standard input, prompts and reports on standard output (the same stream the block
// files and trees print on, so the lines interleave in order).
//
// Input that ends anywhere in the dialogue never loops: the pending command is
// abandoned and the shell quits as if EXIT were confirmed; the closing question
// about a held tree is then answered yes, so the tree is freed and its header
// written. Answer lines of any length are read whole. A failure of the index ends the
// session: the shell destroyed while the Error unwinds asks nothing and writes nothing.
// Not thread-safe; one shell per process.
#pragma once

#include <memory>
#include <string>

#include "rtree/rtree.h"
#include "storage/cache.h"

namespace quillon {

// The shell's five operations. The destructor is protected and non-virtual: a shell
// is never destroyed through this interface.
class CommandShellBase {
public:
    virtual bool build_tree(const char* tree_file_name, const char* data_file_name, int block_length,
                            int dimension, int cache_size) = 0;
    virtual void free_tree() = 0;
    virtual int range_query(const float* mbr, int& io_count) = 0;
    virtual void run() = 0;
    virtual void print_banner() = 0;

protected:
    CommandShellBase() = default;
    ~CommandShellBase() = default;
};

class CommandShell final : public CommandShellBase {
public:
    CommandShell();
    // Asks whether a held tree is to be freed (yes frees it and writes its header;
    // no leaves its file as it is), then releases the cache.
    ~CommandShell();
    CommandShell(const CommandShell&) = delete;
    CommandShell& operator=(const CommandShell&) = delete;

    bool build_tree(const char* tree_file_name, const char* data_file_name, int block_length, int dimension,
                    int cache_size) override;
    void free_tree() override;
    // Requires: a tree is held; mbr holds 2 * its dimension floats.
    int range_query(const float* mbr, int& io_count) override;
    // Returns when EXIT is confirmed or the input has ended.
    void run() override;
    void print_banner() override;

    // The single nearest object to a point (d floats) by best-first search.
    // Requires: a tree is held; point holds its dimension floats.
    int nn_query(const float* point, int& io_count);

    // Dialogue operations. Each returns false when the input has ended.
    // answer_at_end is what ask_yes_no answers once the input has ended.
    bool ask_yes_no(const char* question, bool answer_at_end = false);
    static bool file_exists(const char* file_name);
    bool read_line(const char* prompt, std::string& buffer);
    bool ask_dimension();
    // for_new_tree: the answer must also give nodes the tree can serve with `dimension`.
    bool ask_block_length(bool for_new_tree);
    bool ask_cache_size();

    // The cache first: members go in reverse order, and a tree going while a failure
    // unwinds still drops its slots from the cache.
    std::unique_ptr<Cache> cache;
    std::unique_ptr<RTree> tree;
    int block_length = 1024;
    int dimension = 2;
    int cache_size = 0;

private:
    void build_command();
    void load_command();
    // Reads count coordinates into values; false when the input has ended.
    bool ask_coordinates(float* values, int count);
    // Prints the format with the current value, reads the answer; an empty answer
    // keeps the value. false when the input has ended.
    bool ask_number(const char* format, int current, bool& empty, int& value);

    bool input_ended = false;
};

}  // namespace quillon
