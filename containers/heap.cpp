#include "containers/heap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/error.h"

namespace quillon {

namespace {

// The heap's capacity failures are reported on standard output.
[[noreturn]] void fail_on_stdout(const char* message) { throw Error(ErrorKind::capacity, "", message); }

int checked_stride(int d) {
    if (d < 0) error("Heap: negative dimension\n", true, ErrorKind::bad_argument);
    return 2 * d;
}

}  // namespace

Heap::Heap() : disk(new HeapDisk) {}

void Heap::insert_at(const HeapEntry& e, int pos) { slots_.insert(pos, e); }

void Heap::remove_at(int i) { slots_.erase(i); }

void Heap::cut_above(float bound) { slots_.truncate(slots_.first_not_at_most(bound)); }

void Heap::check_size() {
    if (count() > capacity) fail_on_stdout("heap size exceeded.\n");
}

void Heap::leave_filed_mode() const {
    if (!filed_mode_) return;
    filed_.sort_into(slots_);
    filed_mode_ = false;
}

void Heap::start_best_first(int d, int cap, float thresh, int page_entries) {
    slots_.reset(checked_stride(d));
    filed_.clear(slots_.stride());
    filed_mode_ = true;
    filing_limit_ = std::min<std::size_t>(std::max<std::size_t>(4096, 4 * static_cast<std::size_t>(cap > 0 ? cap : 0)),
                                          0xFFFFFFFFu);
    capacity = cap;
    threshold = thresh;
    step = thresh;
    disk->init(page_entries, d);
}

void Heap::push_best_first(const HeapEntry& e) {
    if (e.mbr == nullptr) error("init HeapEntry before calling BFinsert\n", true, ErrorKind::bad_argument);
    if (filed_mode_) {
        // Lands at its key's place in memory (NaN compares above no threshold).
        if (e.key <= threshold && may_file(1)) {
            filed_.push(e.key, e.level, e.child, e.mbr, 2 * e.dimension);
            return;
        }
        leave_filed_mode();
    }
    if (e.key > threshold) {
        disk->insert(e);
        return;
    }
    const int pos = slots_.first_key_above(e.key);
    if (pos == count() && disk->count() > 0 && disk->first_key() < e.key) {
        // The list's first page is read to see that e belongs behind it.
        disk->io = disk->io < INT32_MAX ? disk->io + 1 : INT32_MAX;
        disk->insert(e);
        return;
    }
    insert_at(e, pos);
    if (count() > capacity) {
        const int last = count() - 1;
        disk->insert(slots_.key(last), slots_.level(last), slots_.child(last), slots_.mbr(last),
                     slots_.stride());
        slots_.truncate(last);
    }
}

// One at a time, an entry reaches the overflow list only when its key lies above the
// threshold (or is NaN, which the merge cannot order), when the list holds entries, or
// when memory overflows. Without any of these each insertion lands at its key's place
// in memory, which is what the merge computes.
void Heap::push_run_best_first(const HeapEntry* run, int n) {
    bool merge = disk->count() == 0 && count() <= capacity - n && !slots_.has_nan();
    for (int i = 0; i < n && merge; ++i) merge = run[i].mbr != nullptr && run[i].key <= threshold;
    if (!merge) {
        for (int i = 0; i < n; ++i) push_best_first(run[i]);
        return;
    }
    if (filed_mode_ && may_file(n)) {
        for (int i = 0; i < n; ++i) filed_.push(run[i].key, run[i].level, run[i].child, run[i].mbr, 2 * run[i].dimension);
        return;
    }
    leave_filed_mode();
    slots_.insert_run(run, n, run_order_);
}

void Heap::raise_threshold(Refill refill) {
    const float raised = threshold + step;
    // A step too small for the threshold's magnitude (or not positive) still moves it.
    threshold = raised > threshold ? raised : std::nextafter(threshold, INFINITY);
    if (refill == Refill::once || disk->count() == 0) return;
    const float first = disk->first_key();
    if (first <= threshold) return;
    // The raises that repeated calls would make, at once: whole steps up to the first key.
    float target = first;
    if (step > 0.0f) {
        const double steps = std::ceil((static_cast<double>(first) - threshold) / step);
        const double stepped = static_cast<double>(threshold) + steps * static_cast<double>(step);
        if (stepped >= first && stepped <= static_cast<double>(std::numeric_limits<float>::max()))
            target = static_cast<float>(stepped) >= first ? static_cast<float>(stepped) : first;
    }
    threshold = target;
}

bool Heap::pop_best_first(HeapEntry& out, Refill refill) {
    if (count() == 0) {
        // Filed mode never meets the overflow list; this keeps it so.
        if (disk->count() > 0) leave_filed_mode();
        // Refill::once: raised once per call, so a list starting above the new
        // threshold reports empty.
        raise_threshold(refill);
        if (disk->take(slots_, capacity, threshold) == 0) return false;
    }
    if (out.mbr == nullptr)
        error("error in BFremove. init HeapEntry before calling BFremove\n", true, ErrorKind::bad_argument);
    if (filed_mode_) {
        filed_.pop(out);
        return true;
    }
    slots_.copy_out(0, out);
    remove_at(0);
    return true;
}

void Heap::start_depth_first(int cap, int d) {
    filed_mode_ = false;
    slots_.reset(checked_stride(d));
    capacity = cap;
}

void Heap::push_depth_first(const HeapEntry& e) {
    insert_at(e, slots_.first_level_key_above(e.level, e.key));
    check_size();
}

bool Heap::pop_depth_first(HeapEntry& out) {
    if (count() == 0) return false;
    slots_.copy_out(0, out);
    remove_at(0);
    return true;
}

void Heap::start_memory_bounded(int cap, int fan) {
    filed_mode_ = false;
    slots_.reset(0);
    capacity = cap;
    fanout = fan;
}

void Heap::push_memory_bounded(const HeapEntry& e) {
    insert_at(e, slots_.first_key_above(e.key));
    check_size();
}

bool Heap::pop_memory_bounded(HeapEntry& out, float bound) {
    cut_above(bound);
    if (count() == 0) return false;
    const int free_slots = capacity - count();
    for (int i = 0; i < count(); ++i) {
        // Signed 32-bit arithmetic with wrap-around, without relying on overflow.
        const std::int64_t need64 =
            (static_cast<std::int64_t>(fanout) - 1) * (static_cast<std::int64_t>(slots_.level(i)) - 1);
        const auto need = static_cast<std::int32_t>(static_cast<std::uint32_t>(need64));
        if (free_slots > need) {
            slots_.copy_out(i, out);
            remove_at(i);
            return true;
        }
    }
    fail_on_stdout("Error detected in HBremove\n");
}

}  // namespace quillon
