/*
 * Puts a stored tree of boxes, its page cache and its searches behind one object. Calls check
 * their arguments first, then reach the tree through tree(), which throws once the index is
 * closed, and queries report as I/O how far the cache's fault counter moved. The overloads that
 * take sized views check lengths and pass on to the raw-pointer ones, which rely on the caller for
 * buffer sizes. Result slots, member entries and query records live in the index and are
 * overwritten by the next query. Changes raise version_ and stay in the open transaction until
 * commit(), or until publish() for a tree built to take another file's place.
 */
#include "quillon/index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "common/error.h"
#include "common/report_lines.h"
#include "containers/heap.h"
#include "containers/sort_ids.h"
#include "geometry/kernels.h"
#include "geometry/mbr.h"
#include "records/gathered_records.h"
#include "records/record_reader.h"
#include "rtree/entry.h"
#include "rtree/rt_node.h"
#include "rtree/rtree.h"
#include "rtree/tree_check.h"
#include "rtree/window_query.h"
#include "search/distance_browser.h"
#include "search/nearest_search.h"
#include "search/spatial_join.h"
#include "storage/block_file.h"
#include "storage/cache.h"
#include "storage/file_replacement.h"

namespace quillon {

namespace {

// A result slot that no search reached still holds this MBR: a NaN no text or
// finite insertion can produce, so a filled slot is told apart by its bits.
constexpr std::uint32_t kUnfilledBits = 0x7fa5a5a5u;

// Appends the newline itself, so callers pass bare text. Because it is declared as never
// returning, functions with a result, such as discipline_named(), may end in a call to it.
[[noreturn]] void bad_argument(const std::string& text) { throw Error(ErrorKind::bad_argument, text + "\n"); }


// Compares bits and not floats, because a NaN is unequal even to itself. The memcpy reads the
// float's bits without breaking the aliasing rules. Only the first low edge is looked at, the same
// float mark_unfilled() writes.
bool unfilled(const Entry& e) {
    std::uint32_t bits;
    std::memcpy(&bits, &e.mbr[0], sizeof bits);
    return bits == kUnfilledBits;
}

// Touches just the first low edge. The rest of the slot keeps whatever an earlier search left
// there, so its id and other coordinates mean nothing while unfilled() holds.
void mark_unfilled(Entry& e) {
    float nan;
    std::memcpy(&nan, &kUnfilledBits, sizeof nan);
    e.mbr[0] = nan;
}

// lstat does not follow a symbolic link, so a link whose target is gone still counts as existing.
// Any failure of the call counts as not existing, whatever its reason.
bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The point family leaves the switch by its break and takes the last return, which also covers a
// value outside the enumeration. With no default label, a compiler that warns about unhandled
// enumerators will point here when a family is added.
KernelPair kernels_of(KernelFamily family) {
    switch (family) {
        case KernelFamily::window:
            return kernel_pair(window_data_kernel, window_dir_kernel);
        case KernelFamily::influence:
            return kernel_pair(influence_data_kernel, influence_dir_kernel);
        case KernelFamily::box:
            return kernel_pair(box_data_kernel, box_dir_kernel);
        case KernelFamily::point:
            break;
    }
    return kernel_pair(mindist_data_kernel, mindist_dir_kernel);
}

}  // namespace

// The match is exact and case-sensitive, here and in the two functions below: "bf" is accepted,
// "BF" throws an error that lists the valid names.
Discipline discipline_named(const std::string& name) {
    if (name == "bf") return Discipline::best_first;
    if (name == "df") return Discipline::depth_first;
    if (name == "hb") return Discipline::memory_bounded;
    bad_argument("unknown search '" + name + "': bf, df or hb");
}

PackMethod pack_method_named(const std::string& name) {
    if (name == "str") return PackMethod::str;
    if (name == "hilbert") return PackMethod::hilbert;
    bad_argument("unknown packing '" + name + "': str or hilbert");
}

KernelFamily kernels_named(const std::string& name) {
    if (name == "point") return KernelFamily::point;
    if (name == "window") return KernelFamily::window;
    if (name == "influence") return KernelFamily::influence;
    if (name == "box") return KernelFamily::box;
    bad_argument("unknown kernels '" + name + "': point, window, influence or box");
}

int default_heap_capacity(Discipline discipline) { return NearestSearch::default_heap_capacity(discipline); }

// Opens nothing: tree_ stays null until a factory method sets it. If the factory throws before
// that, the destructor finds no tree and has nothing to discard or close. The number of exceptions
// in flight is noted for the destructor to compare with.
Index::Index(std::string path, bool readonly, std::FILE* report)
    : path_(std::move(path)), readonly_(readonly), report_(report), uncaught_at_birth_(std::uncaught_exceptions()) {}

Index::~Index() {
    ReportScope report(report_);
    // The count is compared with the one at construction, not with 0. An index made while another
    // exception is already unwinding starts at 1; if its scope ends normally the count is still 1
    // and the tree is closed, while a further exception makes it 2 and the tree is discarded.
    if (std::uncaught_exceptions() > uncaught_at_birth_) {
        // Whatever failed left the tree in a state nobody meant to keep.
        discard();
        return;
    }
    try {
        close();
    } catch (const Error& e) {
        // A destructor cannot pass the failure on; the tree released itself without writing.
        print_error(e);
    }
}

std::unique_ptr<Index> Index::create(const std::string& path, int dimension, const Options& options) {
    return create_reporting(path, dimension, options);
}

// The tree is built in the replacement's temporary file, and the target keeps its old content
// until publish(). The replacement is handed to the index last; if building throws, the local
// pointer still owns it and releases it.
std::unique_ptr<Index> Index::create_replacing(const std::string& path, int dimension, const Options& options) {
    ReportScope scope(options.report);
    std::unique_ptr<FileReplacement> replacement(new FileReplacement(path, options.wait));
    // The replaced file's mode, or the usual one when there is none.
    const int mode = replacement->new_file_mode() >= 0 ? replacement->new_file_mode() : kUsualMode;
    // The temporary file's messages name the file it is to replace.
    std::unique_ptr<Index> index = create_reporting(replacement->temp_path(), dimension, options, mode, path);
    // path_ still names the temporary file at this point; publish() switches it to this name once
    // the replacement has succeeded.
    index->target_path_ = path;
    index->replacement_ = std::move(replacement);
    return index;
}

// The tree is committed into the temporary file before that file takes the target's name, so the
// name never leads to a half-written tree. On a false return the index stays open under its
// temporary path; its commit has been made by then, so rollback() no longer refuses.
bool Index::publish(bool replace) {
    RTree& t = tree();
    if (replacement_ == nullptr) bad_argument("tree file " + path_ + " was not made to replace another");
    ReportScope report(report_);
    t.commit();
    uncommitted_ = false;
    if (!replacement_->commit(sync_, replace)) return false;
    // The tree stays open across the renaming, so both it and path_ have to learn the new name.
    t.file_renamed(target_path_);
    path_ = target_path_;
    return true;
}

std::unique_ptr<Index> Index::open(const std::string& path, const Options& options) {
    return open_reporting(path, options);
}

// Opens the same file again with a tree, buffers and cache of its own. The cache has the same
// capacity but starts separate: with 100 blocks here, the reader gets another 100, unless
// share_cache() joins the two afterwards.
std::unique_ptr<Index> Index::reader() const {
    if (!readonly_) bad_argument("tree file " + path_ + " is open for update: readers are for read-only trees");
    Options options;
    options.cache_blocks = cache_ != nullptr ? cache_->get_capacity() : 0;
    options.no_cache = cache_ == nullptr;
    options.read_only = true;
    options.report = report_;
    return open_reporting(path_, options);
}

// The argument checks come before anything is made, so a refused call leaves no file behind. A
// file_mode of kPlainFile commits the empty tree at once; any other value leaves it uncommitted,
// which makes rollback() refuse until the first commit.
std::unique_ptr<Index> Index::create_reporting(const std::string& path, int dimension, const Options& options,
                                               int file_mode, const std::string& shown_name) {
    const int block_length = options.block_length;
    const int cache_blocks = options.cache_blocks;
    ReportScope scope(options.report);
    if (dimension < 1) bad_argument("dimension " + std::to_string(dimension) + " is not positive");
    if (block_length < 1 || block_length > kMaxBlockLength)
        bad_argument("block length " + std::to_string(block_length) + " is outside 1 .. " +
                     std::to_string(kMaxBlockLength));
    // With no_cache set, the block count is ignored and not checked. A cache of 0 blocks is valid
    // and differs from having none: it still brings a fault counter.
    if (!options.no_cache && (cache_blocks < 0 || cache_blocks > kMaxCacheBlocks))
        bad_argument("cache of " + std::to_string(cache_blocks) + " blocks is outside 0 .. " +
                     std::to_string(kMaxCacheBlocks));
    const int capacity = node_capacity(block_length, dimension);
    if (!capacity_supported(capacity))
        bad_argument("block length " + std::to_string(block_length) + " and dimension " + std::to_string(dimension) +
                     " give " + std::to_string(capacity) + " entries per node; at least 5 are needed");
    // The tree's file would open an existing file and append to it: never wanted here.
    if (file_exists(path)) bad_argument("tree file " + path + " exists; remove it or choose another name");
    std::unique_ptr<Index> index(new Index(path, false, options.report));
    // The cache comes before the tree because the tree's constructor takes a plain pointer to it.
    // The index owns both and has to keep the cache alive for as long as the tree uses it.
    if (!options.no_cache) index->cache_.reset(new Cache(cache_blocks, block_length));
    index->sync_ = options.sync;
    TreeOptions tree_options;
    tree_options.sync = options.sync;
    tree_options.hold_bytes = options.memory_bytes;
    // Made new, never an existing file opened: no name planted in a shared folder is written through.
    tree_options.create_new = true;
    tree_options.create_mode = file_mode >= 0 ? file_mode : -1;
    tree_options.shown_name = shown_name;
    // A replacing tree's file is seen by nobody before publish() and removed unpublished.
    tree_options.unseen_until_commit = file_mode != kPlainFile;
    index->tree_.reset(new RTree(path.c_str(), block_length, index->cache_.get(), dimension, tree_options));
    // From here on a rollback returns to the empty tree, never to a file without one. A
    // replacing tree's file is dropped whole instead, so it saves the syncs.
    if (file_mode == kPlainFile) {
        index->tree_->commit();
    } else {
        index->uncommitted_ = true;
    }
    return index;
}

std::unique_ptr<Index> Index::open_reporting(const std::string& path, const Options& options) {
    const int cache_blocks = options.cache_blocks;
    ReportScope scope(options.report);
    if (!options.no_cache && (cache_blocks < 0 || cache_blocks > kMaxCacheBlocks))
        bad_argument("cache of " + std::to_string(cache_blocks) + " blocks is outside 0 .. " +
                     std::to_string(kMaxCacheBlocks));
    // The tree's own opening would take a missing file for one of block length 0.
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr)
        throw Error(ErrorKind::io_failure, "cannot open tree file " + path + ": " + std::strerror(errno) + "\n");
    std::fclose(probe);
    std::unique_ptr<Index> index(new Index(path, options.read_only, options.report));
    TreeOptions tree_options;
    tree_options.read_only = options.read_only;
    tree_options.wait = options.wait;
    tree_options.sync = options.sync;
    tree_options.hold_bytes = options.memory_bytes;
    // Opened without a cache, because a cache needs the block length and that is known only once
    // the tree has read its file. The cache is made and attached right after.
    index->tree_.reset(new RTree(path.c_str(), nullptr, tree_options));
    if (!options.no_cache) {
        index->cache_.reset(new Cache(cache_blocks, index->tree_->get_block_length()));
        index->tree_->replace_cache(index->cache_.get());
    }
    return index;
}

