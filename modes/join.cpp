// The join mode: every pair of objects of two stored trees whose rectangles meet (or lie
// within a distance), by a synchronized traversal of both trees, each behind its own cache.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "modes/mode_functions.h"

namespace quillon {
namespace tool {

namespace {

// Whether two paths name one file (the same device and inode).
bool same_file(const std::string& a, const std::string& b) {
    // stat follows symbolic links, so a link and its target count as one file. If either path
    // cannot be examined the answer is false.
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The sorted pairs as "id_a<TAB>id_b" lines, formatted into one buffer a block at a time.
void write_pairs(std::FILE* out, const std::vector<std::pair<int, int>>& pairs) {
    char buffer[1 << 16];
    std::size_t used = 0;
    // Appends one number and its separator without a check for room; the loop below guarantees
    // that. An int needs at most 11 characters, sign included, so to_chars always fits in digits.
    auto put = [&](int v, char after) {
        char digits[16];
        const std::size_t n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
        std::memcpy(buffer + used, digits, n);
        buffer[used + n] = after;
        used += n + 1;
    };
    for (const auto& p : pairs) {
        // A pair takes at most 24 bytes, two numbers of 11 characters and two separators, so the
        // 32 kept free are enough: with used at 65504 there is no flush yet, and the pair ends at
        // 65528 of 65536 at the latest.
        if (used > sizeof buffer - 32) {
            std::fwrite(buffer, 1, used, out);
            used = 0;
        }
        put(p.first, '\t');
        put(p.second, '\n');
    }
    // Writes the last, partly filled block; without pairs it is empty and nothing comes out.
    std::fwrite(buffer, 1, used, out);
}

}  // namespace

// Opens the trees, settles which cache B reads through, runs the join and closes both before
// anything is printed. Pairs are collected and sorted first, so a join that fails midway leaves no
// partial list in the output.
int run_join(ModeContext& mode, int argc, char** argv) {
    std::string path_a, path_b;
    int cache_a = 0, cache_b = 0;
    double within = 0.0;
    bool self = false, count_only = false, wait = false;
    ArgParser args(command_of(mode),
                   "Finds every pair of objects, a from tree A and b from tree B, whose rectangles\n"
                   "meet (touching counts), by one synchronized traversal of both trees. Each node\n"
                   "read is counted on its own tree, also when the trees share one cache.");
    args.positional("A", path_a, "the first stored tree")
        .positional("B", path_b, "the second stored tree, of the same dimension")
        .option("--cache", "N", cache_a, 0, MAX_CACHE_BLOCKS,
                "page cache of N blocks, shared by both trees unless --cache-b gives B\n"
                "its own (or their block lengths differ: then B has one of N blocks too);\n"
                "default 0: every node read counts as io")
        .option("--cache-b", "N", cache_b, 0, MAX_CACHE_BLOCKS, "a page cache of N blocks of B's own")
        .option("--within", "D", within,
                "pairs whose rectangles lie within distance D of each other (D >= 0; the\n"
                "minimum distance between the rectangles, not its square)")
        .flag("--self", self,
              "a self-join: A and B name the same tree, read once through --cache; each\n"
              "unordered pair of distinct objects comes once, the lower id first")
        .flag("--count", count_only, "print only the summary, not the pairs");
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header \"id_a<TAB>id_b\" and one row per pair, sorted by id_a, then id_b;\n"
                "then a header \"pairs<TAB>io_a<TAB>io_b\" (with --verbose also \"seconds\") and one row:\n"
                "the number of pairs and the node reads that missed each tree's cache (a self-join\n"
                "counts them all on A). With --count only the summary is printed.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    // Written as a negated >= so that NaN is refused as well; a test for within < 0 would let it
    // through.
    if (!(within >= 0.0)) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", within);
        return args.usage_error(std::string("invalid value '") + shown + "' for --within: a number >= 0 is needed");
    }
    if (self) {
        if (args.given("--cache-b")) return args.usage_error("option --cache-b does not go with --self");
        // Equal names pass even where same_file says no, as it does for a file that does not
        // exist; opening the tree then reports the real trouble instead of a usage error.
        if (!same_file(path_a, path_b) && path_a != path_b)
            return args.usage_error("--self joins a tree with itself: A and B must name the same file");
    }

