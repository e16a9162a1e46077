// The reader of numeric text records: data sets, windows, points and workloads.
//
// Line layouts: one record per line, an integer identifier, then numbers. The fields are
// separated by blanks or tabs (whitespace, the default), by commas (csv) or by single
// tabs (tsv); in csv and tsv the blanks around a field are ignored and an empty field is
// refused, and in csv a field may stand in double quotes.
// Told nothing, the reader takes csv when the first record's line holds a comma and
// whitespace otherwise (well-formed tsv reads the same either way). Blank lines and
// lines whose first non-blank character is '#' are skipped; with a header, the file's
// first line is skipped too. A line may end in "\r\n", and the file may start with a
// UTF-8 byte-order mark.
//
// Reading is strict: a field is a whole number of its kind or the record is malformed,
// and every number must be a finite float. A record holds one of the value counts it
// was told (after the identifier); told none, the first record decides and every later
// one must agree. A line longer than kMaxLineBytes is refused as soon as that many
// bytes have come, so a file without line ends costs no more memory than that. A
// refusal names the file, the line and what is wrong.
//
// The free layout is C's formatted input, as the library's own build from a text file
// reads: the fields of a record and the records themselves are separated by any white
// space, line ends included, so a record may spread over several lines or share one.
// The identifier is read as fscanf's "%d" reads it and every value as " %f" does (a
// '+', hex, "inf", "nan", and out of range to infinity or zero), bit for bit; but a
// field must be one number whole, where fscanf would take a number's start and leave
// the rest for the next field ("1.5.3", "12abc" are refused), and an identifier beyond
// 32 bits is refused rather than cut. The value count is the one count told. A
// refusal's problem() is the reason alone, for the caller's message naming the record
// (records() + 1); a field is bounded like a line.
//
// The reader reads the file descriptor itself, in large blocks, and never seeks: a pipe
// or a terminal reads as a file does. It owns its buffer and value array, which grow to
// the longest line and are then reused: no allocation per record. Given a FILE it does
// not own it, and nothing else may read from it meanwhile; given a path it opens the
// file itself and closes it when it goes. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon {

enum class TextFormat { detect, whitespace, csv, tsv, free };

// How the text of an input file is laid out.
struct InputFormat {
    TextFormat fields = TextFormat::detect;
    bool header = false;  // skip the first line
};

class RecordReader {
public:
    enum class Status { record, end, malformed };

    // A record line holds at most this many bytes, its line end not counted.
    static constexpr std::size_t kMaxLineBytes = std::size_t(1) << 20;

    // counts: the value counts a record may hold; expected: what they mean, for the
    // refusal (for example "a 2-d tree's windows hold 4: low and high per dimension").
    RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts = {}, std::string expected = "",
                 InputFormat format = InputFormat());
    // Opens the file at path itself; open_error() says whether that failed (a folder
    // counts as a file that cannot be opened). Messages name the file by its path.
    RecordReader(const std::string& path, std::vector<int> counts, std::string expected = "",
                 InputFormat format = InputFormat());
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Reads the next record. Status::end after the last one, and for a file without records
    // (then problem() says so too, for the modes that refuse an empty file).
    Status next();
    // The next next() gives the record last read once more (a mode that looked at the
    // first record to decide what the file holds). Requires: next() gave Status::record.
    void read_again() { again_ = true; }
    // New value counts for the records still to come.
    void expect(std::vector<int> counts, std::string expected);

    int id() const { return id_; }
    const float* values() const { return values_.data(); }
    int value_count() const { return value_count_; }
    // 1-based line number of the record last read or refused.
    long long line() const { return line_; }
    long long records() const { return records_; }
    // Bytes consumed so far, for progress against the file's size.
    long long bytes() const { return base_ + static_cast<long long>(begin_); }
    // The field layout in use: the one told, or the one detected at the first record.
    TextFormat format() const { return format_.fields; }
    // "FILE, line N: what is wrong"; in the free layout the reason alone.
    const std::string& problem() const { return problem_; }
    // The last refusal came from the file's reading, not its text.
    bool read_failed() const { return read_failed_; }
    // 0, or the errno of a path that could not be opened (then next() gives Status::end).
    int open_error() const { return open_error_; }
    // The length of a regular file at opening, else 0: for sizing what the records fill.
    long long file_size() const { return file_size_; }

private:
    enum class LineStatus { line, no_more, failed };
    LineStatus read_line(const char*& first, std::size_t& length);
    LineStatus read_field(const char*& first, const char*& last);
    bool refill();
    Status parse(const char* p, const char* end);
    Status next_free();
    Status refuse(const std::string& what);
    Status refuse_free(const char* what);

    int fd_ = -1;
    bool owns_fd_ = false;
    int open_error_ = 0;
    long long file_size_ = 0;
    std::string file_name_;
    std::vector<int> counts_;
    std::string expected_;
    InputFormat format_;
    std::vector<char> buffer_;  // unread bytes are [begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    long long base_ = 0;  // the file offset of buffer_[0]
    bool at_end_ = false;
    bool read_failed_ = false;
    bool again_ = false;
    bool skipped_ = false;  // a comment or a header line was skipped
    std::vector<float> values_;
    int id_ = 0;
    int value_count_ = 0;
    long long line_ = 0;
    long long records_ = 0;
    std::string problem_;
};

}  // namespace quillon
