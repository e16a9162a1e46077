// The modes that change trees: build, insert, delete.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "geometry/mbr.h"
#include "modes/file_kind.h"
#include "modes/mode_functions.h"
#include "rtree/rt_node.h"
#include "records/gathered_records.h"
#include "records/record_reader.h"

namespace quillon {
namespace tool {

namespace {

// Updates report no I/O, so they run behind a cache by default: the same file, sooner.
constexpr int DEFAULT_UPDATE_CACHE = 250;
constexpr long long MAX_COMMIT_EVERY = 2147483647;

// Megabytes of the tree's blocks a writer keeps in memory between commits.
constexpr int DEFAULT_MEMORY_MB = 64;
constexpr int MAX_MEMORY_MB = 1 << 20;

void declare_no_sync(ArgParser& args, bool& no_sync) {
    args.flag("--no-sync", no_sync, "skip every fsync: faster, but a power loss may undo the run");
}

void declare_memory(ArgParser& args, int& memory_mb) {
    args.option("--memory", "MB", memory_mb, 0, MAX_MEMORY_MB,
                "keep up to MB megabytes of the tree's blocks in memory, each changed\n"
                "block written once at commit (default 64; 0: as the cache lets them go);\n"
                "the tree file and the I/O counts are the same either way");
}

// How build, insert and delete open their tree: a cache of cache_blocks blocks, or none
// for 0 (updates report no I/O of their own).
Options updater_options(int cache_blocks, bool wait, bool no_sync, int memory_mb) {
    Options o;
    o.cache_blocks = cache_blocks;
    o.no_cache = cache_blocks == 0;
    o.wait = wait;
    o.sync = !no_sync;
    o.memory_bytes = static_cast<std::size_t>(memory_mb) << 20;
    o.report = stdout;
    return o;
}

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The shortest text that reads back as f.
std::string float_text(float f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    return std::string(buf, r.ptr);
}

// Empty when the MBR can be stored; else why not. The reader has already refused
// numbers that are not finite.
std::string mbr_problem(const float* mbr, int d) {
    const BoxFault fault = box_fault(mbr, d);
    if (fault.kind != BoxFault::inverted) return std::string();
    const int i = fault.dimension;
    return "low exceeds high in dimension " + std::to_string(i) + " (" + float_text(mbr[2 * i]) + " > " +
           float_text(mbr[2 * i + 1]) + ")";
}

std::string data_set_counts(int d) {
    return "a " + std::to_string(d) + "-d data set holds " + std::to_string(2 * d) +
           ": low and high per dimension";
}

// Reads the data-set records of dimension d one by one, with the checks insert and
// build share: value count, low <= high. Made with d = 0, it takes the first record as
// it comes, for build to find the dimension there and then call set_dimension().
class DataRecords {
public:
    DataRecords(std::FILE* f, const std::string& name, int d, InputFormat format)
        : reader_(f, name, d > 0 ? std::vector<int>{2 * d} : std::vector<int>{}, d > 0 ? data_set_counts(d) : "",
                  format),
          name_(name),
          d_(d) {}

    RecordReader::Status next() {
        RecordReader::Status st = reader_.next();
        if (st != RecordReader::RECORD || d_ == 0) return st;
        std::string bad = mbr_problem(reader_.values(), d_);
        if (!bad.empty()) {
            problem_ = name_ + ", line " + std::to_string(reader_.line()) + ": " + bad;
            return RecordReader::MALFORMED;
        }
        accepted_++;
        return st;
    }
    // The records from here on, the first one again among them, are of dimension d.
    void set_dimension(int d) {
        d_ = d;
        reader_.expect({2 * d}, data_set_counts(d));
        reader_.read_again();
    }
    // Why the last next() refused, or why an empty file has no records.
    std::string problem() const { return problem_.empty() ? reader_.problem() : problem_; }
    // Records read and accepted so far.
    long long accepted() const { return accepted_; }
    int id() const { return reader_.id(); }
    const float* values() const { return reader_.values(); }
    int value_count() const { return reader_.value_count(); }
    long long line() const { return reader_.line(); }
    long long bytes() const { return reader_.bytes(); }
    const RecordReader& reader() const { return reader_; }

private:
    RecordReader reader_;
    std::string name_;
    int d_;
    std::string problem_;
    long long accepted_ = 0;
};

// The arguments insert and delete share.
struct UpdateArgs {
    std::string tree_path;
    std::string data_path;
    int cache_blocks = DEFAULT_UPDATE_CACHE;
    bool no_check = false;
    long long commit_every = 0;  // 0: one commit, at the end
    bool no_sync = false;
    bool wait = false;
    int memory_mb = DEFAULT_MEMORY_MB;
    InputOptions input;

