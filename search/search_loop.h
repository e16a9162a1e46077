// The node loop that every nearest-neighbour search runs, and the parts it is put
// together from: how entries are scored (k-nearest or influence form), where results
// go (a k-element result list or a single result), and the pending-subtree queue of
// each heap discipline.
//
// visit_nodes() owns the walk: it reads the root and then one node at a time by block
// number, hands every entry to the search in slot order, decoded straight from the
// block's bytes into one reused entry (no node object), and then asks the search which
// pending entry to descend into next. The three steps are lambdas,
// so the loop compiles to direct, inlined calls. visit_knn() and visit_influence()
// fill in the entry rules that the k-nearest and the influence searches share across
// disciplines; the window-draining searches state their own. The choice of the next
// node always comes from the search's own file: it is what tells the disciplines apart.
// The scorers, results and queues borrow their buffers, arrays and heap records from the
// search's state and reuse them for every entry, so nothing here allocates per entry
// and, once those have grown, nothing per query. At most one of each is alive at a time.
// Not thread-safe; one search owns them.
#pragma once

#include <algorithm>
#include <cstring>

#include "containers/heap.h"
#include "rtree/rtree.h"
#include "search/nearest_search.h"
#include "search/search_state.h"
#include "search/search_util.h"
#include "storage/coding.h"

namespace quillon {
namespace search_detail {

template <int D, typename OnData, typename OnDir, typename TakeNext>
void walk_nodes(NearestSearch& search, OnData& on_data, OnDir& on_dir, TakeNext& take_next) {
    const int d = D > 0 ? D : search.tree().dimension;
    Entry& e = search.state().walk_entry(d, &search.tree());
    int next = search.tree().root;
    int next_level = -1;  // the root's level is whatever is stored
    while (next != -1) {
        // The bytes stay valid through the entry steps: they read no node.
        const NodeView node = search.tree().read_node_view(next, LevelExpectation::exactly(next_level));
        const int level = node.level();
        const int n = node.count();
        if (level == 0) {
            for (int i = 0; i < n; ++i) {
                node.get<D>(i, e);
                on_data(static_cast<const Entry&>(e));
            }
        } else {
            for (int i = 0; i < n; ++i) {
                node.get<D>(i, e);
                on_dir(static_cast<const Entry&>(e), level);
            }
        }

        const HeapEntry* taken = take_next();
        if (taken == nullptr) break;
        next = taken->child;
        next_level = taken->level - 1;
    }
}

// on_data(entry) for each entry of a data node, on_dir(entry, level) for each entry of
// a directory node; take_next() runs once the node is done with and returns the pending
// entry whose child is read next (expected one level below it), or null to end. The
// entry handed over is valid during the call only.
template <typename OnData, typename OnDir, typename TakeNext>
void visit_nodes(NearestSearch& search, OnData&& on_data, OnDir&& on_dir, TakeNext&& take_next) {
    if (search.tree().dimension == 2) {
        walk_nodes<2>(search, on_data, on_dir, take_next);
    } else {
        walk_nodes<0>(search, on_data, on_dir, take_next);
    }
}

// ---- Scoring ----

// The k-nearest form: kernel(entry buffer, query, null, d), with the reach of the pair.
class KnnScore {
public:
    KnnScore(NearestSearch& search, const float* query, const KernelPair& kernels)
        : d_(search.tree().dimension), query_(query), kernels_(kernels), reach_(kernels),
          data_point_2d_(d_ == 2 && kernels.data == mindist_data_kernel),
          dir_point_2d_(d_ == 2 && kernels.dir == mindist_dir_kernel),
          buffer_(d_, search.state().operand_floats(4 * static_cast<std::size_t>(d_))) {}