// A second call returns at once, since the first moved the tree out of its member. Moving it into
// a local before closing also means that a close that throws still leaves the index closed: later
// calls meet tree()'s error and not a half-closed tree.
void Index::close() {
    if (tree_ == nullptr) return;
    ReportScope report(report_);
    version_++;
    // Declared in this order, the tree goes before the cache it writes back through,
    // also when closing fails (the tree then releases itself without writing).
    search_.reset();
    // Declared first and therefore destroyed last, so an unpublished tree's temporary file is
    // removed only after its tree is gone.
    std::unique_ptr<FileReplacement> replacement = std::move(replacement_);
    // Gives up only this index's hold on the cache; another index joined to it by share_cache()
    // keeps it alive.
    std::shared_ptr<Cache> cache = std::move(cache_);
    std::unique_ptr<RTree> tree = std::move(tree_);
    tree->close();
}

// The flag is cleared only after the tree's commit has returned. If that throws, a tree that never
// had a commit still counts as uncommitted and rollback() keeps refusing.
void Index::commit() {
    tree().commit();
    uncommitted_ = false;
}

void Index::discard() {
    if (tree_ == nullptr) return;
    ReportScope report(report_);
    version_++;
    search_.reset();
    // A failed tree is released without writing its header or a node, the tree before its cache.
    tree_->mark_failed();
    tree_.reset();
    cache_.reset();
    replacement_.reset();  // removes an unpublished tree's file
}

