#include "text/record_writer.h"

#include <charconv>
#include <cstddef>
#include <vector>

#include "generate/data_set_generator.h"
#include "generate/workload_generator.h"

namespace quillon {

namespace {

// " %.9g" per float: nine significant digits read back as the same float.
// Room for the longest form ("-1.17549435e-38") and the separator.
constexpr std::size_t kFloatFieldBytes = 24;
constexpr std::size_t kIdFieldBytes = 16;

// to_chars with a precision is defined to print what printf's "%.9g" prints,
// at a fraction of its cost; where the library lacks it, printf itself.
char* put_float(char* p, float f) {
    *p++ = ' ';
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    return std::to_chars(p, p + kFloatFieldBytes - 1, f, std::chars_format::general, 9).ptr;
#else
    return p + std::snprintf(p, kFloatFieldBytes - 1, "%.9g", static_cast<double>(f));
#endif
}

char* put_id(char* p, int id) { return std::to_chars(p, p + kIdFieldBytes, id).ptr; }

}  // namespace

bool write_data_set(std::FILE* out, const DataSetOptions& options) {
    if (check_options(options) != nullptr) return false;
    DataSetGenerator gen(options);
    const std::size_t n = 2 * static_cast<std::size_t>(options.dim);
    std::vector<float> mbr(n);
    std::vector<char> line(kIdFieldBytes + n * kFloatFieldBytes + 2);
    int id = 0;
    while (gen.next(id, mbr.data())) {
        char* p = put_id(line.data(), id);
        for (std::size_t i = 0; i < n; ++i) p = put_float(p, mbr[i]);
        *p++ = '\n';
        std::size_t len = static_cast<std::size_t>(p - line.data());
        if (std::fwrite(line.data(), 1, len, out) != len) return false;
    }
    return std::ferror(out) == 0;
}

bool write_workload(std::FILE* out, const WorkloadOptions& options) {
    if (check_options(options) != nullptr) return false;
    WorkloadGenerator gen(options);
    const std::size_t n = static_cast<std::size_t>(record_values(options.kind, options.dim));
    std::vector<float> record(n);
    std::vector<char> line(kIdFieldBytes + n * kFloatFieldBytes + 2);
    int id = 0;
    while (gen.next(id, record.data())) {
        char* p = put_id(line.data(), id);
        for (float f : record) p = put_float(p, f);
        *p++ = '\n';
        std::size_t len = static_cast<std::size_t>(p - line.data());
        if (std::fwrite(line.data(), 1, len, out) != len) return false;
    }
    return std::ferror(out) == 0;
}

}  // namespace quillon
