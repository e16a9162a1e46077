// The records of a data set gathered in file order for a packing: the identifiers and
// the values (value_count() floats a record) in two arrays. After the first records
// the arrays get room for as many as the file's length promises, so a large file is
// filled in sequence rather than copied each time an array grows. Owns its arrays.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "records/record_reader.h"

namespace quillon {

class GatheredRecords {
public:
    // Appends the record the reader last gave.
    void add(const RecordReader& reader) {
        if (ids.size() == kSizingRecords) make_room(reader);
        ids.push_back(reader.id());
        values.insert(values.end(), reader.values(), reader.values() + reader.value_count());
    }
    long long count() const { return static_cast<long long>(ids.size()); }

    std::vector<int> ids;
    std::vector<float> values;

private:
    // Records read before the arrays are sized from the file's length.
    static constexpr std::size_t kSizingRecords = 1000;

    void make_room(const RecordReader& reader) {
        if (reader.file_size() <= 0 || reader.bytes() <= 0) return;
        const double per_record = static_cast<double>(reader.bytes()) / static_cast<double>(kSizingRecords);
        // A little more than the average so far promises, for records a little longer.
        const std::size_t expected = static_cast<std::size_t>(static_cast<double>(reader.file_size()) / per_record * 1.05) + 16;
        ids.reserve(expected);
        values.reserve(expected * static_cast<std::size_t>(reader.value_count()));
    }
};

}  // namespace quillon