    void declare(ArgParser& args, ModeContext& mode) {
        args.positional("TREE", tree_path, "the stored tree")
            .positional("DATA", data_path,
                        "a data-set file: an integer id, then low and high per dimension\n"
                        "(- reads standard input)")
            .option("--cache", "N", cache_blocks, 0, MAX_CACHE_BLOCKS,
                    "page cache of N blocks (default 250; 0: none); only the speed differs")
            .flag("--no-check", no_check,
                  "skip the structural check (the one `quillon check` runs) that otherwise\n"
                  "comes before the first change and refuses a damaged tree; for trees known good")
            .option("--commit-every", "N", commit_every, 1, MAX_COMMIT_EVERY,
                    "commit after every N records, so that a long run keeps what it has\n"
                    "done when it is stopped (default: one commit at the end)");
        declare_input_options(args, input);
        declare_no_sync(args, no_sync);
        declare_memory(args, memory_mb);
        declare_wait(args, wait);
        declare_run_options(args, mode);
    }
};

// The stored tree and the data file of insert and delete, or an exit status.
struct Session {
    std::unique_ptr<Index> index;
    FilePtr data;
    std::string data_name;  // in messages
    InputFormat format;
    long long commit_every = 0;
    long long committed = 0;  // records done at the last commit
};

// Changing a damaged tree spreads the damage (an entry reached twice stays and answers
// twice), so the whole structure is checked before the first change. The check reads
// straight from the file, so the run's cache and its I/O count are as without it, and
// the journal then holds only what the run overwrites.
int refuse_damaged_tree(const ModeContext& mode, const std::string& path, Index& index) {
    const CheckReport report = index.check_report(CheckReads::from_file);
    // Stored values no update writes (the shell's BUILD may store them) spread nothing.
    if (report.structure_ok()) return EXIT_OK;
    index.discard();
    return failure(mode, "tree file " + path + " is damaged: " + report.problems.front() + " (" +
                             std::to_string(report.problems.size()) + " problem(s); quillon check " + path +
                             " lists them); nothing was changed");
}

int open_session(const ModeContext& mode, const UpdateArgs& a, Session& s) {
    s.data_name = input_name(a.data_path);
    s.format = a.input.get();
    s.commit_every = a.commit_every;
    s.data = open_input(mode, a.data_path, "data file");
    if (s.data == nullptr) return EXIT_FAILURE_RUN;
    s.index = open_index(mode, a.tree_path, updater_options(a.cache_blocks, a.wait, a.no_sync, a.memory_mb),
                         a.data_path);
    if (s.index == nullptr) return EXIT_FAILURE_RUN;
    if (!a.no_check) return refuse_damaged_tree(mode, a.tree_path, *s.index);
    return EXIT_OK;
}

// After `done` records: commits when a batch is complete.
void record_done(Session& s, long long done) {
    if (s.commit_every > 0 && done % s.commit_every == 0) {
        s.index->commit();
        s.committed = done;
    }
}

// Undoes the records since the last commit and closes the tree, then reports the
// record that stopped the run.
int stop_at(const ModeContext& mode, Session& s, const std::string& problem, const char* verb) {
    s.index->rollback();
    s.index->close();
    const std::string kept = s.committed > 0 ? "the tree keeps the " + std::to_string(s.committed) + " records " +
                                                   verb + " up to the last commit"
                                             : "the tree is left as it was";
    return failure(mode, problem + "; " + kept);
}

// The new tree, under a temporary name beside TREE until it is whole; its messages name
// TREE instead of that name.
std::unique_ptr<Index> new_tree(ModeContext&, const std::string& tree_path, int dim, const Options& options) {
    return Index::create_replacing(tree_path, dim, options);
}

// A finished build: counts the run, renames the tree into place and prints the result row.
int finish_build(ModeContext& mode, Index& index, const std::string& tree_path, long long records, int height,
                 bool force) {
    const int data_count = index.data_count();
    const int data_nodes = index.data_node_count();
    const int internal_nodes = index.internal_node_count();
    mode.summary.records = records;
    mode.summary.io = index.io();
    if (!index.publish(force)) {
        index.close();
        return failure(mode, "tree file " + tree_path + " exists; use --force to replace it");
    }
    index.close();

    std::fprintf(mode.out, "tree\tdata_count\tdata_nodes\tinternal_nodes\theight\n");
    std::fprintf(mode.out, "%s\t%d\t%d\t%d\t%d\n", tree_path.c_str(), data_count, data_nodes, internal_nodes, height);
    return EXIT_OK;
}

// build --pack: every record is read and checked first, so a bad one leaves no tree;
// then the new tree is packed from them in one go.
int build_packed(ModeContext& mode, std::FILE* data, DataRecords& records, const std::string& data_name,
                 const std::string& tree_path, int dim, PackMethod method, double fill, const Options& options,
                 bool force) {
    Progress progress(command_of(mode), "records", file_size(data), true);
    GatheredRecords gathered;
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            progress.finish();
            return failure(mode, records.problem() + "; no tree was made");
        }
        if (gathered.count() >= INT32_MAX) {
            progress.finish();
            return failure(mode, data_name + ": more than " + std::to_string(INT32_MAX) + " records; no tree was made");
        }
        gathered.add(records.reader());
        progress.update(records.accepted(), records.bytes());
    }
    progress.finish();
    std::unique_ptr<Index> index = new_tree(mode, tree_path, dim, options);
    index->pack(gathered.ids.data(), gathered.values.data(), gathered.count(), method, fill);
    const int height = index->height();
    return finish_build(mode, *index, tree_path, records.accepted(), height, force);
}

}  // namespace

