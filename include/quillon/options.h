// How an index opens and how its searches run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace quillon {

// The largest page cache an index takes, in blocks: beyond it a cache would not fit any
// sensible memory.
constexpr int kMaxCacheBlocks = 10000000;

// Opening or creating an index. A tree open for changes holds the file's exclusive
// lock and changes it in transactions (a rollback journal beside the file); a read-only
// tree holds a shared lock, so any number of readers work at once, and never writes.
struct Options {
    // Bytes per block of a new tree file (at most 65536); a stored tree keeps its own.
    int block_length = 1024;
    // The page cache in front of the file, in blocks. 0: none, so every node read is I/O.
    int cache_blocks = 0;
    // No page cache object at all (cache_blocks unread): every node is read from and
    // written to the file directly, and io() stays 0. For one walk of the whole tree, or
    // updates that need no meter; the tree file is the same as with a cache.
    bool no_cache = false;
    // open() only: read, never write, beside other readers.
    bool read_only = false;
    // Wait for another process's lock instead of failing with "... is in use by another process".
    bool wait = false;
    // false skips every fsync: faster, but a power loss may undo committed work.
    bool sync = true;
    // Bytes of the tree's blocks an index open for changes keeps in memory between
    // commits, below the page cache (which alone counts I/O), so that a changed block is
    // written once, at commit. 0 writes every block as the cache lets it go. The tree file
    // and the I/O are the same either way.
    std::size_t memory_bytes = std::size_t{64} << 20;
    // Where the index's own lines go ("BlockFile Version 1.0" when the file opens, the
    // statistics line "This R-Tree contains ..." when the tree closes). nullptr, the
    // default: nowhere.
    std::FILE* report = nullptr;
};

// The three ways a nearest-neighbour search walks the tree.
enum class Discipline { best_first, depth_first, memory_bounded };
// The kernel pairs a search can be given, by name.
enum class KernelFamily { point, window, influence, box };
// The orders a packed tree lays its nodes out in: Sort-Tile-Recursive, Hilbert curve.
enum class PackMethod { str, hilbert };

// "bf", "df", "hb"; "point", "window", "influence", "box"; "str", "hilbert". Each throws a
// bad-argument Error for any other name.
Discipline discipline_named(const std::string& name);
KernelFamily kernels_named(const std::string& name);
PackMethod pack_method_named(const std::string& name);

// The heap capacity a search of that discipline gets when SearchOptions::heap_capacity is 0.
int default_heap_capacity(Discipline discipline);

// The largest k a k-nearest search is asked for, on the command line and from Python:
// a search holds k result slots.
constexpr int kMaxNeighbours = 1000000;

struct SearchOptions {
    Discipline discipline = Discipline::best_first;
    KernelFamily kernels = KernelFamily::point;
    // Heap capacity in entries; 0 takes the default of the discipline (1000 for
    // best-first, whose overflow is charged as pages of 30 entries; 10000 otherwise).
    int heap_capacity = 0;
    // After the k-nearest part, window-query the subtrees beyond the k-th value
    // (best-first and depth-first only); the window is the query's box.
    bool drain = false;
};

}  // namespace quillon