// uncommitted_ is set only for a replacing tree before its first commit, which has no earlier
// state to go back to. The version is raised before the tree is touched, so it has moved even if
// the rollback throws.
void Index::rollback() {
    RTree& t = tree();
    if (uncommitted_)
        bad_argument("tree file " + path_ + " has no commit to return to yet; close it unpublished to drop it");
    version_++;
    t.rollback();
}

// Built at the first search and then kept, so later searches reuse it. It is bound to this tree,
// which is why close() and discard() drop it before the tree.
NearestSearch& Index::search() {
    RTree& t = tree();
    if (search_ == nullptr) search_.reset(new NearestSearch(t));
    return *search_;
}

// The gate against use after close(). It hands out a tree that can be changed even from const
// methods, because the constness of the owning pointer does not extend to what it points to.
RTree& Index::tree() const {
    if (tree_ == nullptr) bad_argument("tree file " + path_ + " is closed");
    return *tree_;
}

// Calls tree() first for its check alone, so a closed read-only index is reported as closed, not
// as read-only.
void Index::require_writable() const {
    tree();
    if (readonly_) bad_argument("tree file " + path_ + " is open read-only");
}

// Gives a bare phrase without newline or position, so callers can put their own words in front:
// pack() makes it "box 7: low exceeds high in dimension 1; nothing was packed". An empty string
// means that the box can be stored.
std::string Index::box_problem(const float* mbr) const {
    const BoxFault fault = box_fault(mbr, tree().dimension);
    if (fault.kind == BoxFault::none) return std::string();  // the common case builds no text
    const std::string dimension = std::to_string(fault.dimension);
    switch (fault.kind) {
        case BoxFault::not_finite:
            return "a coordinate of dimension " + dimension + " is not finite";
        case BoxFault::inverted:
            return "low exceeds high in dimension " + dimension;
        case BoxFault::none:
            break;
    }
    return std::string();
}

int Index::dimension() const { return tree().dimension; }
int Index::block_length() const { return tree().get_block_length(); }
int Index::data_count() const { return tree().data_count; }
int Index::data_node_count() const { return tree().data_node_count; }
int Index::internal_node_count() const { return tree().internal_node_count; }
// Levels count from 0 at the data nodes, so a tree whose root is itself a data node has height 1.
int Index::height() { return tree().root_level() + 1; }