int run_build(ModeContext& mode, int argc, char** argv) {
    std::string data_path, tree_path;
    int dim = 0;
    int block_length = 1024;
    int cache_blocks = DEFAULT_UPDATE_CACHE;
    bool force = false, no_sync = false, wait = false;
    int memory_mb = DEFAULT_MEMORY_MB;
    std::string pack;
    double fill = 1.0;
    InputOptions input;
    ArgParser args(command_of(mode),
                   "Builds the new tree file TREE from the data-set file DATA, one insertion per record\n"
                   "in file order, or packed (--pack). The tree is written under a temporary name beside\n"
                   "TREE and renamed to TREE only when it is complete, so an interrupted build leaves\n"
                   "TREE as it was. TREE must not exist unless --force is given. A record that is\n"
                   "malformed, holds the wrong number of values, or has a low above its high stops the\n"
                   "build with exit status 1 and leaves TREE as it was.");
    args.positional("DATA", data_path,
                    "a data-set file: an integer id, then low and high per dimension\n"
                    "(- reads standard input)")
        .positional("TREE", tree_path, "the new tree file")
        .option("--dim", "D", dim, 1, MAX_DIMENSION,
                "dimension of the records (default: from the first record, half its\n"
                "number of values after the identifier)")
        .option("--block-length", "L", block_length, 1, MAX_BLOCK_LENGTH,
                "bytes per node block (default 1024, at most 65536); L and D must give\n"
                "at least 5 entries per node: (L - 5) / (8*D + 4) >= 5")
        .option("--cache", "N", cache_blocks, 0, MAX_CACHE_BLOCKS,
                "page cache of N blocks during the build (default 250; 0: none);\n"
                "the tree file is the same either way, a cache only makes it faster")
        .choice("--pack", "ORDER", pack, {"str", "hilbert"},
                "pack instead: sort the records once and fill the nodes bottom-up, in\n"
                "str (Sort-Tile-Recursive) or hilbert (Hilbert curve) order of the\n"
                "rectangle centres; the same data always gives the same file")
        .option("--fill", "F", fill,
                "with --pack: fill nodes to F of what they may hold at rest, 0 < F <= 1\n"
                "(default 1); never below the 40 % a split leaves")
        .flag("--force", force, "replace an existing TREE (once the new one is complete)");
    declare_input_options(args, input);
    declare_no_sync(args, no_sync);
    declare_memory(args, memory_mb);
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header and one tab-separated row: tree, data_count, data_nodes,\n"
                "internal_nodes, height.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    if (args.given("--fill")) {
        if (pack.empty()) return args.usage_error("option --fill needs --pack");
        if (!(fill > 0.0 && fill <= 1.0)) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%g", fill);
            return args.usage_error(std::string("invalid value '") + shown +
                                    "' for --fill: a number in (0, 1] is needed");
        }
    }

    if (tree_path == "-") return args.usage_error("TREE must name a file; - (standard input) is for DATA");
    const std::string data_name = input_name(data_path);
    if (data_path != "-" && is_tree_file(data_path))
        return failure(mode, data_path + " is a tree file, not a text data set; did you mean `quillon build " +
                                 tree_path + " " + data_path + "`?");
    FilePtr data = open_input(mode, data_path, "data file");
    if (data == nullptr) return EXIT_FAILURE_RUN;
    if (path_exists(tree_path) && !force)
        return failure(mode, "tree file " + tree_path + " exists; use --force to replace it");
    const std::string dir = directory_of(tree_path);
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return failure(mode, "cannot create tree file " + tree_path + ": directory " + dir + ": " +
                                 std::strerror(errno));
    // The first record decides the dimension when --dim does not, and a file of
    // another dimension is refused before a tree exists. The reader gives that record
    // again as the first of the build, so a pipe loses nothing.
    DataRecords records(data.get(), data_name, 0, input.get());
    {
        RecordReader::Status st = records.next();
        if (st != RecordReader::RECORD) return failure(mode, records.problem());
        const int n = records.value_count();
        const std::string at = data_name + ", line " + std::to_string(records.line()) + ": ";
        if (dim != 0 && n != 2 * dim)
            return failure(mode, at + std::to_string(n) + " numbers after the identifier; " + data_set_counts(dim) +
                                     " (--dim " + std::to_string(dim) + ")");
        if (dim == 0) {
            if (n % 2 != 0)
                return failure(mode, at + std::to_string(n) +
                                         " numbers after the identifier; a data set holds low and high per dimension");
            if (n / 2 > MAX_DIMENSION)
                return failure(mode, at + "dimension " + std::to_string(n / 2) + " is too large");
            dim = n / 2;
            // Two numbers are a 1-d interval, or a 2-d point written without its repeats:
            // say which reading was taken. Other counts are said only when asked.
            if (dim == 1 || mode.verbose)
                report(mode, "dimension " + std::to_string(dim) + ", from the first record of " + data_name + " (" +
                                 std::to_string(n) + " numbers after the identifier" +
                                 (dim == 1 ? ": a 1-d interval, not a 2-d point, which is written x x y y" : "") +
                                 "); --dim sets it");
        }
        records.set_dimension(dim);
    }
    const int capacity = node_capacity(block_length, dim);
    if (!capacity_supported(capacity))
        return args.usage_error("block length " + std::to_string(block_length) + " and dimension " +
                                std::to_string(dim) + " give " + std::to_string(capacity) +
                                " entries per node; at least 5 are needed");

    Options options = updater_options(cache_blocks, wait, no_sync, memory_mb);
    options.block_length = block_length;
    if (!pack.empty())
        return build_packed(mode, data.get(), records, data_name, tree_path, dim, pack_method_named(pack), fill,
                            options, force);

    // One insertion per record in file order, with checked records and a progress line.
    // The tree grows under a temporary name and replaces TREE only once it is whole.
    std::unique_ptr<Index> index = new_tree(mode, tree_path, dim, options);
    Progress progress(command_of(mode), "records", file_size(data.get()), true);
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            progress.finish();
            index->discard();  // its file goes, unwritten
            return failure(mode, records.problem() + "; " + tree_path + " is left as it was");
        }
        index->insert(records.id(), records.values());
        progress.update(records.accepted(), records.bytes());
    }
    progress.finish();
    const int height = index->height();
    return finish_build(mode, *index, tree_path, records.accepted(), height, force);
}

