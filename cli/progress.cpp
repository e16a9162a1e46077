/*
 * Draws a status line on standard error that overwrites itself with carriage returns. update()
 * decides whether a redraw is due and passes the counts and elapsed seconds to draw(), which
 * composes the text. The width left by one draw lets the next draw, or finish(), blank what is
 * still on the terminal.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "cli/arg_parser.h"

namespace quillon {

std::string grouped(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i++) {
        // A comma goes where the digits still to come are a multiple of three: 1234567 gets one
        // before the 2 and the 5. The i > 0 test keeps 123456 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

namespace {

std::string duration(double s) {
    // Rounding comes before the unit is chosen, so 59.6 gives "1 min 0 s", not "60 s".
    long long t = static_cast<long long>(s + 0.5);
    if (t < 60) return std::to_string(t) + " s";
    if (t < 3600) return std::to_string(t / 60) + " min " + std::to_string(t % 60) + " s";
    return std::to_string(t / 3600) + " h " + std::to_string(t % 3600 / 60) + " min";
}

}  // namespace

Progress::Progress(std::string what, std::string unit, long long total, bool total_is_bytes)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      total_(total),
      total_is_bytes_(total_is_bytes),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {
    long long ms = 0;
    const char* env = std::getenv("QUILLON_PROGRESS_DELAY_MS");
    // A malformed or out-of-range value leaves the default delay in place.
    if (env != nullptr && parse_integer(env, 0, 3600000, ms)) delay_ = std::chrono::milliseconds(ms);
}

Progress::~Progress() { finish(); }

void Progress::update(long long done, long long bytes_done) {
    if (!enabled_ || ((++calls_ & 255u) != 0 && delay_.count() > 0)) return;
    const auto now = std::chrono::steady_clock::now();
    // The first line only after the delay: short runs show nothing.
    const auto wait = drawn_ ? std::min(delay_, std::chrono::milliseconds(250)) : delay_;
    if (now - last_draw_ < wait) return;
    last_draw_ = now;
    draw(done, bytes_done, std::chrono::duration<double>(now - start_).count());
}

void Progress::draw(long long done, long long bytes_done, double seconds) {
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::string line = what_ + ": " + grouped(done);
    double fraction = -1.0;
    if (total_ > 0 && !total_is_bytes_) {
        line += " of " + grouped(total_) + " " + unit_;
        fraction = static_cast<double>(done) / static_cast<double>(total_);
    } else if (total_ > 0) {
        fraction = static_cast<double>(bytes_done) / static_cast<double>(total_);
        // The total is extrapolated from the share of bytes read: 1000 records at 25 % give
        // "~4,000". A zero share would divide by zero.
        if (fraction > 0) line += " of ~" + grouped(static_cast<long long>(static_cast<double>(done) / fraction));
        line += " " + unit_;
    } else {
        line += " " + unit_;
    }
    if (fraction >= 0) line += " (" + std::to_string(static_cast<int>(fraction * 100.0)) + " %)";
    line += ", " + grouped(static_cast<long long>(rate)) + "/s";
    // Assumes a steady pace: 30 s spent at 25 % leaves 90 s, shown as "1 min 30 s left".
    if (fraction > 0 && fraction < 1) line += ", " + duration(seconds * (1.0 - fraction) / fraction) + " left";
    const std::size_t width = line.size();
    // Spaces cover the tail of a longer previous line; the stored width excludes them.
    if (width < last_width_) line += std::string(last_width_ - width, ' ');
    last_width_ = width;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    // Makes a second call harmless, as when the destructor follows an explicit finish().
    if (!drawn_) return;
    std::fprintf(stderr, "\r%s\r", std::string(last_width_, ' ').c_str());
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace quillon
