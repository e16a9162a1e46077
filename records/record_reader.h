// The reader of numeric text records: data sets, windows, points and workloads.
//
// One record per line: an integer identifier, then numbers. The fields are separated
// by blanks or tabs (whitespace, the default), by commas (csv) or by single tabs (tsv);
// in csv and tsv the blanks around a field are ignored and an empty field is refused,
// and in csv a field may stand in double quotes.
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
// The reader reads the file descriptor behind the FILE itself, in chunks, and never
// seeks: a pipe or a terminal reads as a file does. It owns its buffer and value array,
// which grow to the longest line and are then reused: no allocation per record. It
// does not own the FILE, and nothing else may read from it meanwhile. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon {

enum class TextFormat { detect, whitespace, csv, tsv };

// How the text of an input file is laid out.
struct InputFormat {
    TextFormat fields = TextFormat::detect;
    bool header = false;  // skip the first line
};

// "whitespace", "csv", "tsv" (or "detect").
const char* format_name(TextFormat format);

class RecordReader {
public:
    enum Status { RECORD, END, MALFORMED };

    // A record line holds at most this many bytes, its line end not counted.
    static constexpr std::size_t kMaxLineBytes = std::size_t(1) << 20;

    // counts: the value counts a record may hold; expected: what they mean, for the
    // refusal (for example "a 2-d tree's windows hold 4: low and high per dimension").
    RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts = {}, std::string expected = "",
                 InputFormat format = InputFormat());
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Reads the next record. END after the last one, and for a file without records
    // (then problem() says so too, for the modes that refuse an empty file).
    Status next();
    // The next next() gives the record last read once more (a mode that looked at the
    // first record to decide what the file holds). Requires: next() gave RECORD.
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
    long long bytes() const { return bytes_; }
    // The field layout in use: the one told, or the one detected at the first record.
    TextFormat format() const { return format_.fields; }
    // "FILE, line N: what is wrong".
    const std::string& problem() const { return problem_; }

private:
    enum LineStatus { LINE, NO_MORE, FAILED };
    LineStatus read_line(const char*& first, std::size_t& length);
    Status parse(const char* p, const char* end);
    Status refuse(const std::string& what);

    std::FILE* file_;
    std::string file_name_;
    std::vector<int> counts_;
    std::string expected_;
    InputFormat format_;
    std::vector<char> buffer_;  // unread bytes are [begin_, end_)
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool again_ = false;
    bool skipped_ = false;  // a comment or a header line was skipped
    std::vector<float> values_;
    int id_ = 0;
    int value_count_ = 0;
    long long line_ = 0;
    long long records_ = 0;
    long long bytes_ = 0;
    std::string problem_;
};

}  // namespace quillon
