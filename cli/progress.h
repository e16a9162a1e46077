// A progress line for long work, on the error stream, only when that stream is a
// terminal: done / total, rate, time left, redrawn in place at most four times a
// second and cleared at the end. Off a terminal it prints nothing, so logs stay clean.
// update() is cheap enough for every record (it looks at the clock every 256 calls).
// The first line appears after half a second of work; QUILLON_PROGRESS_DELAY_MS in
// the environment sets another delay (0: from the first update on).
// Not thread-safe; one owner.
#pragma once

#include <chrono>
#include <string>

namespace quillon {

class Progress {
public:
    // what: the line's prefix ("quillon build"); unit: what is counted ("records").
    // total: the count expected, or the input's size in bytes when total_is_bytes
    // (the count is then estimated from the bytes read); 0: unknown.
    Progress(std::string what, std::string unit, long long total, bool total_is_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(long long done, long long bytes_done = 0);
    // Clears the line (if one was drawn).
    void finish();

    // Whether a line is shown at all (stderr is a terminal).
    bool shown() const { return enabled_; }

private:
    void draw(long long done, long long bytes_done, double seconds);

    std::string what_;
    std::string unit_;
    long long total_;
    bool total_is_bytes_;
    bool enabled_;
    bool drawn_ = false;
    unsigned calls_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    std::size_t last_width_ = 0;
    std::chrono::milliseconds delay_{500};
};

// 1234567 as "1,234,567".
std::string grouped(long long n);

}  // namespace quillon