// Returns 0 both for a cache of no blocks and for no cache, so the result does not tell the two
// apart.
int Index::cache_blocks() const {
    tree();
    return cache_ != nullptr ? cache_->get_capacity() : 0;
}

// Does not check for a closed index; the queries have called tree() by the time they use it.
// Without a cache there is no counter, so the I/O they report this way is 0 whatever they read.
long long Index::faults() const { return cache_ != nullptr ? cache_->page_faults() : 0; }

// An index opened without a cache gets one here, attached to its tree. An existing cache is
// resized in place, and if it is shared the new size holds for each index that uses it.
void Index::set_cache_blocks(int blocks) {
    tree();
    if (blocks < 0 || blocks > kMaxCacheBlocks)
        bad_argument("cache of " + std::to_string(blocks) + " blocks is outside 0 .. " +
                     std::to_string(kMaxCacheBlocks));
    if (cache_ == nullptr) {
        cache_.reset(new Cache(blocks, tree().get_block_length()));
        tree().replace_cache(cache_.get());
        return;
    }
    cache_->resize(blocks);
}

// Moves this index over to the other's cache, whose size then serves both. Shared ownership keeps
// that cache alive until the last index using it lets go, so either may be closed first.
void Index::share_cache(Index& other) {
    RTree& t = tree();
    RTree& o = other.tree();
    if (!readonly_ || !other.readonly_)
        bad_argument("tree files " + path_ + " and " + other.path_ + " can share a cache only when both are read-only");
    if (t.get_block_length() != o.get_block_length())
        bad_argument("tree files " + path_ + " and " + other.path_ + " have blocks of " +
                     std::to_string(t.get_block_length()) + " and " + std::to_string(o.get_block_length()) +
                     " bytes: one cache holds blocks of one length");
    // Nothing to do for the index itself or for two that already share. Going on would throw this
    // tree's blocks out of the very cache it is about to use.
    if (&other == this || (cache_ != nullptr && cache_ == other.cache_)) return;
    // The other index has no cache to share, so it gets one of 0 blocks; set_cache_blocks() on
    // either index can enlarge it later.
    if (other.cache_ == nullptr) {
        other.cache_.reset(new Cache(0, o.get_block_length()));
        o.replace_cache(other.cache_.get());
    }
    // A read-only tree's slots hold nothing to write back.
    if (cache_ != nullptr) cache_->discard_owner(&t);
    cache_ = other.cache_;
    t.replace_cache(cache_.get());
}

long long Index::page_faults() const {
    tree();
    return faults();
}

void Index::reset_io() {
    tree();
    if (cache_ != nullptr) cache_->reset_page_faults();
}

// The box is checked before the version moves or an entry is made, so a refused box changes
// nothing. The tree takes ownership of the entry.
void Index::insert(int id, const float* mbr) {
    require_writable();
    const std::string problem = box_problem(mbr);
    if (!problem.empty()) bad_argument(problem);
    RTree& t = tree();
    version_++;
    std::unique_ptr<Entry> e(new Entry(t.dimension, nullptr));
    // In an entry for a stored object, child carries the object's id; the searches read it back
    // from the same field.
    e->child = id;
    std::memcpy(e->mbr, mbr, sizeof(float) * 2 * static_cast<std::size_t>(t.dimension));
    t.insert(std::move(e));
}

// The version is raised before the search for the object, so it moves even when nothing matches
// and false is returned.
bool Index::erase(int id, const float* mbr) {
    require_writable();
    RTree& t = tree();
    version_++;
    // One probe entry for every deletion: many in a row allocate nothing.
    if (erase_probe_ == nullptr) erase_probe_.reset(new Entry(t.dimension, nullptr));
    Entry& e = *erase_probe_;
    e.child = id;
    std::memcpy(e.mbr, mbr, sizeof(float) * 2 * static_cast<std::size_t>(t.dimension));
    if (t.delete_entry(e)) return true;
    // A search that finds nothing keeps the nodes it probed loaded; nothing was changed.
    t.release_root();
    return false;
}

// Checks each record and hands it to take() at once, so records before a faulty one have already
// been processed. take() also gets the reader itself, from which pack_file() copies the record.
template <typename Take>
long long Index::read_records(const std::string& data_path, bool packing, Take take) {
    const int d = tree().dimension;
    RecordReader records(data_path, {2 * d}, "", InputFormat{TextFormat::free, false});
    if (records.open_error() != 0)
        throw Error(ErrorKind::io_failure,
                    "cannot open data file " + data_path + ": " + std::strerror(records.open_error()) + "\n");
    // Counts only records already handed over, so the faulty one is number taken + 1: after 4 good
    // records the message names record 5 and, when inserting, says that 4 went in.
    long long taken = 0;
    for (;;) {
        const RecordReader::Status status = records.next();
        if (status == RecordReader::Status::end) break;
        // The box of a malformed record is not looked at, since its values may be incomplete; the
        // reader's own text is used instead.
        std::string fault = status == RecordReader::Status::malformed ? records.problem() : box_problem(records.values());
        // A data file that is not what it should be fails as the tree's own build does.
        if (!fault.empty())
            throw Error(records.read_failed() ? ErrorKind::io_failure : ErrorKind::corrupt_file,
                        "malformed record " + std::to_string(taken + 1) + " in data file " + data_path + ": " +
                            fault +
                            (packing ? std::string("; nothing was packed")
                                     : "; records inserted before it: " + std::to_string(taken)) +
                            "\n");
        take(records.id(), records.values(), records);
        taken++;
    }
    return taken;
}

