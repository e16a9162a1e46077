#include "records/record_reader.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "records/float_chars.h"

namespace quillon {

namespace {

// Bytes asked of the file per read.
constexpr std::size_t kChunk = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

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

}  // namespace

const char* format_name(TextFormat format) {
    switch (format) {
    case TextFormat::whitespace: return "whitespace";
    case TextFormat::csv: return "csv";
    case TextFormat::tsv: return "tsv";
    case TextFormat::detect: break;
    }
    return "detect";
}

RecordReader::RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts, std::string expected,
                           InputFormat format)
    : file_(file),
      file_name_(std::move(file_name)),
      counts_(std::move(counts)),
      expected_(std::move(expected)),
      format_(format),
      buffer_(kChunk) {}

void RecordReader::expect(std::vector<int> counts, std::string expected) {
    counts_ = std::move(counts);
    expected_ = std::move(expected);
}

RecordReader::Status RecordReader::refuse(const std::string& what) {
    problem_ = file_name_ + ", line " + std::to_string(line_) + ": " + what;
    return MALFORMED;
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
            bytes_ += static_cast<long long>(hit != nullptr ? length + 1 : length);
            line_++;
            if (length > kMaxLineBytes) {
                refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes; a record line holds at most 1 MiB");
                return FAILED;
            }
            return LINE;
        }
        if (at_end_) return NO_MORE;
        if (end_ - begin_ > kMaxLineBytes) {
            line_++;
            refuse("longer than " + std::to_string(kMaxLineBytes) + " bytes; a record line holds at most 1 MiB");
            return FAILED;
        }
        // Keep the unfinished line at the front and read behind it.
        scanned = end_ - begin_;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buffer_.size() - end_ < kChunk) buffer_.resize(end_ + kChunk);
        ssize_t got;
        do {
            got = ::read(::fileno(file_), buffer_.data() + end_, buffer_.size() - end_);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            problem_ = file_name_ + ": read failed after line " + std::to_string(line_) + ": " + std::strerror(errno);
            return FAILED;
        }
        if (got == 0) at_end_ = true;
        end_ += static_cast<std::size_t>(got);
    }
}

RecordReader::Status RecordReader::next() {
    if (again_) {
        again_ = false;
        return RECORD;
    }
    for (;;) {
        const char* p = nullptr;
        std::size_t length = 0;
        const LineStatus ls = read_line(p, length);
        if (ls == FAILED) return MALFORMED;
        if (ls == NO_MORE) {
            if (records_ == 0)
                problem_ = file_name_ + (skipped_ ? ": no records (only comments or a header line)"
                                                  : ": no records (the file is empty)");
            return END;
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
    cut.next(first, last);  // a line that is not blank has a first field
    if (first == last) return refuse("the identifier is empty");
    {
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
    while (cut.next(first, last)) {
        if (first == last) return refuse("value " + std::to_string(n + 1) + " is empty");
        const char* digits = skip_plus(first, last);
        float f = 0.0f;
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
    return RECORD;
}

}  // namespace quillon
