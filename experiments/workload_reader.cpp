/*
 * Reads single query records and gives the shared workload run its error messages, its summary
 * line and its zeroed result arrays.
 */
#include "experiments/workload_reader.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/error.h"

namespace quillon {

RecordRead read_workload_record(std::FILE* file, float* query) {
    // Skipping the white space here first tells a clean end of the file apart from
    // a record that starts and then runs out; "%d" would skip it anyway.
    int c;
    do {
        c = std::getc(file);
    } while (c != EOF && std::isspace(c));
    // A read error also shows up as EOF, and it must not pass for a normal end of the file.
    if (c == EOF) return std::ferror(file) ? RecordRead::malformed : RecordRead::end;
    // This character is the first of the record, so fscanf has to see it again.
    std::ungetc(c, file);
    int id = 0;
    // The identifier counts as a conversion too, so a full record gives 1 + 8 = 9; one that stops
    // after five numbers gives 6 and is malformed.
    int converted = std::fscanf(file, "%d %f %f %f %f %f %f %f %f\n", &id, &query[0], &query[1], &query[2],
                                &query[3], &query[4], &query[5], &query[6], &query[7]);
    return converted == 1 + kWorkloadRecordFloats ? RecordRead::record : RecordRead::malformed;
}

std::FILE* open_query_file(const char* query_file_name) {
    std::FILE* f = std::fopen(query_file_name, "r");
    if (f == nullptr) {
        std::string msg = std::string("Cannot open query file ") + query_file_name + "\n";
        error(msg.c_str(), false);
    }
    return f;
}

void report_malformed_record(int record_number, const char* query_file_name) {
    std::string msg = "Malformed query record " + std::to_string(record_number) + " in " + query_file_name + "\n";
    error(msg.c_str(), false);
}

void print_workload_summary(int queries, long long cost) {
    double average = queries > 0 ? static_cast<double>(cost) / queries : 0.0;
    std::printf("%d queries, average cost:%f\n", queries, average);
}

std::unique_ptr<Entry[]> make_result_entries(int k, int d) {
    std::unique_ptr<Entry[]> entries(new Entry[k]);
    for (int i = 0; i < k; ++i) {
        // init() must come first, because the fill writes 2*d floats through the entry's mbr.
        entries[i].init(d, nullptr);
        std::fill(entries[i].mbr, entries[i].mbr + 2 * d, 0.0f);
    }
    return entries;
}

}  // namespace quillon