    // The 2-d point kernels are computed inline (they read the MBR only), the rest
    // through the kernel on the operand buffer.
    float data(const Entry& e) {
        if (data_point_2d_) return mindist_kernel_2d(e.mbr, query_);
        return kernels_.data(buffer_.load(e.mbr), query_, nullptr, d_);
    }
    float dir(const Entry& e) {
        if (dir_point_2d_) return mindist_kernel_2d(e.mbr, query_);
        return kernels_.dir(buffer_.load(e.mbr), query_, nullptr, d_);
    }
    const Reach& reach() const { return reach_; }

private:
    int d_;
    const float* query_;
    KernelPair kernels_;
    Reach reach_;
    bool data_point_2d_;
    bool dir_point_2d_;
    OperandBuffer buffer_;
};

// What a data-kernel value of exactly 0 does to an influence search.
enum class DataZeros {
    disqualify,  // it counts in the minimum, and a candidate scoring 0 is never recorded
    skip,        // it means "no change" against that member and is left out of the minimum
};

// The influence form: the lowest kernel(member buffer, candidate buffer, query, d) over
// the k members. Directory values always count, zeros included. With skipped zeros a
// data score is never 0, so the zero rule costs nothing there.
class InfluenceScore {
public:
    InfluenceScore(NearestSearch& search, const float* query, const Entry* members, int k, Kernel data_kernel,
                   Kernel dir_kernel, DataZeros zeros)
        : d_(search.tree().dimension), k_(k), query_(query), members_(members), data_kernel_(data_kernel),
          dir_kernel_(dir_kernel), skip_data_zeros_(zeros == DataZeros::skip),
          operands_(search.state().operand_floats(8 * static_cast<std::size_t>(d_))),
          candidate_(d_, operands_), member_(d_, operands_ + 4 * static_cast<std::size_t>(d_)) {}

    // Whether a data entry with this score may become the result.
    bool recordable(float score) const { return skip_data_zeros_ || score != 0.0f; }

    float data(const Entry& e) {
        return influence_score(data_kernel_, candidate_.load(e.mbr), members_, k_, query_, d_, member_,
                               skip_data_zeros_);
    }
    float dir(const Entry& e) {
        return influence_score(dir_kernel_, candidate_.load(e.mbr), members_, k_, query_, d_, member_, false);
    }

private:
    int d_;
    int k_;
    const float* query_;
    const Entry* members_;
    Kernel data_kernel_;
    Kernel dir_kernel_;
    bool skip_data_zeros_;
    float* operands_;  // the two buffers' storage
    OperandBuffer candidate_;
    OperandBuffer member_;
};

// ---- Results ----

// The caller's k result slots with their values, all starting at the reach's start
// (1e20, or above every value); bound() is the k-th value. Only a value below the bound
// may be recorded.
//
// The slots end as record_result, called for each recording, would leave them: the
// recorded entries by value, equal values in the order found, then the slots' former
// contents in their order. Recorded values lie below the start, so the former contents
// only ever move back. The records are kept here in small arrays: the values in rank
// order, each with the number of the record that holds its entry, so a recording moves
// a value and a number per rank behind it and writes its entry once, over the one that
// falls off. They go to the caller's slots when the search ends (also when it ends by a
// failure).
class KnnResults {
public:
    KnnResults(NearestSearch& search, Entry* results, int k, const Reach& reach)
        : results_(results), k_(k), stride_(2 * search.tree().dimension),
          best_(search.state().result_value_floats(static_cast<std::size_t>(k))),
          order_(search.state().result_order_ints(static_cast<std::size_t>(k))),
          held_(search.state().result_records(static_cast<std::size_t>(k))),
          held_mbr_(search.state().result_mbr_floats(static_cast<std::size_t>(k) * stride_)) {
        std::fill(best_, best_ + k, reach.start());
    }
    ~KnnResults() { write_out(); }
    KnnResults(const KnnResults&) = delete;
    KnnResults& operator=(const KnnResults&) = delete;

    float bound() const { return best_[k_ - 1]; }
    void record(const Entry& e, float v) {
        // The record of the value that falls off takes the new entry, or the next free one.
        int j = count_ < k_ ? count_ : k_ - 1;
        const int r = count_ < k_ ? count_ : order_[k_ - 1];
        // A new value goes behind every equal one, so among equals the one found first ranks first.
        while (j > 0 && v < best_[j - 1]) {
            best_[j] = best_[j - 1];
            order_[j] = order_[j - 1];
            --j;
        }
        best_[j] = v;
        order_[j] = r;
        Held& h = held_[r];
        h = Held{e.child, e.level, e.dimension, e.tree, e.child_node};
        h.dimension = e.dimension < stride_ / 2 ? e.dimension : stride_ / 2;  // a node's entries: the tree's
        copy_floats(&held_mbr_[static_cast<std::size_t>(r) * stride_], e.mbr, 2 * h.dimension);
        if (count_ < k_) ++count_;
        ++recorded_;
    }
    // Slots that hold a result (each recording fills one until all k are).
    int filled() const { return recorded_ < k_ ? recorded_ : k_; }

private:
    using Held = SearchState::HeldResult;

