#include "records/record_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "records/float_chars.h"

namespace quillon {

namespace {

// Bytes asked of the file per read: large, so that a big data set costs few calls.
constexpr std::size_t kChunk = 1 << 20;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// White space as C's formatted input knows it: blanks, tabs and line ends.
bool is_space(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') < 5; }

// The length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const std::size_t n = p[0] >= 0xf0 && p[0] <= 0xf4 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 && p[0] < 0xe0 ? 2 : 0;
    if (n == 0 || n > static_cast<std::size_t>(end - p)) return 0;
    for (std::size_t i = 1; i < n; i++)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return n;
}

// A field as a message shows it: at most 40 bytes, control bytes and bytes that are no
// UTF-8 as \xNN, so that a binary file's bytes cannot drive the terminal.
std::string quoted(const char* first, const char* last) {
    const bool cut = last - first > 40;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(first);
    const unsigned char* end = p + (cut ? 40 : last - first);
    std::string out = "'";
    while (p < end) {
        if (*p >= 0x20 && *p < 0x7f) {
            out += static_cast<char>(*p++);
        } else if (std::size_t n = *p >= 0x80 ? utf8_sequence(p, end) : 0) {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        } else {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[*p >> 4];
            out += digits[*p++ & 15];
        }
    }
    return out + (cut ? "...'" : "'");
}

// A leading '+' is a plain number to a person; from_chars does not take it.
const char* skip_plus(const char* first, const char* last) {
    return last - first > 1 && *first == '+' && first[1] != '-' && first[1] != '+' ? first + 1 : first;
}

// Cuts the next field of a line. p walks the line; `more` says whether a delimited
// line still has a field (after a separator one always follows, if only an empty one).
struct FieldCutter {
    char delimiter;  // 0: whitespace
    const char* p;
    const char* end;
    bool more = true;

    // The quick path of the whitespace layout: a plain decimal field taken whole in one
    // pass. False, nothing taken, for any other field: next() then cuts it.
    bool quick(float& value) {
        if (delimiter != 0) return false;
        while (p < end && is_blank(*p)) ++p;
        const char* q = p < end ? scan_decimal(p, end, value) : nullptr;
        if (q == nullptr || (q < end && !is_blank(*q))) return false;
        p = q;
        return true;
    }
    // The same for an identifier of at most nine digits, the common case.
    bool quick(int& value) {
        if (delimiter != 0) return false;
        const char* q = p;
        const bool negative = q < end && *q == '-';
        if (negative) ++q;
        const char* digits = q;
        int v = 0;
        for (; q < end && q - digits < 9 && static_cast<unsigned>(*q - '0') < 10; ++q) v = v * 10 + (*q - '0');
        if (q == digits || (q < end && !is_blank(*q))) return false;
        value = negative ? -v : v;
        p = q;
        return true;
    }

