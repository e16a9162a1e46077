// The peers' side of the comparison (bench/compare_peers.sh), on the same generated files
// and the same in-memory records as quillon_runner: Boost.Geometry's rtree in memory,
// SQLite's R*Tree module on disk and libspatialindex's R*-tree on disk, each used only
// through its public interface as Debian packages it.
//
//   peer_runner boost DATA N SMALL LARGE POINTS
//       rstar<50,20,15> built by one insertion per record, then windows and k = 1, 20 nearest
//   peer_runner sqlite-build DATA N DB        one INSERT per record, in one transaction
//   peer_runner sqlite-queries DB SMALL LARGE window queries (SQLite has no k-nearest search)
//   peer_runner lsi-build DATA N BASE BUFFER  R*-tree by insertion, node capacity 50, behind a
//                                             BUFFER-page buffer (0: none)
//   peer_runner lsi-str DATA N BASE           STR bulk load (the query tree)
//   peer_runner lsi-queries BASE BUFFER SMALL LARGE POINTS
//       windows and k = 1, 20 nearest on the stored tree behind a BUFFER-page buffer
#include <sqlite3.h>
#include <spatialindex/SpatialIndex.h>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench/compare/bench_records.h"

namespace {

constexpr int kCapacity = 50;  // Quillon's node capacity for 1024-byte blocks in 2-d
constexpr uint32_t kPageSize = 4096;

// ---- Boost.Geometry, in memory ----
namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using BPoint = bg::model::point<float, 2, bg::cs::cartesian>;
using BBox = bg::model::box<BPoint>;
using BValue = std::pair<BBox, int>;

// Records keep the two x bounds first, then the two y bounds, while a box wants corners: 1 5 2 8
// becomes (1,2) to (5,8).
BBox box_of(const float* r) { return BBox(BPoint(r[0], r[2]), BPoint(r[1], r[3])); }

// Counts what a query yields without storing it.
struct CountingOutput {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;
    // A pointer, because algorithms copy output iterators freely; the copies then add to the
    // caller's one counter.
    long* n;
    // Returns the iterator itself, so that *it = value lands in the assignment below, where the
    // counting happens. The increments do nothing, or a result would count twice.
    CountingOutput& operator*() { return *this; }
    CountingOutput& operator=(const BValue&) {
        ++*n;
        return *this;
    }
    CountingOutput& operator++() { return *this; }
    CountingOutput operator++(int) { return *this; }
};

// Builds one tree and keeps it for both window sizes and both values of k. Workload files are read
// between the timed spans, not inside them.
int run_boost(const char* data, long n, const char* small, const char* large, const char* points) {
    bench::Records records = bench::read_records(data, 4, n);
    bgi::rtree<BValue, bgi::rstar<50, 20, 15>> tree;
    // Taken with the records already in memory, so the baseline includes them. A baseline of
    // 204800 KB and a peak of 307200 KB print as +100 MB.
    const long rss_before = bench::rss_kb();
    double t0 = bench::now_seconds();
    for (int i = 0; i < records.count(); i++) tree.insert(BValue(box_of(records.at(i)), records.ids[i]));
    double t1 = bench::now_seconds();
    bench::result("build", t1 - t0, records.count(), -1, records.count(),
                  "peak memory +" + std::to_string((bench::peak_rss_kb() - rss_before) / 1024) + " MB");
    const char* windows[] = {small, large};
    const char* names[] = {"window small", "window large"};
    for (int w = 0; w < 2; w++) {
        bench::Records q = bench::read_records(windows[w], 4, 0);
        long found = 0;
        t0 = bench::now_seconds();
        // Boxes that merely touch the window count as hits, which matches the <= and >= of the
        // SQLite query.
        for (int i = 0; i < q.count(); i++) tree.query(bgi::intersects(box_of(q.at(i))), CountingOutput{&found});
        t1 = bench::now_seconds();
        bench::result(names[w], t1 - t0, q.count(), -1, static_cast<double>(found));
    }
    // Point records have four values like the windows; the searches use numbers 0 and 2 as x and
    // y.
    bench::Records p = bench::read_records(points, 4, 0);
    std::vector<BValue> out;
    for (int k : {1, 20}) {
        long found = 0;
        t0 = bench::now_seconds();
        for (int i = 0; i < p.count(); i++) {
            // Clearing keeps the vector's capacity, so later queries can reuse its memory instead
            // of allocating again.
            out.clear();
            tree.query(bgi::nearest(BPoint(p.at(i)[0], p.at(i)[2]), k), std::back_inserter(out));
            found += static_cast<long>(out.size());
        }
        t1 = bench::now_seconds();
        bench::result("knn k=" + std::to_string(k), t1 - t0, p.count(), -1, static_cast<double>(found));
    }
    return 0;
}

// The whole-process peer of `quillon build`: parses the data-set file from one buffer
// with from_chars (the fastest standard parser) and builds the Boost rtree by insertion
// or with its packing constructor. The script times the process.
int run_boost_file(const char* data, const std::string& how) {
    std::ifstream in(data, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<BValue> values;
    const char* p = text.data();
    const char* end = p + text.size();
    // from_chars does not skip leading white space, so this must run before each number.
    auto skip = [&] {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    };
    while (true) {
        skip();
        // Tested after skipping, so a trailing newline does not start another record.
        if (p >= end) break;
        int id = 0;
        p = std::from_chars(p, end, id).ptr;
        float v[4];
        for (float& x : v) {
            skip();
            p = std::from_chars(p, end, x).ptr;
        }
        values.emplace_back(box_of(v), id);
    }
    std::size_t count = 0;
    // Any word other than "pack" selects insertion. Both branches also destroy their tree before
    // the line is printed, so the process time includes that.
    if (how == "pack") {
        bgi::rtree<BValue, bgi::rstar<50, 20, 15>> tree(values.begin(), values.end());
        count = tree.size();
    } else {
        bgi::rtree<BValue, bgi::rstar<50, 20, 15>> tree;
        for (const BValue& b : values) tree.insert(b);
        count = tree.size();
    }
    std::printf("boost %s: %zu records\n", how.c_str(), count);
    return 0;
}

// ---- SQLite R*Tree, on disk ----
void sql_check(int rc, sqlite3* db, const char* what) {
    // ROW and DONE are the normal outcomes of sqlite3_step, so they pass along with OK; other
    // codes end the process.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

int run_sqlite_build(const char* data, long n, const char* path) {
    bench::Records records = bench::read_records(data, 4, n);
    // A database left from an earlier run would already have the table rt, and creating it would
    // fail.
    std::remove(path);
    sqlite3* db = nullptr;
    sql_check(sqlite3_open(path, &db), db, "open");
    sql_check(sqlite3_exec(db, "CREATE VIRTUAL TABLE rt USING rtree(id, minx, maxx, miny, maxy)", nullptr, nullptr,
                           nullptr),
              db, "create");
    sqlite3_stmt* ins = nullptr;
    // Prepared once, before the clock starts, so the figure measures inserts and not repeated SQL
    // parsing.
    sql_check(sqlite3_prepare_v2(db, "INSERT INTO rt VALUES (?1, ?2, ?3, ?4, ?5)", -1, &ins, nullptr), db, "prepare");
    const double t0 = bench::now_seconds();
    // Outside a transaction SQLite would commit after each INSERT, and the commits would dominate
    // the time.
    sql_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (int i = 0; i < records.count(); i++) {
        sqlite3_bind_int(ins, 1, records.ids[i]);
        // Parameters count from 1 and the first is the identifier, so k = 0 binds ?2 (minx) and k
        // = 3 binds ?5 (maxy). The columns follow the record's order.
        for (int k = 0; k < 4; k++) sqlite3_bind_double(ins, k + 2, records.at(i)[k]);
        sql_check(sqlite3_step(ins), db, "insert");
        // A stepped statement must be reset before it accepts new bindings. Old bindings survive
        // the reset, but the next round overwrites all five.
        sqlite3_reset(ins);
    }
    // Inside the timed span, because the commit is where the transaction's remaining pages are
    // written.
    sql_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    const double t1 = bench::now_seconds();
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(ins);
    sqlite3_close(db);
    bench::result("build", t1 - t0, records.count(), -1, records.count());
    return 0;
}

int run_sqlite_queries(const char* path, const char* small, const char* large) {
    sqlite3* db = nullptr;
    sql_check(sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqlite3_stmt* q = nullptr;
    // Two boxes meet when, on both axes, each starts no later than the other ends. For a window of
    // x from 10 to 20, a box from 18 to 25 passes (18 <= 20, 25 >= 10) and one from 21 to 25
    // fails.
    sql_check(sqlite3_prepare_v2(db, "SELECT id FROM rt WHERE minx <= ?2 AND maxx >= ?1 AND miny <= ?4 AND maxy >= ?3",
                                 -1, &q, nullptr),
              db, "prepare");
    const char* windows[] = {small, large};
    const char* names[] = {"window small", "window large"};
    // One connection serves both sizes, so the large windows may find pages that the small ones
    // left in SQLite's cache.
    for (int w = 0; w < 2; w++) {
        bench::Records r = bench::read_records(windows[w], 4, 0);
        long found = 0;
        const double t0 = bench::now_seconds();
        for (int i = 0; i < r.count(); i++) {
            for (int k = 0; k < 4; k++) sqlite3_bind_double(q, k + 1, r.at(i)[k]);
            int rc;
            while ((rc = sqlite3_step(q)) == SQLITE_ROW) found++;
            // The loop ends on anything but a row; this tells a finished query from a failed one,
            // which would otherwise pass as a smaller count.
            sql_check(rc, db, "query");
            sqlite3_reset(q);
        }
        const double t1 = bench::now_seconds();
        bench::result(names[w], t1 - t0, r.count(), -1, static_cast<double>(found));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return 0;
}

// ---- libspatialindex R*-tree, on disk ----
namespace si = SpatialIndex;

// Same reordering as box_of, in double: the library's coordinates are doubles, and a float widens
// to one without loss.
si::Region region_of(const float* r) {
    const double low[2] = {r[0], r[2]}, high[2] = {r[1], r[3]};
    return si::Region(low, high, 2);
}

// Counts data entries and ignores node visits. The total runs on over the queries that share a
// visitor, so a new measurement needs a new one.
struct CountingVisitor : si::IVisitor {
    long found = 0;
    void visitNode(const si::INode&) override {}
    void visitData(const si::IData&) override { found++; }
    void visitData(std::vector<const si::IData*>& v) override { found += static_cast<long>(v.size()); }
};

// Feeds records to the bulk loader in file order. It keeps a reference, so the records must
// outlive the stream.
class RecordStream : public si::IDataStream {
public:
    explicit RecordStream(const bench::Records& r) : records(r) {}
    si::IData* getNext() override {
        if (next >= records.count()) return nullptr;
        si::Region r = region_of(records.at(next));
        // The caller takes ownership of the new object. It carries no payload, just the box and
        // identifier; next moves on here, after the box above was read from the same position.
        return new si::RTree::Data(0, nullptr, r, records.ids[next++]);
    }
    bool hasNext() override { return next < records.count(); }
    uint32_t size() override { return static_cast<uint32_t>(records.count()); }
    void rewind() override { next = 0; }

private:
    const bench::Records& records;
    int next = 0;
};

// The storage manager, with a buffer of `buffer` pages in front when buffer > 0.
struct LsiStorage {
    // Declared before the buffer, so it is destroyed after it: the buffer works on *disk and must
    // not outlive it.
    std::unique_ptr<si::IStorageManager> disk;
    std::unique_ptr<si::StorageManager::IBuffer> buffer;
    // What a tree should be opened on: the buffer when there is one, otherwise the disk itself.
    si::IStorageManager& top() { return buffer ? *buffer : *disk; }
    void add_buffer(int pages) {
        // The last argument turns write-through off, so changed pages can wait in the buffer
        // instead of going to disk at once.
        if (pages > 0) buffer.reset(si::StorageManager::createNewRandomEvictionsBuffer(*disk, pages, false));
    }
};

// Loading a stored tree needs its identifier, so it is kept as text beside the tree's files. The
// temporary stream closes at the end of the statement.
void save_index_id(const std::string& base, si::id_type id) { std::ofstream(base + ".id") << id; }
si::id_type load_index_id(const std::string& base) {
    // Stays 1 when the .id file cannot be opened.
    si::id_type id = 1;
    std::ifstream(base + ".id") >> id;
    return id;
}

int run_lsi_build(const char* data, long n, std::string base, int pages) {
    bench::Records records = bench::read_records(data, 4, n);
    // The storage manager keeps its pages in .dat and their index in .idx; both go, so the build
    // starts from nothing.
    std::remove((base + ".dat").c_str());
    std::remove((base + ".idx").c_str());
    LsiStorage s;
    s.disk.reset(si::StorageManager::createNewDiskStorageManager(base, kPageSize));
    s.add_buffer(pages);
    si::id_type index_id;
    const double t0 = bench::now_seconds();
    {
        // The inner block destroys the tree while its storage still exists, since closing it
        // writes its header there. The numbers are a fill factor of 0.7, the capacities of inner
        // nodes and leaves, and 2 dimensions; index_id is filled in by the call.
        std::unique_ptr<si::ISpatialIndex> tree(
            si::RTree::createNewRTree(s.top(), 0.7, kCapacity, kCapacity, 2, si::RTree::RV_RSTAR, index_id));
        for (int i = 0; i < records.count(); i++)
            tree->insertData(0, nullptr, region_of(records.at(i)), records.ids[i]);
    }
    // Buffer first, then disk, and both before the clock stops: pages still held back belong to
    // the cost of the build.
    s.buffer.reset();
    s.disk.reset();
    const double t1 = bench::now_seconds();
    save_index_id(base, index_id);
    bench::result("build buffer " + std::to_string(pages), t1 - t0, records.count(), -1, records.count());
    return 0;
}

int run_lsi_str(const char* data, long n, std::string base) {
    bench::Records records = bench::read_records(data, 4, n);
    std::remove((base + ".dat").c_str());
    std::remove((base + ".idx").c_str());
    std::unique_ptr<si::IStorageManager> disk(si::StorageManager::createNewDiskStorageManager(base, kPageSize));
    si::id_type index_id;
    RecordStream stream(records);
    const double t0 = bench::now_seconds();
    {
        // The stream is consumed inside this call, so the tree is complete when it returns and the
        // block just closes it. It works on the disk manager directly, without a buffer.
        std::unique_ptr<si::ISpatialIndex> tree(si::RTree::createAndBulkLoadNewRTree(
            si::RTree::BLM_STR, stream, *disk, 0.7, kCapacity, kCapacity, 2, si::RTree::RV_RSTAR, index_id));
    }
    disk.reset();
    const double t1 = bench::now_seconds();
    save_index_id(base, index_id);
    bench::result("str bulk load", t1 - t0, records.count(), -1, records.count());
    return 0;
}

int run_lsi_queries(std::string base, int pages, const char* small, const char* large, const char* points) {
    const std::string suffix = " buffer " + std::to_string(pages);
    const si::id_type index_id = load_index_id(base);
    // Opens the storage and the tree anew for each figure, so a run does not profit from pages the
    // previous one left in the buffer. The tree is declared after s and is therefore destroyed
    // before it.
    auto timed = [&](const std::string& figure, const bench::Records& q, auto&& one_query) {
        LsiStorage s;
        s.disk.reset(si::StorageManager::loadDiskStorageManager(base));
        s.add_buffer(pages);
        std::unique_ptr<si::ISpatialIndex> tree(si::RTree::loadRTree(s.top(), index_id));
        // Node loads that the buffer did not serve, like a page cache's misses.
        auto reads = [&] {
            // getStatistics allocates a copy for the caller, which has to be deleted here.
            si::IStatistics* st = nullptr;
            tree->getStatistics(&st);
            const uint64_t r = st->getReads();
            delete st;
            // The tree counts a node load wherever it was served from, so the buffer's hits come
            // off: 1000 loads with 850 hits are 150 reads.
            return r - (s.buffer ? s.buffer->getHits() : 0);
        };
        CountingVisitor v;
        // Both counters are running totals. Subtracting this start value leaves out what opening
        // the tree has read.
        const uint64_t r0 = reads();
        const double t0 = bench::now_seconds();
        for (int i = 0; i < q.count(); i++) one_query(*tree, q.at(i), v);
        const double t1 = bench::now_seconds();
        bench::result(figure + suffix, t1 - t0, q.count(), static_cast<double>(reads() - r0),
                      static_cast<double>(v.found));
    };
    auto window = [](si::ISpatialIndex& t, const float* r, CountingVisitor& v) {
        t.intersectsWithQuery(region_of(r), v);
    };
    // The records are read before timed() is entered, and the temporary lives until it returns.
    timed("window small", bench::read_records(small, 4, 0), window);
    timed("window large", bench::read_records(large, 4, 0), window);
    bench::Records p = bench::read_records(points, 4, 0);
    for (int k : {1, 20}) {
        // The lambda carries k itself, so timed() can call window and nearest searches in the same
        // way.
        timed("knn k=" + std::to_string(k), p, [k](si::ISpatialIndex& t, const float* r, CountingVisitor& v) {
            const double c[2] = {r[0], r[2]};
            // The library also reports entries that tie with the k-th distance, so the results per
            // operation can exceed k.
            t.nearestNeighborQuery(static_cast<uint32_t>(k), si::Point(c, 2), v);
        });
    }
    return 0;
}

}  // namespace

// A mode runs only with its exact number of arguments; argc also counts the program and the mode,
// so the five of boost make 7. Anything else falls through to the usage line and exit status 2. An
// N of 0 reads the whole data file.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "boost-file" && argc == 4) return run_boost_file(argv[2], argv[3]);
    if (mode == "boost" && argc == 7) return run_boost(argv[2], std::atol(argv[3]), argv[4], argv[5], argv[6]);
    if (mode == "sqlite-build" && argc == 5) return run_sqlite_build(argv[2], std::atol(argv[3]), argv[4]);
    if (mode == "sqlite-queries" && argc == 5) return run_sqlite_queries(argv[2], argv[3], argv[4]);
    if (mode == "lsi-build" && argc == 6) return run_lsi_build(argv[2], std::atol(argv[3]), argv[4], std::atoi(argv[5]));
    if (mode == "lsi-str" && argc == 5) return run_lsi_str(argv[2], std::atol(argv[3]), argv[4]);
    if (mode == "lsi-queries" && argc == 7)
        return run_lsi_queries(argv[2], std::atoi(argv[3]), argv[4], argv[5], argv[6]);
    std::fprintf(stderr, "usage: see the comment at the top of bench/compare/peer_runner.cpp\n");
    return 2;
}