    // B goes before A.
    std::unique_ptr<Index> a = open_index(mode, path_a, reader_index_options(cache_a, wait));
    if (a == nullptr) return EXIT_FAILURE_RUN;
    // Asks whether the option was given, not for its value: "--cache-b 0" means that B has no
    // cache, while leaving it out means that B uses A's.
    const bool own_cache = args.given("--cache-b");
    std::unique_ptr<Index> b;
    if (!self) {
        // Without --cache-b, B starts with no cache, because its block length, which decides
        // between sharing and a separate cache, is known only after opening.
        b = open_index(mode, path_b, reader_index_options(own_cache ? cache_b : kNoCache, wait));
        if (b == nullptr) return EXIT_FAILURE_RUN;
        // Without a cache of its own, B reads through A's, or through one as large when
        // their blocks differ in length.
        if (!own_cache) {
            if (b->block_length() == a->block_length()) {
                b->share_cache(*a);
            } else {
                b->set_cache_blocks(cache_a);
            }
        }
    }
    Index& index_a = *a;
    // In a self-join both references name one Index and b stays null, which is why each b->close()
    // below is guarded.
    Index& index_b = self ? index_a : *b;
    if (index_a.dimension() != index_b.dimension()) {
        // The message is built while both trees are still open, since it needs their dimensions.
        const std::string text = "A (" + path_a + ") is a " + std::to_string(index_a.dimension()) + "-d tree and B (" +
                                 path_b + ") a " + std::to_string(index_b.dimension()) +
                                 "-d one: a join needs two trees of one dimension";
        // B may be reading through A's cache, so it is closed while A is still open; the other
        // exits keep the same order.
        if (b != nullptr) b->close();
        a->close();
        return failure(mode, text);
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<int, int>> pairs;
    JoinTotals counts;
    if (count_only) {
        // The callback drops each pair, so memory does not grow with the result; the number of
        // pairs comes from the returned totals.
        counts = index_a.join(index_b, within, [](int, int) {});
    } else {
        // The pairs are kept to be sorted; a join too large for memory says what helps.
        try {
            counts = index_a.join(index_b, within, [&pairs](int ia, int ib) { pairs.emplace_back(ia, ib); });
        } catch (const std::bad_alloc&) {
            // The count is taken before the swap empties the vector; it is right even after a
            // failed growth, because emplace_back then leaves the vector as it was. Swapping with
            // an empty vector gives the memory back, which clear() would not do, and leaves room
            // for closing the trees and building the message.
            const std::size_t kept = pairs.size();
            std::vector<std::pair<int, int>>().swap(pairs);
            if (b != nullptr) b->close();
            a->close();
            return failure(mode, "the pairs do not fit in memory (" + std::to_string(kept) +
                                     " kept so far); --count counts them without keeping them");
        }
        // The join delivers pairs as the traversal meets them. Comparing std::pair orders by the
        // first id, then the second, so (2, 9) comes before (10, 1).
        std::sort(pairs.begin(), pairs.end());
    }
    // The time covers the join and, unless only counting, the sort; opening the trees and printing
    // are outside it.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (b != nullptr) b->close();
    a->close();

    mode.summary.records = counts.pairs;
    mode.summary.io = counts.io_a + counts.io_b;
    if (!count_only) {
        std::fputs("id_a\tid_b\n", mode.out);
        write_pairs(mode.out, pairs);
    }
    std::fputs(mode.verbose ? "pairs\tio_a\tio_b\tseconds\n" : "pairs\tio_a\tio_b\n", mode.out);
    std::fprintf(mode.out, "%lld\t%lld\t%lld", counts.pairs, counts.io_a, counts.io_b);
    if (mode.verbose) std::fprintf(mode.out, "\t%.6f", seconds);
    std::fputc('\n', mode.out);
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