    bool next(const char*& first, const char*& last) {
        if (delimiter == 0) {
            while (p < end && is_blank(*p)) ++p;
            if (p == end) return false;
            first = p;
            while (p < end && !is_blank(*p)) ++p;
            last = p;
            return true;
        }
        if (!more) return false;
        const void* hit = std::memchr(p, delimiter, static_cast<std::size_t>(end - p));
        const char* sep = hit != nullptr ? static_cast<const char*>(hit) : end;
        first = p;
        last = sep;
        while (first < last && is_blank(*first)) ++first;
        while (last > first && is_blank(last[-1])) --last;
        // A quoted field ("12"), as spreadsheets and GDAL write them.
        if (delimiter == ',' && last - first >= 2 && *first == '"' && last[-1] == '"') {
            ++first;
            --last;
        }
        more = sep != end;
        p = more ? sep + 1 : end;
        return true;
    }
};


// An identifier as fscanf's "%d" reads it: an optional sign, then decimal digits, the
// whole field. False for anything else or beyond 32 bits (`too_large` then says so).
bool scanf_int(const char* p, const char* last, int& value, bool& too_large) {
    too_large = false;
    const bool negative = p < last && *p == '-';
    if (p < last && (*p == '-' || *p == '+')) ++p;
    if (p == last) return false;
    long long v = 0;
    for (; p < last; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (digit > 9) return false;
        if (v <= 2147483648LL) v = v * 10 + digit;
    }
    if (negative) v = -v;
    if (v < -2147483647LL - 1 || v > 2147483647LL) {
        too_large = true;
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

// A value as fscanf's " %f" reads it, the whole field: the value strtof gives, which is
// what glibc's scanf stores, out of range included. Plain decimals take the quick path,
// which rounds as strtof does.
bool scanf_float(const char* first, const char* last, float& value) {
    const char* p = first;
    if (last - p > 1 && *p == '+' && p[1] != '-' && p[1] != '+') ++p;
    if (plain_decimal(p, last, value)) return true;
    // scanf takes no "nan(...)" payload, which strtof would.
    if (std::memchr(first, '(', static_cast<std::size_t>(last - first)) != nullptr) return false;
    return strtof_whole(first, last, value);
}

}  // namespace

RecordReader::RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts, std::string expected,
                           InputFormat format)
    : fd_(::fileno(file)),
      file_name_(std::move(file_name)),
      counts_(std::move(counts)),
      expected_(std::move(expected)),
      format_(format),
      buffer_(kChunk) {
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = static_cast<long long>(st.st_size);
    if (format_.fields == TextFormat::free) line_ = 1;
}

RecordReader::RecordReader(const std::string& path, std::vector<int> counts, std::string expected,
                           InputFormat format)
    : file_name_(path), counts_(std::move(counts)), expected_(std::move(expected)), format_(format) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    struct stat st;
    if (fd_ < 0) {
        open_error_ = errno;
    } else if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
        open_error_ = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd_);
        fd_ = -1;
    } else {
        owns_fd_ = true;
        if (S_ISREG(st.st_mode)) file_size_ = static_cast<long long>(st.st_size);
        buffer_.resize(kChunk);
    }
    at_end_ = fd_ < 0;
    if (format_.fields == TextFormat::free) line_ = 1;
}

RecordReader::~RecordReader() {
    if (owns_fd_) ::close(fd_);
}

void RecordReader::expect(std::vector<int> counts, std::string expected) {
    counts_ = std::move(counts);
    expected_ = std::move(expected);
}

RecordReader::Status RecordReader::refuse(const std::string& what) {
    problem_ = file_name_ + ", line " + std::to_string(line_) + ": " + what;
    return Status::malformed;
}

RecordReader::Status RecordReader::refuse_free(const char* what) {
    problem_ = what;
    return Status::malformed;
}

// Keeps the unread bytes at the front of the buffer and reads behind them. False, with
// the problem set, when the reading fails.
bool RecordReader::refill() {
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        base_ += static_cast<long long>(begin_);
        begin_ = 0;
    }
    if (buffer_.size() - end_ < kChunk) buffer_.resize(end_ + kChunk);
    ssize_t got;
    do {
        got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        read_failed_ = true;
        problem_ = format_.fields == TextFormat::free
                       ? std::string("the file cannot be read: ") + std::strerror(errno)
                       : file_name_ + ": read failed after line " + std::to_string(line_) + ": " + std::strerror(errno);
        return false;
    }
    if (got == 0) at_end_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
}