int run_insert(ModeContext& mode, int argc, char** argv) {
    UpdateArgs a;
    ArgParser args(command_of(mode),
                   "Inserts every record of the data-set file DATA into the stored tree TREE.\n"
                   "The run is one transaction: all records are stored or none. A malformed record,\n"
                   "one with the wrong number of values for the tree's dimension, or one whose low\n"
                   "exceeds its high, stops the run with exit status 1 and leaves TREE as it was\n"
                   "(with --commit-every, as of the last commit).");
    a.declare(args, mode);
    args.epilog("Prints a header and one tab-separated row: records (inserted), data_count (after).");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    Session s;
    if (int st = open_session(mode, a, s)) return st;
    Index& index = *s.index;
    const int d = index.dimension();
    DataRecords records(s.data.get(), s.data_name, d, s.format);
    Progress progress(command_of(mode), "records", file_size(s.data.get()), true);
    long long inserted = 0;
    const long long start_io = index.io();
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            progress.finish();
            return stop_at(mode, s, records.problem(), "inserted");
        }
        index.insert(records.id(), records.values());
        inserted++;
        record_done(s, inserted);
        progress.update(inserted, records.bytes());
    }
    progress.finish();
    if (inserted == 0) {
        index.close();
        return failure(mode, records.problem());
    }
    const int data_count = index.data_count();
    mode.summary.records = inserted;
    mode.summary.io = index.io() - start_io;
    index.close();
    std::fprintf(mode.out, "records\tdata_count\n%lld\t%d\n", inserted, data_count);
    return EXIT_OK;
}