    void write_out() {
        for (int r = k_ - 1; r >= count_; --r) results_[r].assign(results_[r - count_]);
        for (int i = 0; i < count_; ++i) {
            Entry& slot = results_[i];
            const int r = order_[i];
            const Held& h = held_[r];
            slot.dimension = h.dimension;
            slot.child = h.child;
            slot.child_node = h.child_node;
            std::memcpy(slot.mbr, &held_mbr_[static_cast<std::size_t>(r) * stride_], sizeof(float) * 2 * h.dimension);
            slot.tree = h.tree;
            slot.level = h.level;
        }
    }

    Entry* results_;
    int k_;
    int stride_;
    // The search's state lends the arrays: k values and k record numbers in rank
    // order, k records, k MBRs.
    float* best_;
    int* order_;
    Held* held_;
    float* held_mbr_;
    int count_ = 0;  // records held, at most k
    int recorded_ = 0;
};

// The caller's single result slot and its score, starting at 1e20.
class InfluenceResult {
public:
    explicit InfluenceResult(Entry* result) : result_(result) {}

    float bound() const { return best_; }
    void record(const Entry& e, float score) { record_result(e, score, result_, &best_, 1); }

private:
    Entry* result_;
    float best_ = kNever;
};

// ---- Pending-subtree queues, one per heap discipline ----
// Each initialises the search's reused heap for its discipline, which empties it.
// push() files an entry of a node of the given level under key; pop() removes the next
// entry into the queue's receiving record and returns it, or null when nothing qualifies.

// Best-first with spill: records carry the entry's MBR. The refill rule says whether
// an overflow list beyond the raised threshold ends the search or is reached.
// While the heap files an entry without sorting (no overflow list in sight) a push
// files it at once; otherwise pushes are held back until the next pop (a node's
// entries at most, as pops come between nodes) and filed in push order with one
// push_run_best_first. Either way the heap ends as one push_best_first per push would
// leave it.
class BestFirstQueue {
public:
    BestFirstQueue(NearestSearch& search, int d, int capacity, float threshold, float page_entries,
                   Refill refill = Refill::once)
        : mbr_floats_(2 * d), refill_(refill), tree_(search.tree()), heap_(search.heap()),
          run_limit_(search.tree().get_capacity()),
          run_(search.state().run_records(static_cast<std::size_t>(run_limit_), d)),
          taken_(search.state().taken) {
        heap_.start_best_first(d, capacity, threshold, truncate_page_entries(page_entries));
        taken_.init(d);
    }

    void push(const Entry& e, float key, int level) {
        pushed_ = true;
        // Filed at once while the heap files without sorting; once one is held, the
        // rest of the node's are too, so they are filed in push order.
        if (held_ == 0 && heap_.file_best_first(key, level, e.child, e.mbr, mbr_floats_)) return;
        if (held_ == run_limit_) file_held();
        make_pending(run_[held_], e, key, level, mbr_floats_);
        ++held_;
    }
    const HeapEntry* pop() {
        if (pushed_) {
            file_held();
            // The nodes at the front are the likeliest to be read next: asked for now,
            // their reads overlap the visits of the ones before them.
            const int ahead = heap_.count() < kAhead ? heap_.count() : kAhead;
            for (int i = 0; i < ahead; i++) tree_.prefetch_node(heap_.upcoming_child(i));
            pushed_ = false;
        }
        return heap_.pop_best_first(taken_, refill_) ? &taken_ : nullptr;
    }
    // The overflow list's simulated page accesses count as I/O like node reads.
    void charge_overflow(NearestSearch& search) {
        file_held();
        search_detail::charge_overflow(search.tree(), heap_);
    }

private:
    void file_held() {
        if (held_ == 0) return;
        heap_.push_run_best_first(run_, held_);
        held_ = 0;
    }