// The next line, without its line end, at first: valid until the next call.
RecordReader::LineStatus RecordReader::read_line(const char*& first, std::size_t& length) {
    std::size_t scanned = begin_;  // no line end before this
    for (;;) {
        const void* hit = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
        if (hit != nullptr || (at_end_ && end_ > begin_)) {
            const char* nl = hit != nullptr ? static_cast<const char*>(hit) : buffer_.data() + end_;
            first = buffer_.data() + begin_;
            length = static_cast<std::size_t>(nl - first);
            begin_ += hit != nullptr ? length + 1 : length;
            line_++;
            if (length > kMaxLineBytes) {
                refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes; a record line holds at most 1 MiB");
                return LineStatus::failed;
            }
            return LineStatus::line;
        }
        if (at_end_) return LineStatus::no_more;
        if (end_ - begin_ > kMaxLineBytes) {
            line_++;
            refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes; a record line holds at most 1 MiB");
            return LineStatus::failed;
        }
        scanned = end_ - begin_;
        if (!refill()) return LineStatus::failed;
    }
}

// The next field of the free layout, at [first, last): valid until the next call.
// LineStatus::no_more when only white space is left.
RecordReader::LineStatus RecordReader::read_field(const char*& first, const char*& last) {
    for (;;) {
        const char* b = buffer_.data();
        while (begin_ < end_ && is_space(b[begin_])) {
            if (b[begin_] == '\n') line_++;
            ++begin_;
        }
        if (begin_ < end_) break;
        if (at_end_) return LineStatus::no_more;
        if (!refill()) return LineStatus::failed;
    }
    std::size_t scanned = begin_;
    for (;;) {
        const char* b = buffer_.data();
        while (scanned < end_ && !is_space(b[scanned])) ++scanned;
        if (scanned - begin_ > kMaxLineBytes) {
            refuse_free("a field is longer than 1048576 bytes");
            return LineStatus::failed;
        }
        if (scanned < end_ || at_end_) break;
        const std::size_t offset = scanned - begin_;
        if (!refill()) return LineStatus::failed;
        scanned = begin_ + offset;
    }
    first = buffer_.data() + begin_;
    last = buffer_.data() + scanned;
    begin_ = scanned;
    return LineStatus::line;
}

RecordReader::Status RecordReader::next() {
    if (again_) {
        again_ = false;
        return Status::record;
    }
    if (fd_ < 0) return Status::end;
    if (format_.fields == TextFormat::free) return next_free();
    for (;;) {
        const char* p = nullptr;
        std::size_t length = 0;
        const LineStatus ls = read_line(p, length);
        if (ls == LineStatus::failed) return Status::malformed;
        if (ls == LineStatus::no_more) {
            if (records_ == 0)
                problem_ = file_name_ + (skipped_ ? ": no records (only comments or a header line)"
                                                  : ": no records (the file is empty)");
            return Status::end;
        }
        // A byte-order mark, as spreadsheets put before a CSV file's first line.
        if (line_ == 1 && length >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
            p += 3;
            length -= 3;
        }
        if (line_ == 1 && format_.header) {
            skipped_ = true;
            continue;
        }
        if (length > 0 && p[length - 1] == '\r') --length;
        if (std::memchr(p, '\0', length) != nullptr) return refuse("a zero byte: this is not a text file");
        const char* end = p + length;
        const char* q = p;
        while (q < end && is_blank(*q)) ++q;
        if (q == end) continue;  // a blank line
        if (*q == '#') {
            skipped_ = true;
            continue;
        }
        if (format_.fields == TextFormat::detect)
            format_.fields = std::memchr(q, ',', static_cast<std::size_t>(end - q)) != nullptr ? TextFormat::csv
                                                                                               : TextFormat::whitespace;
        return parse(q, end);
    }
}