// The records go through insert() into the open transaction. After a failure part way, the ones
// already inserted stay until the caller commits them or drops them with rollback().
long long Index::insert_file(const std::string& data_path) {
    require_writable();
    return read_records(data_path, false, [this](int id, const float* mbr, const RecordReader&) { insert(id, mbr); });
}

void Index::pack(const int* ids, const float* mbrs, long long n, PackMethod method, double fill) {
    require_writable();
    RTree& t = tree();
    // Written as a negated range so that a NaN is refused too: its comparisons are false, and a
    // test for fill <= 0 or fill > 1 would let it pass.
    if (!(fill > 0.0 && fill <= 1.0)) {
        // %g keeps a small value readable: -1e-9 shows as -1e-09, where std::to_string would give
        // -0.000000.
        char shown[32];
        std::snprintf(shown, sizeof shown, "%g", fill);
        bad_argument(std::string("fill ") + shown + " is outside (0, 1]");
    }
    if (n < 0 || n > std::numeric_limits<int>::max())
        bad_argument("cannot pack " + std::to_string(n) + " objects: at most " +
                     std::to_string(std::numeric_limits<int>::max()));
    // A new tree is exactly one data node without objects, serving as root. A tree emptied by
    // deletions is accepted only if it has shrunk to that same shape.
    if (t.data_count != 0 || !t.root_is_data_node || t.data_node_count != 1 || t.internal_node_count != 0)
        bad_argument("tree file " + path_ + " holds objects; only a new, empty tree can be packed");
    // Kept as size_t so that the offsets below cannot overflow int: in 2 dimensions, box
    // 1,000,000,000 starts at float 4,000,000,000.
    const std::size_t floats = 2 * static_cast<std::size_t>(t.dimension);
    for (long long i = 0; i < n; i++) {
        const std::string problem = box_problem(mbrs + floats * static_cast<std::size_t>(i));
        if (!problem.empty()) bad_argument("box " + std::to_string(i) + ": " + problem + "; nothing was packed");
    }
    version_++;
    t.pack(mbrs, ids, static_cast<int>(n), method, fill);
}

// Gathers the whole file in memory before packing, so a malformed record near its end still leaves
// the tree empty. Write access is checked first, to spare reading a file that could not be packed.
long long Index::pack_file(const std::string& data_path, PackMethod method, double fill) {
    require_writable();
    GatheredRecords gathered;
    const long long n = read_records(data_path, true,
                                     [&](int, const float*, const RecordReader& records) { gathered.add(records); });
    pack(gathered.ids.data(), gathered.values.data(), n, method, fill);
    return n;
}

// Appends to ids and sorts only what this call added: if ids holds 9, 2 and the window finds 7 and
// 3, the result is 9, 2, 3, 7.
int Index::range(const float* window, std::vector<int>& ids) {
    RTree& t = tree();
    const std::size_t start = ids.size();
    // The counter runs on between queries, so the difference is this query's share: 120 before and
    // 127 after give an I/O of 7.
    const long long before = faults();
    t.window_ids(window, ids);
    const int io = static_cast<int>(faults() - before);
    thread_local std::vector<unsigned> scratch;  // per thread: queries may run side by side
    sort_ids(ids.data() + start, ids.data() + ids.size(), scratch);
    return io;
}

// Turns the two parallel id lists into pairs and sorts them by the first id, then the second, so
// the result does not depend on the order in which the join met them.
Joined Index::join(Index& other, double within) {
    std::vector<int> ids_a, ids_b;
    Joined joined;
    join(other, within, ids_a, ids_b, joined.io_a, joined.io_b);
    joined.pairs.reserve(ids_a.size());
    for (std::size_t i = 0; i < ids_a.size(); i++) joined.pairs.emplace_back(ids_a[i], ids_b[i]);
    std::sort(joined.pairs.begin(), joined.pairs.end());
    return joined;
}

// Entry i of ids_a belongs with entry i of ids_b. Both lists are appended to without being
// cleared, so they should come in with equal lengths; the I/O totals are overwritten.
long long Index::join(Index& other, double within, std::vector<int>& ids_a, std::vector<int>& ids_b, long long& io_a,
                      long long& io_b) {
    const JoinTotals totals = join(other, within, [&](int ia, int ib) {
        ids_a.push_back(ia);
        ids_b.push_back(ib);
    });
    io_a = totals.io_a;
    io_b = totals.io_b;
    return totals.pairs;
}

JoinTotals Index::join(Index& other, double within, PairVisitor visit) {
    RTree& a = tree();
    RTree& b = other.tree();
    SpatialJoin join;
    JoinOptions options;
    options.within = within;
    const JoinCounts counts =
        join.run(a, b, options, [&visit](int ia, const float*, int ib, const float*) { visit(ia, ib); });
    JoinTotals totals;
    totals.pairs = counts.pairs;
    totals.io_a = counts.io_a;
    totals.io_b = counts.io_b;
    return totals;
}

