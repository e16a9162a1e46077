/*
 * Loads a partitioned index's manifest and checks it field by field before listing its partitions.
 * read_partitioned_folder() reads the file whole, parses it into a JsonValue tree, tests the
 * top-level members, then each partition in turn, and finally compares the total. The first
 * problem ends the work and is returned as text; out may be partly filled by then, so it counts
 * only when the returned string is empty.
 */
#include "modes/partitioned_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modes/json_value.h"

namespace quillon {
namespace tool {

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

constexpr long long kMaxManifestBytes = 1LL << 30;

// Five digits are a minimum: 7 gives part-00007.tree, 123456 gives part-123456.tree. Even a
// 20-digit index needs 31 bytes with the terminator, so the buffer suffices.
std::string partition_name(std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%05zu.tree", i);
    return name;
}

bool read_whole(const std::string& path, std::string& text, std::string& reason) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        reason = std::strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        text.append(buffer, n);
        // Tested after each append, so the text exceeds the limit by at most one buffer before it
        // is refused.
        if (static_cast<long long>(text.size()) > kMaxManifestBytes) {
            std::fclose(f);
            reason = "larger than 1 GiB";
            return false;
        }
        // A short read means the end or an error, which ferror() tells apart below. A file that
        // exactly fills the buffer takes one more read, of 0 bytes.
        if (n < sizeof buffer) break;
    }
    const bool failed = std::ferror(f) != 0;
    // fclose() may change errno, so the reason is saved first.
    const int saved = errno;
    std::fclose(f);
    if (failed) reason = std::strerror(saved);
    return !failed;
}

// The member as a whole number in [low, high], else false.
bool whole(const JsonValue& object, const char* name, long long low, long long high, long long& out) {
    const JsonValue* v = object.find(name);
    // The range is tested on the double, before the cast, because converting a value outside long
    // long's range is undefined.
    if (v == nullptr || !v->is_integer() || v->value < static_cast<double>(low) ||
        v->value > static_cast<double>(high))
        return false;
    out = static_cast<long long>(v->value);
    return true;
}

}  // namespace

std::string read_partitioned_folder(const std::string& folder, PartitionedFolder& out) {
    out = PartitionedFolder();
    out.folder = folder;
    const std::string path = folder + "/manifest.json";
    std::string text, reason;
    if (!read_whole(path, text, reason)) {
        // read_whole() hands back only text, so a missing file is recognised by comparing with the
        // message for ENOENT.
        if (reason == std::strerror(ENOENT))
            return "no manifest.json: not a partitioned index, or its build did not finish";
        return "cannot read manifest.json: " + reason;
    }
    JsonValue m;
    const std::string bad = parse_json(text, m);
    if (!bad.empty()) return "manifest.json is not valid JSON: " + bad;
    const JsonValue* format = m.find("format");
    if (format == nullptr || format->kind != JsonValue::text || format->string != "quillon-partitioned-index")
        return "manifest.json is not the manifest of a partitioned index";
    long long version = 0, dimension = 0, block_length = 0, count = 0;
    if (!whole(m, "version", 1, 1, version)) return "manifest.json: a format version this quillon does not read";
    if (!whole(m, "dimension", 1, 100000, dimension)) return "manifest.json: a bad dimension";
    if (!whole(m, "block_length", 1, 65536, block_length)) return "manifest.json: a bad block_length";
    // Up to 2^53 a double holds every whole number exactly; beyond that the parsed count could
    // already be rounded.
    if (!whole(m, "count", 0, 1LL << 53, count)) return "manifest.json: a bad count";
    const JsonValue* method = m.find("method");
    if (method == nullptr || method->kind != JsonValue::text) return "manifest.json: a bad method";
    const JsonValue* parts = m.find("partitions");
    if (parts == nullptr || parts->kind != JsonValue::array || parts->items.empty())
        return "manifest.json: no list of partitions";
    out.dimension = static_cast<int>(dimension);
    out.block_length = static_cast<int>(block_length);
    out.method = method->string;
    out.count = count;
    long long total = 0;
    for (std::size_t i = 0; i < parts->items.size(); i++) {
        const JsonValue& p = parts->items[i];
        const std::string name = partition_name(i);
        const JsonValue* file = p.find("file");
        // The name must be the one that belongs to this position: the second entry has to be
        // part-00001.tree. A gap, a repeat, another order or a path elsewhere is refused.
        if (file == nullptr || file->kind != JsonValue::text || file->string != name)
            return "manifest.json: partition " + std::to_string(i) + " is not listed as " + name;
        Partition entry;
        entry.file = name;
        const JsonValue* sum = p.find("sha256");
        if (!whole(p, "count", 0, 1LL << 31, entry.count) || !whole(p, "bytes", 0, 1LL << 53, entry.bytes) ||
            sum == nullptr || sum->kind != JsonValue::text)
            return "manifest.json: partition " + name + ": a bad count, length or checksum";
        entry.sha256 = sum->string;
        // This cannot overflow: with at most 2^31 objects each, it would take 2^32 partitions,
        // more than a manifest of 1 GiB can list.
        total += entry.count;
        out.partitions.push_back(entry);
    }
    // Partitions of 3 and 4 objects under a count of 8 are refused here, although each number
    // passed its own check.
    if (total != count)
        return "manifest.json: the partitions hold " + std::to_string(total) + " objects, the index says " +
               std::to_string(count);
    return std::string();
}

}  // namespace tool
}  // namespace quillon