RecordReader::Status RecordReader::parse(const char* p, const char* end) {
    FieldCutter cut{format_.fields == TextFormat::csv ? ',' : format_.fields == TextFormat::tsv ? '\t' : '\0', p,
                    end};
    const char* first = nullptr;
    const char* last = nullptr;
    if (!cut.quick(id_)) {
        cut.next(first, last);  // a line that is not blank has a first field
        if (first == last) return refuse("the identifier is empty");
        const char* digits = skip_plus(first, last);
        long long v = 0;
        auto r = std::from_chars(digits, last, v);
        if (r.ptr != last || r.ec == std::errc::invalid_argument) {
            std::string why = "the identifier " + quoted(first, last) + " is not an integer";
            if (format_.fields == TextFormat::whitespace && std::memchr(first, ',', last - first) != nullptr)
                why += " (--format csv reads comma-separated fields)";
            else if (line_ == 1 && !format_.header && std::isalpha(static_cast<unsigned char>(*first)))
                why += " (--header skips a header line)";
            return refuse(why);
        }
        if (r.ec != std::errc() || v < -2147483647LL - 1 || v > 2147483647LL)
            return refuse("the identifier " + quoted(first, last) + " does not fit 32 bits");
        id_ = static_cast<int>(v);
    }

    int n = 0;
    for (;;) {
        float quick = 0.0f;
        if (cut.quick(quick)) {
            if (static_cast<std::size_t>(n) == values_.size()) values_.push_back(quick);
            else values_[static_cast<std::size_t>(n)] = quick;
            ++n;
            continue;
        }
        if (!cut.next(first, last)) break;
        if (first == last) return refuse("value " + std::to_string(n + 1) + " is empty");
        const char* digits = skip_plus(first, last);
        float f = 0.0f;
        if (plain_decimal(digits, last, f)) {
            if (static_cast<std::size_t>(n) == values_.size()) values_.push_back(f);
            else values_[static_cast<std::size_t>(n)] = f;
            ++n;
            continue;
        }
        auto r = float_from_chars(digits, last, f);
        if (r.ptr != last || r.ec == std::errc::invalid_argument)
            return refuse("value " + std::to_string(n + 1) + ", " + quoted(first, last) + ", is not a number");
        if (r.ec != std::errc() || !std::isfinite(f))
            return refuse("value " + std::to_string(n + 1) + ", " + quoted(first, last) + ", is not a finite float");
        if (static_cast<std::size_t>(n) == values_.size()) values_.push_back(f);
        else values_[static_cast<std::size_t>(n)] = f;
        ++n;
    }

    bool count_ok = counts_.empty();
    for (int c : counts_) count_ok = count_ok || c == n;
    const bool agrees = records_ == 0 || n == value_count_;
    if (!count_ok || !agrees || (counts_.empty() && records_ == 0 && n == 0)) {
        if (counts_.empty() && records_ == 0 && n == 0) return refuse("an identifier without numbers");
        const std::string what = std::to_string(n) + (n == 1 ? " number" : " numbers") + " after the identifier";
        if (!count_ok) return refuse(what + (expected_.empty() ? "" : "; " + expected_));
        return refuse(what + ", but the records above hold " + std::to_string(value_count_));
    }
    value_count_ = n;
    records_++;
    return Status::record;
}

RecordReader::Status RecordReader::next_free() {
    // Requires: one value count.
    const int count = counts_.front();
    if (values_.size() < static_cast<std::size_t>(count)) values_.resize(static_cast<std::size_t>(count));
    const char* first = nullptr;
    const char* last = nullptr;
    LineStatus ls = read_field(first, last);
    if (ls == LineStatus::failed) return Status::malformed;
    if (ls == LineStatus::no_more) return Status::end;
    bool too_large = false;
    if (!scanf_int(first, last, id_, too_large))
        return refuse_free(too_large ? "the identifier does not fit 32 bits" : "the identifier is not a number");
    for (int i = 0; i < count; i++) {
        ls = read_field(first, last);
        if (ls == LineStatus::failed) return Status::malformed;
        if (ls == LineStatus::no_more) return refuse_free("the record is cut short by the end of the file");
        if (!scanf_float(first, last, values_[static_cast<std::size_t>(i)]))
            return refuse_free("a coordinate is not a number");
    }
    value_count_ = count;
    records_++;
    return Status::record;
}

}  // namespace quillon