// The array grows but never shrinks: after a search with k = 100, one with k = 5 reuses it and
// marks only the first 5 slots. Marking is needed each time, as leftovers of the last search would
// otherwise pass for results. The slots hold only until the next query.
Entry* Index::result_slots(int k) {
    const int d = tree().dimension;
    if (k > slot_count_) {
        slots_.reset(new Entry[static_cast<std::size_t>(k)]);
        for (int i = 0; i < k; i++) slots_[i].init(d, nullptr);
        slot_count_ = k;
    }
    for (int i = 0; i < k; i++) mark_unfilled(slots_[i]);
    return slots_.get();
}

// A capacity of 0 stands for the discipline's default and a negative one is refused, so the
// searches get the caller's positive value or that default.
int Index::heap_for(const SearchOptions& options) const {
    if (options.heap_capacity < 0)
        bad_argument("heap capacity " + std::to_string(options.heap_capacity) + " is negative");
    if (options.heap_capacity > 0) return options.heap_capacity;
    return NearestSearch::default_heap_capacity(options.discipline);
}

// For d = 2 the point (3, 5) becomes 3, 3, 5, 5, 0, 0, 0, 0: low and high edge per dimension, then
// four velocities. record must have room for 4 * d floats.
void Index::point_record(const float* point, float* record) const {
    const int d = tree().dimension;
    // The high edges repeat the point and the velocities stay 0: a resting point.
    for (int i = 0; i < d; i++) record[2 * i] = record[2 * i + 1] = point[i];
    std::fill(record + 2 * d, record + 4 * d, 0.0f);
}

// The query is used unchecked; the overloads taking views check it beforehand. Results pass
// through the index's own slots and are then copied out, so the caller's arrays stay valid after
// the next search.
int Index::nearest(const float* query, int k, const SearchOptions& options, int* ids, float* values,
                   float* boxes, int& io) {
    RTree& t = tree();
    const int d = t.dimension;
    if (k < 1) bad_argument("k is " + std::to_string(k) + ", but a k-nearest search needs k >= 1");
    if (options.kernels == KernelFamily::influence)
        bad_argument("the influence kernels score candidates against members: use an influence search");
    const int heap = heap_for(options);
    const KernelPair kernels = kernels_of(options.kernels);
    Entry* results = result_slots(k);
    const long long before = faults();
    NearestSearch& s = search();
    s.knn(options.discipline, options.drain, query, k, results, heap, kernels);
    io = static_cast<int>(faults() - before);

    // The results fill the list from the front, each with the value the search ranked it by.
    const float* ranked_by = s.result_values();
    // Filled slots are counted up to the first one still marked. With k = 5 and 3 objects in the
    // tree, slots 0 to 2 are copied, slot 3 ends the loop and 3 is returned; the caller's arrays
    // are left untouched from index 3 on.
    int filled = 0;
    while (filled < k && !unfilled(results[filled])) {
        const Entry& e = results[filled];
        ids[filled] = e.child;
        values[filled] = ranked_by[filled];
        if (boxes != nullptr)
            std::memcpy(boxes + 2 * static_cast<std::size_t>(d) * filled, e.mbr,
                        sizeof(float) * 2 * static_cast<std::size_t>(d));
        filled++;
    }
    return filled;
}

// When nothing qualifies, id is set to 0, which can also be the id of a stored object, so callers
// have to test found. m may be 0, in which case no member is copied.
int Index::influence(const float* query, const float* members, int m, const SearchOptions& options, int& id,
                     bool& found) {
    RTree& t = tree();
    const int d = t.dimension;
    if (m < 0) bad_argument("the member count " + std::to_string(m) + " is negative");
    if (options.drain) bad_argument("an influence search has no window drain");
    // These kernels read the moving point in two dimensions.
    if (options.kernels == KernelFamily::influence && d < 2)
        bad_argument("the influence kernels need a tree of at least 2 dimensions, not " + std::to_string(d));
    const int heap = heap_for(options);
    const KernelPair kernels = kernels_of(options.kernels);
    // Grown like the result slots and kept. Entries beyond m may hold members of an earlier call;
    // m is passed along with the array to bound what is read.
    if (m > member_count_) {
        members_.reset(new Entry[static_cast<std::size_t>(m)]);
        for (int i = 0; i < m; i++) members_[i].init(d, nullptr);
        member_count_ = m;
    }
    for (int i = 0; i < m; i++)
        std::memcpy(members_[i].mbr, members + 2 * static_cast<std::size_t>(d) * i,
                    sizeof(float) * 2 * static_cast<std::size_t>(d));
    Entry* result = result_slots(1);
    const long long before = faults();
    search().influence(options.discipline, query, m, members_.get(), result, heap, kernels);
    found = !unfilled(result[0]);
    id = found ? result[0].child : 0;
    return static_cast<int>(faults() - before);
}

