/*
 * Reads one command word per line, runs the dialogue that collects its arguments, then builds,
 * opens, queries or releases the held tree. All input passes through read_line; once it reports
 * the end of input, false travels up through the asking methods until run leaves its loop. The
 * block length, dimension and cache size members keep the last accepted answers and are offered as
 * defaults by the next dialogue. A tree change follows a fixed order: close the old tree, replace
 * the cache, then create the new tree on that cache. Both queries measure their cost by reading
 * the cache's counter before and after the search.
 */
#include "shell/command_shell.h"

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "containers/heap.h"
#include "containers/lin_list.h"
#include "geometry/kernels.h"
#include "quillon/options.h"
#include "rtree/atomic_build.h"
#include "rtree/entry.h"
#include "rtree/rt_node.h"
#include "rtree/window_query.h"
#include "search/nearest_search.h"
#include "text/build_progress.h"

namespace quillon {

namespace {

// Beyond this a cache would not fit a sensible memory; its slots are allocated as used.
constexpr int kMaxCacheSize = kMaxCacheBlocks;

// Leading blanks, optional sign, digits; anything else ends the number, no number is 0.
int to_int(const std::string& text) {
    long v = std::strtol(text.c_str(), nullptr, 10);
    // Clamping comes before the cast because long may be wider than int: 99999999999 becomes
    // INT_MAX, which the callers' upper limits then reject, instead of wrapping to some plausible
    // value.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Decimal conversion to a 32-bit float; text that is no number (NaN included) is 0,
// magnitudes beyond the float range become infinite.
float to_float(const std::string& text) {
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isnan(v)) return 0.0f;
    // Converting a double outside the float range is undefined, so both bounds are tested before
    // the cast: 1e39 becomes infinity here and never reaches it.
    if (v > FLT_MAX) return HUGE_VALF;
    if (v < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(v);
}

void to_upper(std::string& text) {
    // toupper accepts only EOF and unsigned char values, so a byte above 127 must not arrive as a
    // negative char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Trees the user declined to free when the shell closed: their files are left as they
// are, so the objects are never destroyed (that would write them). They stay reachable
// here until the process ends.
std::vector<RTree*>& abandoned_trees() {
    // The vector is allocated and never deleted, so it stays valid while other static objects are
    // destroyed at exit.
    static std::vector<RTree*>* trees = new std::vector<RTree*>();
    return *trees;
}

}  // namespace

CommandShell::CommandShell() {
    print_banner();
    tree.reset();
    cache.reset();
    block_length = 1024;
    dimension = 2;
    cache_size = 0;
}

CommandShell::~CommandShell() {
    // Unwinding after a failure: the process ends as if at once, so nothing is asked,
    // flushed or written (the tree, going now, releases itself without writing).
    if (std::uncaught_exceptions() > 0) {
        // The tree holds a plain pointer to the cache, so it must go first.
        tree.reset();
        cache.reset();
        return;
    }
    if (tree != nullptr) {
        if (ask_yes_no("The tree has not be freed.  Free it now", true)) {
            free_tree();
        } else {
            // The abandoned tree outlives this shell, while the cache is destroyed just below;
            // detaching it first keeps the tree from holding a dangling pointer.
            tree->replace_cache(nullptr);
            abandoned_trees().push_back(tree.release());
        }
    }
    cache.reset();
    std::fflush(stdout);
}

void CommandShell::print_banner() {
    std::printf("Quillon V1.0 for RTree\n");
    std::printf("Quillon spatial index team, December 2026\n");
}

// Returns false only when nothing at all was read, so a last line without a newline still counts
// as an answer and the end is reported by the next call. The newline is not stored.
bool CommandShell::read_line(const char* prompt, std::string& buffer) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    buffer.clear();
    // The end of input is sticky: after it has been seen once, standard input is not read again.
    if (input_ended) return false;
    // An int, because EOF must stay distinct from every byte value.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') buffer.push_back(static_cast<char>(c));
    if (c == EOF && buffer.empty()) {
        input_ended = true;
        return false;
    }
    return true;
}

bool CommandShell::ask_yes_no(const char* question, bool answer_at_end) {
    std::string prompt = std::string(question) + " (y/n)?";
    std::string answer;
    while (true) {
        if (!read_line(prompt.c_str(), answer)) return answer_at_end;
        if (answer.empty()) continue;
        // Only the first character decides, so "yes" and "Y" agree; any other start, a leading
        // blank included, asks again.
        int c = std::toupper(static_cast<unsigned char>(answer[0]));
        if (c == 'Y') return true;
        if (c == 'N') return false;
    }
}

// Tests by opening for reading, so a file that cannot be opened counts as absent.
bool CommandShell::file_exists(const char* file_name) {
    std::FILE* f = std::fopen(file_name, "r");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

bool CommandShell::ask_number(const char* format, int current, bool& empty, int& value) {
    // The format must hold exactly one %d, for the current value. The prompt is printed here, and
    // read_line gets an empty one but still flushes it to the terminal.
    std::printf(format, current);
    std::string answer;
    if (!read_line("", answer)) return false;
    empty = answer.empty();
    value = empty ? current : to_int(answer);
    return true;
}

bool CommandShell::ask_dimension() {
    while (true) {
        bool empty;
        int v;
        if (!ask_number("Dimension(%d): ", dimension, empty, v)) return false;
        // Text that is no number converts to 0 and is therefore asked again.
        if (v >= 1) {
            dimension = v;
            return true;
        }
    }
}

bool CommandShell::ask_block_length(bool for_new_tree) {
    while (true) {
        bool empty;
        int v;
        if (!ask_number("Block length(%d): ", block_length, empty, v)) return false;
        if (v < 1) continue;
        if (v > kMaxBlockLength) {
            std::printf("Block length %d exceeds the maximum of %d.\n", v, kMaxBlockLength);
            continue;
        }
        if (for_new_tree) {
            // The capacity depends on the dimension member, so for a new tree the dimension must
            // have been settled before this question.
            int entries = node_capacity(v, dimension);
            if (!capacity_supported(entries)) {
                std::printf("Block length %d gives %d entries per node for dimension %d; at least 5 are needed.\n",
                            v, entries, dimension);
                continue;
            }
        }
        block_length = v;
        return true;
    }
}

bool CommandShell::ask_cache_size() {
    while (true) {
        bool empty;
        int v;
        if (!ask_number("Cache size(%d): ", cache_size, empty, v)) return false;
        if (v > kMaxCacheSize) {
            std::printf("Cache size %d exceeds the maximum of %d.\n", v, kMaxCacheSize);
            continue;
        }
        // Zero is a valid size, so unlike the other two questions, text that is no number is
        // accepted here as 0. A negative size asks again.
        if (v >= 0) {
            cache_size = v;
            return true;
        }
    }
}

bool CommandShell::ask_coordinates(float* values, int count) {
    std::string answer;
    for (int i = 0; i < count; i++) {
        std::string prompt = "Enter mbr[" + std::to_string(i) + "]: ";
        if (!read_line(prompt.c_str(), answer)) return false;
        values[i] = to_float(answer);
    }
    return true;
}

void CommandShell::run() {
    std::string line;
    while (true) {
        if (!read_line(">", line)) break;
        // Commands match in either case but must match whole: "build" works, while "build " with a
        // trailing blank matches no branch and just brings the next prompt.
        to_upper(line);
        if (line == "EXIT") {
            if (ask_yes_no("Really quit Quillon", true)) break;
        } else if (line == "BUILD") {
            build_command();
        } else if (line == "FREE") {
            free_tree();
        } else if (line == "LOAD") {
            load_command();
        } else if (line == "QRYSNGL" || line == "NNSNGL") {
            if (tree == nullptr) {
                std::printf("No tree loaded\n");
            } else {
                bool window = line == "QRYSNGL";
                // A window takes two numbers per dimension and a point one, so a tree of dimension
                // 2 asks for four or two values.
                int count = window ? 2 * tree->dimension : tree->dimension;
                std::vector<float> values(count);
                if (ask_coordinates(values.data(), count)) {
                    int io = 0;
                    int n = window ? range_query(values.data(), io) : nn_query(values.data(), io);
                    std::printf("%d records retrieved in %d I/O's\n", n, io);
                }
            }
        } else if (line == "FLUSH") {
            if (cache != nullptr) {
                cache->flush();
                std::printf("Cache flushed\n");
            } else {
                std::printf("No cache initialized\n");
            }
        }
        // A command may have given up midway because the input ended; leaving here avoids printing
        // one more prompt.
        if (input_ended) break;
    }
    std::printf("Quitting...\n");
    std::fflush(stdout);
}

void CommandShell::build_command() {
    std::string tree_file;
    std::string data_file;
    while (true) {
        if (!read_line("Tree file name: ", tree_file)) return;
        if (!file_exists(tree_file.c_str())) break;
        std::printf("The tree file already exists.\n");
    }
    while (true) {
        if (!read_line("Data file name: ", data_file)) return;
        if (file_exists(data_file.c_str())) break;
        std::printf("The data set file does not exist.\n");
    }
    // The order matters, since the block length check uses the dimension just answered. Accepted
    // answers remain as defaults even if the user then declines to proceed.
    if (!ask_dimension() || !ask_block_length(true) || !ask_cache_size()) return;
    // At the end of input this answers no, so a half-finished dialogue never starts a build.
    if (ask_yes_no("Proceed")) {
        build_tree(tree_file.c_str(), data_file.c_str(), block_length, dimension, cache_size);
    }
}

void CommandShell::load_command() {
    std::string tree_file;
    while (true) {
        if (!read_line("Tree file name: ", tree_file)) return;
        if (file_exists(tree_file.c_str())) break;
        std::printf("The tree does not exist!\n");
    }
    if (!ask_block_length(false) || !ask_cache_size()) return;
    // The held tree still uses the old cache, so it is closed before that cache is replaced.
    free_tree();
    cache.reset(new Cache(cache_size, block_length));
    if (!ask_yes_no("Proceed")) return;
    // The shell only queries a loaded tree: it reads and never writes the file.
    TreeOptions read_only;
    read_only.read_only = true;
    tree.reset(new RTree(tree_file.c_str(), cache.get(), read_only));
    // The stored tree's block length wins over the typed one: with 1024 typed and a tree of 4096,
    // the cache is rebuilt with 4096 while the block_length member stays 1024.
    int tree_block_length = tree->get_block_length();
    if (tree_block_length != cache->get_block_length()) {
        if (cache_size > 0) std::printf("Warning: the block length of cache does not agree with the tree!\n");
        // Slots must have the tree's block length or every copy would run past a
        // buffer. The freshly opened tree has read only its header (straight from the
        // file), so the old cache holds nothing of it and can go at once.
        std::unique_ptr<Cache> matching(new Cache(cache_size, tree_block_length));
        // The tree is switched to the new cache before the move assignment below destroys the old
        // one.
        tree->replace_cache(matching.get());
        cache->flush();
        cache = std::move(matching);
    }
    std::printf("Tree residing in memory.\n");
}

// Returns false only when a tree is held and the user, or the end of input, declines to free it;
// that tree and its cache then stay as they were.
bool CommandShell::build_tree(const char* tree_file_name, const char* data_file_name, int block_length_arg,
                              int dimension_arg, int cache_size_arg) {
    if (tree != nullptr) {
        if (!ask_yes_no("The tree has not be freed.  Free it now")) {
            std::printf("No tree was ructed.\n");
            return false;
        }
        std::printf("Freeing the tree (possibly writing to disk)\n");
        tree->close();
        tree.reset();
    }
    // Releasing the old cache first keeps two caches from occupying memory at once, as the next
    // line constructs the new one before the pointer changes.
    cache.reset();
    cache.reset(new Cache(cache_size_arg, block_length_arg));
    std::printf("Building in progress..\n");
    std::fflush(stdout);
    // The data file comes first here, the reverse of this method's own parameters; both are plain
    // strings, so the compiler would not notice a swap. If the build throws, tree stays null.
    tree = build_tree_file(data_file_name, tree_file_name, block_length_arg, cache.get(), dimension_arg, TreeOptions(),
                           print_build_progress);
    std::printf("Tree constructed from %s and residing in memory\n", data_file_name);
    return true;
}

void CommandShell::free_tree() {
    if (tree != nullptr) {
        tree->close();
        tree.reset();
        std::printf("Tree freed.\n");
    }
    // Runs even when no tree is held, so afterwards FLUSH and the queries find no cache.
    cache.reset();
}

int CommandShell::range_query(const float* mbr, int& io_count) {
    if (cache == nullptr) {
        std::printf("Error: Cache is not available\n");
        io_count = 0;
        return 0;
    }
    // The counter keeps running across queries, so only its growth belongs to this one: from 120
    // to 127 means 7 I/Os.
    const std::int64_t start = cache->page_faults();
    int n = 0;
    // The callback ignores the record it is given, since only the number of hits is reported.
    tree->visit_window(mbr, [&n](int, const float*) { n++; });
    io_count = static_cast<int>(cache->page_faults() - start);
    return n;
}

int CommandShell::nn_query(const float* point, int& io_count) {
    if (cache == nullptr) {
        std::printf("Error: Cache is not available\n");
        io_count = 0;
        return 0;
    }
    int d = tree->dimension;
    const std::int64_t start = cache->page_faults();
    int n;
    {
        OrderedLinList result;
        // The point kernels read the query point from the low edges of a query record.
        std::vector<float> query(4 * static_cast<size_t>(d), 0.0f);
        // Each coordinate fills both edges of its dimension, making a window of zero extent. With
        // d = 2 the point (3, 5) gives 3, 3, 5, 5, and the remaining four floats stay 0.
        for (int i = 0; i < d; i++) {
            query[2 * i] = point[i];
            query[2 * i + 1] = point[i];
        }
        // One entry is enough because the search below asks for a single neighbour.
        Entry nearest(d, nullptr);
        // Distances know no "never": every pending subtree enters memory first.
        int found = NearestSearch(*tree).knn_best_first(query.data(), 1, &nearest, kDefaultHeapCapacity,
                                                        kUnboundedHeapThreshold, kDefaultPageEntries,
                                                        mindist_data_kernel, mindist_dir_kernel);
        // When the search finds nothing, the entry holds no result and the list stays empty, so
        // the method returns 0; otherwise it returns 1.
        if (found > 0) result.insert(nearest.to_list_item());
        n = result.count();
    }
    io_count = static_cast<int>(cache->page_faults() - start);
    return n;
}

}  // namespace quillon
