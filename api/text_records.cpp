/*
 * Loads a text file of records of equal length into two arrays: a RecordReader parses one record
 * at a time, GatheredRecords collects them, and the arrays then move into the result. Failures
 * leave as an Error, so no partly filled result is returned.
 */
#include <cstring>
#include <string>

#include "common/error.h"
#include "quillon/index.h"
#include "records/gathered_records.h"
#include "records/record_reader.h"

namespace quillon {

TextRecords read_text_records(const std::string& path, int values_per_record, long long limit) {
    if (values_per_record < 1)
        throw Error(ErrorKind::bad_argument,
                    "a record holds at least 1 value after its identifier, not " + std::to_string(values_per_record) +
                        "\n");
    RecordReader reader(path, {values_per_record}, "", InputFormat{TextFormat::free, false});
    if (reader.open_error() != 0)
        throw Error(ErrorKind::io_failure,
                    "cannot open data file " + path + ": " + std::strerror(reader.open_error()) + "\n");
    GatheredRecords gathered;
    // A limit of 0 or less reads to the end. With 3, the loop stops at a count of 3 and does not
    // ask for a fourth record.
    while (limit <= 0 || gathered.count() < limit) {
        const RecordReader::Status status = reader.next();
        if (status == RecordReader::END) break;
        // The count holds complete records, so a failure after 4 of them is reported as record 5.
        if (status == RecordReader::MALFORMED)
            throw Error(reader.read_failed() ? ErrorKind::io_failure : ErrorKind::corrupt_file,
                        "malformed record " + std::to_string(gathered.count() + 1) + " in data file " + path + ": " +
                            reader.problem() + "\n");
        gathered.add(reader);
    }
    TextRecords records;
    records.values_per_record = values_per_record;
    records.ids = std::move(gathered.ids);
    records.values = std::move(gathered.values);
    return records;
}

}  // namespace quillon