// One result slot is enough whatever k is: the k neighbours stay inside the search, and only the
// object chosen by the influence step comes back. A heap_capacity of 0 means the best-first
// default, as that is the discipline of a fresh SearchOptions.
int Index::knn_influence(const float* query, int k, int heap_capacity, int& id, bool& found) {
    RTree& t = tree();
    if (k < 1) bad_argument("k is " + std::to_string(k) + ", but a k-nearest search needs k >= 1");
    if (t.dimension < 2)
        bad_argument("the influence kernels need a tree of at least 2 dimensions, not " +
                     std::to_string(t.dimension));
    SearchOptions options;
    options.heap_capacity = heap_capacity;
    const int heap = heap_for(options);
    Entry* result = result_slots(1);
    const long long before = faults();
    search().knn_then_influence(query, k, result, heap, kDefaultHeapThreshold, kDefaultPageEntries);
    found = !unfilled(result[0]);
    id = found ? result[0].child : 0;
    return static_cast<int>(faults() - before);
}

// Leaves mbr untouched when it returns false, so callers have to test the result before reading
// it.
bool Index::bounds(float* mbr) {
    RTree& t = tree();
    if (t.data_count == 0) return false;
    // Between operations the root is not held: its block (in the cache) is current.
    std::unique_ptr<RTNode> root = t.read_node(t.root);
    if (root->entry_count == 0) return false;
    root->get_mbr(mbr);
    return true;
}

std::vector<float> Index::bounds() {
    std::vector<float> mbr(2 * static_cast<std::size_t>(tree().dimension));
    if (!bounds(mbr.data())) mbr.clear();
    return mbr;
}

// The text in what opens the message, as in "a box of a 2-d index holds 4 floats, not 3".
void Index::require_size(const Floats& values, std::size_t size, const char* what) const {
    if (values.size() != size)
        bad_argument(std::string(what) + " of a " + std::to_string(tree().dimension) + "-d index holds " +
                     std::to_string(size) + " floats, not " + std::to_string(values.size()));
}

// Only the length is checked here, which keeps the raw overload from reading past the view; that
// overload checks the coordinates.
void Index::insert(int id, Box box) {
    require_size(box, 2 * static_cast<std::size_t>(tree().dimension), "a box");
    insert(id, box.data());
}

bool Index::erase(int id, Box box) {
    require_size(box, 2 * static_cast<std::size_t>(tree().dimension), "a box");
    return erase(id, box.data());
}

// The number of ids sets the expected length: 10 ids in 2 dimensions need 40 floats. The temporary
// string behind c_str() lives until the whole call has ended.
void Index::pack(const std::vector<int>& ids, Floats boxes, PackMethod method, double fill) {
    require_size(boxes, 2 * static_cast<std::size_t>(tree().dimension) * ids.size(),
                 (std::to_string(ids.size()) + " boxes").c_str());
    pack(ids.data(), boxes.data(), static_cast<long long>(ids.size()), method, fill);
}

std::vector<int> Index::window(Box window) {
    require_size(window, 2 * static_cast<std::size_t>(tree().dimension), "a window");
    std::vector<int> ids;
    range(window.data(), ids);
    return ids;
}

// Passes objects on as the tree walk meets them, with their boxes and without the sorting that the
// id-returning overload gets from range().
void Index::window(Box window, WindowVisitor visit) {
    RTree& t = tree();
    require_size(window, 2 * static_cast<std::size_t>(t.dimension), "a window");
    t.visit_window(window.data(), [&visit](int id, const float* box) { visit(id, box); });
}

long long Index::window_count(Box window) {
    RTree& t = tree();
    require_size(window, 2 * static_cast<std::size_t>(t.dimension), "a window");
    long long found = 0;
    t.visit_window(window.data(), [&found](int, const float*) { found++; });
    return found;
}

std::vector<Neighbour> Index::nearest_record(const float* record, int k, const SearchOptions& options) {
    // Has to come before the buffers are resized: a k of -1 converted to size_t would ask for a
    // gigantic vector before nearest() could refuse it.
    if (k < 1) bad_argument("k is " + std::to_string(k) + ", but a k-nearest search needs k >= 1");
    result_ids_.resize(static_cast<std::size_t>(k));
    result_values_.resize(static_cast<std::size_t>(k));
    int io = 0;
    const int n = nearest(record, k, options, result_ids_.data(), result_values_.data(), nullptr, io);
    std::vector<Neighbour> found(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) found[i] = Neighbour{result_ids_[i], result_values_[i]};
    return found;
}

// The point kernels replace whatever family the options name, since the record built here is a
// resting point; the other options are kept.
std::vector<Neighbour> Index::nearest(Point point, int k, const SearchOptions& options) {
    const std::size_t d = static_cast<std::size_t>(tree().dimension);
    require_point(point);
    record_.resize(4 * d);
    point_record(point.data(), record_.data());
    SearchOptions point_search = options;
    point_search.kernels = KernelFamily::point;
    return nearest_record(record_.data(), k, point_search);
}

// Uses the caller's kernels, unlike the point overload. The velocities need only be finite: a low
// edge may move faster than its high edge.
std::vector<Neighbour> Index::nearest(Box box, Box velocity, int k, const SearchOptions& options) {
    const std::size_t d = static_cast<std::size_t>(tree().dimension);
    require_size(box, 2 * d, "a box");
    require_size(velocity, 2 * d, "the velocities of a box");
    const std::string problem = box_problem(box.data());
    if (!problem.empty()) bad_argument(problem);
    for (std::size_t i = 0; i < 2 * d; i++)
        if (!std::isfinite(velocity[i])) bad_argument("a velocity is not finite");
    record_.assign(box.data(), box.data() + 2 * d);
    record_.insert(record_.end(), velocity.data(), velocity.data() + 2 * d);
    return nearest_record(record_.data(), k, options);
}

