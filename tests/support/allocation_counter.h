// A replacement of the global allocation functions that counts the allocations made
// while counting is switched on, for tests that prove a path allocates nothing.
//
// It defines the replaceable operator new and delete functions (plain, array, nothrow,
// aligned and sized forms), all forwarding to malloc / aligned_alloc and free, so memory
// from any form may go back through any matching delete and a sanitizer's malloc
// checks still apply. Include it in exactly one file of an executable, and give that
// executable to no other test: the replacement is program-wide. The count is global,
// not per thread; count on one thread only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace quillon {
namespace allocation_counter {

inline std::atomic<bool> counting{false};
inline std::atomic<long> allocations{0};

// Counts the allocations made during its life.
class Scope {
public:
    Scope() : start_(allocations.load()) { counting = true; }
    ~Scope() { counting = false; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    long count() const { return allocations.load() - start_; }

private:
    long start_;
};

inline void* take(std::size_t n, std::size_t alignment) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) n = 1;
    void* p;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(n);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment.
        p = std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment);
    }
    return p;
}

inline void* take_or_throw(std::size_t n, std::size_t alignment) {
    void* p = take(n, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace allocation_counter
}  // namespace quillon

void* operator new(std::size_t n) { return quillon::allocation_counter::take_or_throw(n, 0); }
void* operator new[](std::size_t n) { return quillon::allocation_counter::take_or_throw(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return quillon::allocation_counter::take(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return quillon::allocation_counter::take(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return quillon::allocation_counter::take_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return quillon::allocation_counter::take_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return quillon::allocation_counter::take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return quillon::allocation_counter::take(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