int run_delete(ModeContext& mode, int argc, char** argv) {
    UpdateArgs a;
    ArgParser args(command_of(mode),
                   "Deletes every record of the data-set file DATA from the stored tree TREE: the\n"
                   "first stored object with that id whose coordinates agree within 1e-8. The run is\n"
                   "one transaction: all deletions are done or none. A malformed record, or one with\n"
                   "the wrong number of values for the tree's dimension, stops the run with exit\n"
                   "status 1 and leaves TREE as it was (with --commit-every, as of the last commit).");
    a.declare(args, mode);
    args.epilog("Prints a header and one tab-separated row: records, removed, not_found.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    Session s;
    if (int st = open_session(mode, a, s)) return st;
    Index& index = *s.index;
    const int d = index.dimension();
    DataRecords records(s.data.get(), s.data_name, d, s.format);
    Progress progress(command_of(mode), "records", file_size(s.data.get()), true);
    long long removed = 0;
    long long not_found = 0;
    const long long start_io = index.io();
    for (;;) {
        RecordReader::Status st = records.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            progress.finish();
            return stop_at(mode, s, records.problem(), "processed");
        }
        if (index.erase(records.id(), records.values())) {
            removed++;
        } else {
            not_found++;
        }
        record_done(s, removed + not_found);
        progress.update(removed + not_found, records.bytes());
    }
    progress.finish();
    if (removed + not_found == 0) {
        index.close();
        return failure(mode, records.problem());
    }
    mode.summary.records = removed + not_found;
    mode.summary.io = index.io() - start_io;
    index.close();
    std::fprintf(mode.out, "records\tremoved\tnot_found\n%lld\t%lld\t%lld\n", removed + not_found, removed,
                 not_found);
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
