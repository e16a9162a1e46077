// The reader of numeric text records: data sets, windows, points and workloads.
//
// One record per line: an integer identifier, then numbers, separated by blanks or
// tabs (a line may end in "\r\n"; blank lines are skipped). Reading is strict: a token
// is a whole number of its kind or the record is malformed, and every number must be
// a finite float. A record holds one of the value counts it was told (after the
// identifier); told none, the first record decides and every later one must agree.
// A refusal names the file, the line and what is wrong.
//
// The reader owns its line buffer and value array, which grow to the longest line
// and are then reused: no allocation per record. It does not own the FILE. Not
// thread-safe.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quillon {

class RecordReader {
public:
    enum Status { RECORD, END, MALFORMED };

    // counts: the value counts a record may hold; expected: what they mean, for the
    // refusal (for example "a 2-d tree's windows hold 4: low and high per dimension").
    RecordReader(std::FILE* file, std::string file_name, std::vector<int> counts = {}, std::string expected = "");
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Reads the next record. END after the last one, and for a file without records
    // (then problem() says so too, for the modes that refuse an empty file).
    Status next();

    int id() const { return id_; }
    const float* values() const { return values_.data(); }
    int value_count() const { return value_count_; }
    // 1-based line number of the record last read or refused.
    long long line() const { return line_; }
    long long records() const { return records_; }
    // Bytes consumed so far, for progress against the file's size.
    long long bytes() const { return bytes_; }
    // "FILE, line N: what is wrong".
    const std::string& problem() const { return problem_; }

private:
    Status refuse(const std::string& what);

    std::FILE* file_;
    std::string file_name_;
    std::vector<int> counts_;
    std::string expected_;
    char* line_buffer_ = nullptr;
    std::size_t line_capacity_ = 0;
    std::vector<float> values_;
    int id_ = 0;
    int value_count_ = 0;
    long long line_ = 0;
    long long records_ = 0;
    long long bytes_ = 0;
    std::string problem_;
};

}  // namespace quillon