void Index::require_point(const Point& point) const {
    const std::size_t d = static_cast<std::size_t>(tree().dimension);
    require_size(point, d, "a point");
    for (std::size_t i = 0; i < d; i++)
        if (!std::isfinite(point[i])) bad_argument("a coordinate of dimension " + std::to_string(i) + " is not finite");
}

IndexBrowser Index::browse(Point point) {
    require_point(point);
    return IndexBrowser(*this, point.data());
}

Influence Index::influence(Point position, Point velocity, Floats members, const SearchOptions& options) {
    const std::size_t d = static_cast<std::size_t>(tree().dimension);
    require_size(position, d, "a position");
    require_size(velocity, d, "a velocity");
    // The count of members follows from the length: in 2 dimensions a member takes 4 floats, so 12
    // floats are 3 members, while 10 leave a remainder of 2 and are refused.
    if (members.size() % (2 * d) != 0)
        bad_argument("the members of a " + std::to_string(d) + "-d index are boxes of " + std::to_string(2 * d) +
                     " floats; " + std::to_string(members.size()) + " floats are no whole number of them");
    for (std::size_t i = 0; i < d; i++)
        if (!std::isfinite(position[i]) || !std::isfinite(velocity[i]))
            bad_argument("a coordinate or velocity of dimension " + std::to_string(i) + " is not finite");
    for (std::size_t m = 0; m < members.size() / (2 * d); m++) {
        const std::string problem = box_problem(members.data() + 2 * d * m);
        if (!problem.empty()) bad_argument("member " + std::to_string(m) + ": " + problem);
    }
    // The query record: the point as a box at rest, its velocity on both edges.
    record_.assign(4 * d, 0.0f);
    // For d = 2, position (1, 2) and velocity (3, 4) give 1, 1, 2, 2, 3, 3, 4, 4. Equal velocities
    // on both edges keep the box a point as it moves.
    for (std::size_t i = 0; i < d; i++) {
        record_[2 * i] = record_[2 * i + 1] = position[i];
        record_[2 * d + 2 * i] = record_[2 * d + 2 * i + 1] = velocity[i];
    }
    SearchOptions influence_search = options;
    influence_search.kernels = KernelFamily::influence;
    Influence result;
    influence(record_.data(), members.data(), static_cast<int>(members.size() / (2 * d)), influence_search,
              result.id, result.found);
    return result;
}

// Walks the tree through check_tree(), so it costs far more than reading counters. The object and
// node counts come from the tree's own fields, while the height and the figures per level are what
// the walk found.
IndexStats Index::stats() {
    RTree& t = tree();
    TreeReport report = check_tree(t);
    IndexStats s;
    s.dimension = t.dimension;
    s.block_length = t.get_block_length();
    s.capacity = t.get_capacity();
    s.data_count = t.data_count;
    s.data_node_count = t.data_node_count;
    s.internal_node_count = t.internal_node_count;
    s.root = t.root;
    s.root_is_data_node = t.root_is_data_node;
    s.height = report.height;
    s.nodes_per_level = report.nodes_per_level;
    s.entries_per_level = report.entries_per_level;
    // Fill is entries over slots: 3 nodes with 60 entries at a capacity of 50 give 60 / 150 = 0.4.
    // A level without nodes gets 0 and so avoids a division by zero.
    for (std::size_t level = 0; level < report.nodes_per_level.size(); level++) {
        const long long nodes = report.nodes_per_level[level];
        s.fill_per_level.push_back(nodes > 0 ? static_cast<double>(report.entries_per_level[level]) /
                                                   (static_cast<double>(nodes) * report.capacity)
                                             : 0.0);
    }
    s.problems = std::move(report.problems);
    return s;
}

std::vector<std::string> Index::check() { return check_tree(tree()).problems; }

// Reading through the cache counts in page_faults(); the other way reads with the cache detached,
// so the walk does not raise that count. cache_ owns the cache throughout, so the plain pointer
// stays valid until it is attached again.
CheckReport Index::check_report(CheckReads reads) {
    RTree& t = tree();
    TreeReport walked;
    if (reads == CheckReads::through_cache) {
        walked = check_tree(t);
    } else {
        // What is read for the check alone needs no original kept for a rollback.
        Cache* cache = t.cache();
        t.replace_cache(nullptr);
        t.owner_file().keep_originals_when_read(false);
        try {
            walked = check_tree(t);
        } catch (...) {
            t.owner_file().keep_originals_when_read(true);
            t.replace_cache(cache);
            throw;
        }
        t.owner_file().keep_originals_when_read(true);
        t.replace_cache(cache);
    }
    CheckReport report;
    report.problems = std::move(walked.problems);
    report.height = walked.height;
    report.data_count = walked.data_entries;
    report.data_nodes = walked.data_nodes;
    report.internal_nodes = walked.internal_nodes;
    report.bad_values = walked.bad_values;
    return report;
}

}  // namespace quillon
