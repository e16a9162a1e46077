/*
 * Turns each line into an identifier and floats in one pass: next() fetches a line, parses its
 * tokens in place, checks how many values it found and only then counts the record. The identifier
 * and values are overwritten during parsing, so after a refusal they may hold parts of the refused
 * line, while value_count_ and records_ still describe the accepted ones. Failed checks on a line
 * end through refuse(), which sets the problem text and yields MALFORMED.
 */
#include "text/record_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <stdio.h>  // getline

#include "text/float_chars.h"

namespace quillon {

namespace {

// Counting '\r' as blank is what lets lines end in "\r\n".
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The cut at 40 characters keeps a huge token from flooding the message.
std::string quoted(const char* first, const char* last) {
    std::string tok(first, last);
    return "'" + (tok.size() > 40 ? tok.substr(0, 40) + "..." : tok) + "'";
}

// A leading '+' is a plain number to a person; from_chars does not take it.
const char* skip_plus(const char* first, const char* last) {
    // "+5" is parsed as "5", but "+-5", "++5" and a lone "+" keep their plus and so fail to parse.
    return last - first > 1 && *first == '+' && first[1] != '-' && first[1] != '+' ? first + 1 : first;
}

}  // namespace

RecordReader::RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts, std::string expected)
    : file_(file), file_name_(std::move(file_name)), counts_(std::move(counts)), expected_(std::move(expected)) {}

// getline allocates the buffer with malloc, so it is released with free.
RecordReader::~RecordReader() { std::free(line_buffer_); }

RecordReader::Status RecordReader::refuse(const std::string& what) {
    problem_ = file_name_ + ", line " + std::to_string(line_) + ": " + what;
    return MALFORMED;
}

RecordReader::Status RecordReader::next() {
    for (;;) {
        // Cleared so that a read error is not explained by an older errno; EIO stands in when the
        // failure sets none.
        errno = 0;
        const ssize_t got = ::getline(&line_buffer_, &line_capacity_, file_);
        if (got < 0) {
            if (std::ferror(file_)) {
                problem_ = file_name_ + ": read failed after line " + std::to_string(line_) + ": " +
                           std::strerror(errno != 0 ? errno : EIO);
                return MALFORMED;
            }
            if (records_ == 0) problem_ = file_name_ + ": no records (the file is empty)";
            return END;
        }
        // Counted before blank lines are skipped, so the numbers match the file's own lines.
        line_++;
        bytes_ += got;
        const char* p = line_buffer_;
        const char* end = line_buffer_ + got;
        // The last line of a file may lack its newline.
        if (end > p && end[-1] == '\n') --end;
        if (std::memchr(p, '\0', static_cast<std::size_t>(end - p)) != nullptr)
            return refuse("a zero byte: this is not a text file");

        // The identifier.
        while (p < end && is_blank(*p)) ++p;
        if (p == end) continue;  // a blank line
        const char* tok_end = p;
        while (tok_end < end && !is_blank(*tok_end)) ++tok_end;
        {
            const char* first = skip_plus(p, tok_end);
            long long v = 0;
            auto r = std::from_chars(first, tok_end, v);
            // A parse that stops early is refused here: "12a" and "1.5" both leave characters
            // after the integer.
            if (r.ptr != tok_end || r.ec == std::errc::invalid_argument)
                return refuse("the identifier " + quoted(p, tok_end) + " is not an integer");
            // 3000000000 fits the long long but not the int; a number too long even for 64 bits
            // arrives as an error code.
            if (r.ec != std::errc() || v < -2147483647LL - 1 || v > 2147483647LL)
                return refuse("the identifier " + quoted(p, tok_end) + " does not fit 32 bits");
            id_ = static_cast<int>(v);
        }
        p = tok_end;

        // The values.
        int n = 0;
        for (;;) {
            while (p < end && is_blank(*p)) ++p;
            if (p == end) break;
            tok_end = p;
            while (tok_end < end && !is_blank(*tok_end)) ++tok_end;
            const char* first = skip_plus(p, tok_end);
            float f = 0.0f;
            auto r = float_from_chars(first, tok_end, f);
            if (r.ptr != tok_end || r.ec == std::errc::invalid_argument)
                return refuse("value " + std::to_string(n + 1) + ", " + quoted(p, tok_end) + ", is not a number");
            // An infinity or NaN can parse without an error, so the value itself is tested too.
            if (r.ec != std::errc() || !std::isfinite(f))
                return refuse("value " + std::to_string(n + 1) + ", " + quoted(p, tok_end) +
                              ", is not a finite float");
            // n grows by one per stored value and never passes values_.size(), so appending
            // suffices. The array does not shrink after a longer record; value_count_ tells how
            // much of it is current.
            if (static_cast<std::size_t>(n) == values_.size()) values_.push_back(f);
            else values_[static_cast<std::size_t>(n)] = f;
            ++n;
            p = tok_end;
        }

        // Without told counts any n passes here. With {2, 4}, a line of 3 values is refused.
        bool count_ok = counts_.empty();
        for (int c : counts_) count_ok = count_ok || c == n;
        const std::string what = std::to_string(n) + (n == 1 ? " number" : " numbers") + " after the identifier";
        if (!count_ok) return refuse(what + (expected_.empty() ? "" : "; " + expected_));
        // Accepting this first record would fix the count at zero for the whole file. Where the
        // told counts include 0, a bare identifier is allowed.
        if (counts_.empty() && records_ == 0 && n == 0) return refuse("an identifier without numbers");
        // This holds for told counts as well: with {2, 4}, a file that begins with 4 values may
        // not switch to 2.
        if (records_ > 0 && n != value_count_)
            return refuse(what + ", but the records above hold " + std::to_string(value_count_));
        value_count_ = n;
        records_++;
        return RECORD;
    }
}

}  // namespace quillon
