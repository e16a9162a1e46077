// Helpers shared by the two comparison runners (Quillon's and the peers'): reading the
// generated text files into memory (through the library's reader of data sets), the
// clock, and one result line per measured figure.
//
// Everything a runner times works on records already in memory, so no figure includes
// parsing. Result lines go to standard output as
//   RESULT <tab> figure <tab> microseconds per operation <tab> node reads per operation
//          <tab> results per operation <tab> note
// and anything else a library prints there is ignored by the script.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <quillon/quillon.h>

namespace bench {

// Records of a data-set or workload file: an identifier, then `width` numbers each.
struct Records {
    int width = 0;
    std::vector<int> ids;
    std::vector<float> values;  // width numbers per record
    int count() const { return static_cast<int>(ids.size()); }
    const float* at(int i) const { return values.data() + static_cast<std::size_t>(i) * width; }
};

// Reads at most `limit` records (all when limit <= 0); ends the process on a bad file.
inline Records read_records(const char* path, int width, long limit) {
    Records r;
    r.width = width;
    try {
        quillon::TextRecords read = quillon::read_text_records(path, width, limit);
        r.ids = std::move(read.ids);
        r.values = std::move(read.values);
    } catch (const quillon::Error& e) {
        std::fprintf(stderr, "%s", e.what());
        std::exit(1);
    }
    if (r.ids.empty()) {
        std::fprintf(stderr, "%s holds no records\n", path);
        std::exit(1);
    }
    return r;
}

inline double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Resident set size now, and the peak so far, in kilobytes.
inline long rss_kb() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}
inline long peak_rss_kb() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// reads < 0: the index has no node reads to count.
inline void result(const std::string& figure, double seconds, long ops, double reads, double results,
                   const std::string& note = "") {
    char reads_text[32] = "-";  // a memory-resident index reads no nodes
    if (reads >= 0) std::snprintf(reads_text, sizeof reads_text, "%.2f", reads / static_cast<double>(ops));
    std::printf("RESULT\t%s\t%.3f\t%s\t%.2f\t%s\n", figure.c_str(), seconds * 1e6 / static_cast<double>(ops),
                reads_text, results / static_cast<double>(ops), note.c_str());
    std::fflush(stdout);
}

}  // namespace bench