    static constexpr int kAhead = 4;

    int mbr_floats_;
    Refill refill_;
    const RTree& tree_;
    Heap& heap_;  // the search's, re-initialised for this search
    int run_limit_;  // a node's entries at most
    HeapEntry* run_;  // the search's, as the heap
    int held_ = 0;
    bool pushed_ = false;  // since the last pop
    HeapEntry& taken_;
};

// Whether a depth-first queue's records take the entry's MBR along.
enum class QueueMbr { keep, drop };

// Depth-first, (level, key) order. Records always have MBR storage; with QueueMbr::drop
// it is zeroed once instead of being filled for every entry.
class DepthFirstQueue {
public:
    DepthFirstQueue(NearestSearch& search, int d, int capacity, QueueMbr mbr)
        : mbr_floats_(mbr == QueueMbr::keep ? 2 * d : 0), heap_(search.heap()),
          pending_(search.state().pending), taken_(search.state().taken) {
        heap_.start_depth_first(capacity, d);
        pending_.init(d);
        if (mbr == QueueMbr::drop) std::memset(pending_.mbr, 0, sizeof(float) * 2 * d);
        taken_.init(d);
    }

    void push(const Entry& e, float key, int level) {
        make_pending(pending_, e, key, level, mbr_floats_);
        heap_.push_depth_first(pending_);
    }
    const HeapEntry* pop() { return heap_.pop_depth_first(taken_) ? &taken_ : nullptr; }

private:
    int mbr_floats_;
    Heap& heap_;  // the search's, re-initialised for this search
    HeapEntry& pending_;  // the search's, as the heap
    HeapEntry& taken_;
};

// Memory-bounded best-first: records carry no MBR.
class BoundedQueue {
public:
    BoundedQueue(NearestSearch& search, int capacity) : heap_(search.heap()) {
        heap_.start_memory_bounded(capacity, memory_bounded_fanout(search.tree()));
    }

    void push(const Entry& e, float key, int level) {
        make_pending(pending_, e, key, level, 0);
        heap_.push_memory_bounded(pending_);
    }
    // Drops every pending key above bound, then takes the first that fits the free slots.
    const HeapEntry* pop(float bound) { return heap_.pop_memory_bounded(taken_, bound) ? &taken_ : nullptr; }

private:
    Heap& heap_;  // the search's, re-initialised for this search
    // Records without MBR storage, so they cost no allocation.
    HeapEntry pending_;
    HeapEntry taken_;
};

// ---- The node visits of the k-nearest and the influence searches ----
// The rules for entries are the same in every discipline; the discipline brings its
// queue and its choice of the next node.

// A data entry is recorded when its value is strictly below the k-th result value; a
// directory entry is pending when it leads somewhere: with "never", when its value is
// below 1e20 in double precision, so the float sentinel itself (slightly above) does not.
template <typename Queue, typename TakeNext>
void visit_knn(NearestSearch& search, KnnScore& score, KnnResults& best, Queue& queue, TakeNext&& take_next) {
    visit_nodes(
        search,
        [&](const Entry& e) {
            const float v = score.data(e);
            if (v < best.bound()) best.record(e, v);
        },
        [&](const Entry& e, int level) {
            const float v = score.dir(e);
            if (score.reach().leads_somewhere(v)) queue.push(e, v, level);
        },
        take_next);
}

// As visit_knn, with the single result and the score's zero rule.
template <typename Queue, typename TakeNext>
void visit_influence(NearestSearch& search, InfluenceScore& score, InfluenceResult& best, Queue& queue,
                     TakeNext&& take_next) {
    visit_nodes(
        search,
        [&](const Entry& e) {
            const float s = score.data(e);
            if (s < best.bound() && score.recordable(s)) best.record(e, s);
        },
        [&](const Entry& e, int level) {
            const float s = score.dir(e);
            if (below_never(s)) queue.push(e, s, level);
        },
        take_next);
}

}  // namespace search_detail
}  // namespace quillon
