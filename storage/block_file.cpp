#include "storage/block_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/report_lines.h"
#include "storage/coding.h"
#include "storage/file_io.h"
#include "storage/file_lock.h"
#include "storage/journal.h"

namespace quillon {

namespace {
off_t offset_of(std::int64_t physical, int block_length) { return static_cast<off_t>(physical * block_length); }
// A name replaced that often while we wait for its lock is not settling down.
constexpr int kMaxReopenings = 1000;
}  // namespace

BlockFile::BlockFile(const char* name, int block_length_arg, const FileOptions& options_arg)
    : filename(name), block_length(block_length_arg), position_block(0), block_count(0), options(options_arg) {
    report_line("BlockFile Version 1.0\n");
    try {
        // Once, here: the journal and every later opening follow the file the name
        // reaches now, not the link beside which it was named.
        if (int err = resolve_final_link(filename, real_path)) io_failure("cannot follow the symlink", -1, err);
        if (!options.shown_name.empty()) filename = options.shown_name;
        if (options.read_only) {
            options.journal = false;
            open_read_only();
            map_for_reading();
        } else {
            open_for_update();
        }
        if (!options.create_new) options.unseen_until_commit = false;
        if (options.journal) {
            original.assign(static_cast<size_t>(block_length), 0);
            if (!options.unseen_until_commit) start_journal();
        }
    } catch (...) {
        // No destructor runs for an object that was never made: let go of the file and its lock.
        unmap();
        if (fd >= 0) ::close(fd);
        fd = -1;
        throw;
    }
    position_block = 0;
}

BlockFile::~BlockFile() {
    unmap();
    if (fd >= 0) ::close(fd);
}

// The file's length was checked against its blocks when the prefix was read, so every
// block the count allows lies inside the map. A file that cannot be mapped is read by
// system calls instead: the map only saves time.
void BlockFile::map_for_reading() {
    const std::int64_t length = file_length();
    if (length <= 0 || static_cast<std::uint64_t>(length) > SIZE_MAX) return;
    void* at = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return;
    map = static_cast<const char*>(at);
    map_length = static_cast<size_t>(length);
}

void BlockFile::unmap() {
    if (map != nullptr) ::munmap(const_cast<char*>(map), map_length);
    map = nullptr;
    map_length = 0;
}

void BlockFile::lock(int on_fd, bool exclusive) {
    int err = lock_file(on_fd, exclusive ? LockKind::exclusive : LockKind::shared, options.wait);
    if (err == 0) return;
    ::close(on_fd);
    if (on_fd == fd) fd = -1;
    if (err == EWOULDBLOCK) {
        throw Error(ErrorKind::io_failure, "tree file " + filename + " is in use by another process\n");
    }
    io_failure("cannot lock", -1, err);
}

// Whether the name still reaches the file open on on_fd. A process that waited for the
// lock may find the file replaced (by a build renamed over it) or removed in the
// meantime; whatever it then wrote would go to a file nobody opens again.
bool BlockFile::still_named(int on_fd) const {
    FileIdentity open_one, named;
    if (int err = identity_of(on_fd, open_one)) io_failure("cannot stat", -1, err);
    if (int err = identity_of(real_path, named)) {
        if (err == ENOENT) return false;
        io_failure("cannot stat", -1, err);
    }
    return open_one.same_as(named);
}

void BlockFile::open_for_update() {
    if (options.create_new) {
        // Never through whatever may have been put under the name.
        new_file();
        return;
    }
    for (int tries = 1;; tries++) {
        if (tries > kMaxReopenings) io_failure("was replaced again and again while it was being opened", -1, 0);
        fd = ::open(real_path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) io_failure("cannot open for update", -1, errno);
            new_file();
            if (fd >= 0) return;
            continue;  // another process created it in between: open that one
        }
        lock(fd, true);
        if (still_named(fd)) break;
        ::close(fd);
        fd = -1;
    }
    settle_found_journal(fd, true);
    read_prefix();
}

void BlockFile::open_read_only() {
    open_shared();
    settle_found_journal(fd, false);
    read_prefix();
}

void BlockFile::open_shared() {
    for (int tries = 1;; tries++) {
        if (tries > kMaxReopenings) io_failure("was replaced again and again while it was being opened", -1, 0);
        fd = ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) io_failure("cannot open", -1, errno);
        lock(fd, false);
        if (still_named(fd)) return;
        ::close(fd);
        fd = -1;
    }
}

BlockFile::BlockFile(JournalOnly, const char* name, const FileOptions& options_arg)
    : filename(name), block_length(0), position_block(0), block_count(0), options(options_arg) {
    if (int err = resolve_final_link(filename, real_path)) io_failure("cannot follow the symlink", -1, err);
    if (!Journal::present(real_path)) return;
    try {
        open_shared();
        // Only what changes how the file reads is settled here; a stale or refused journal
        // is left to the opening that follows, which names it.
        const Journal::Verdict v = Journal::inspect(real_path, fd).verdict;
        if (v == Journal::Verdict::applicable || v == Journal::Verdict::empty) settle_found_journal(fd, false);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        throw;
    }
}

void BlockFile::settle_journal(const char* name, bool wait) {
    FileOptions o;
    o.read_only = true;
    o.wait = wait;
    BlockFile settled(JournalOnly{}, name, o);
}

void BlockFile::settle_found_journal(int& on_fd, bool writable) {
    if (!Journal::present(real_path)) return;
    Journal::Finding found = Journal::inspect(real_path, on_fd);
    if (found.verdict == Journal::Verdict::applicable && !writable) {
        // The writer that left the journal is gone (we got a shared lock), and its half
        // change must be undone before anything is read: that needs write access and,
        // for a moment, the file to ourselves.
        int rw = ::open(real_path.c_str(), O_RDWR | O_CLOEXEC);
        if (rw < 0) {
            int err = errno;
            std::string what = "an unfinished transaction (" + Journal::path_for(real_path) +
                               ") must be rolled back, but the file cannot be opened for writing";
            io_failure(what.c_str(), -1, err);
        }
        ::close(on_fd);
        on_fd = rw;
        lock(on_fd, true);
        if (!still_named(on_fd)) io_failure("was replaced while its journal was being rolled back", -1, 0);
        report_settled(Journal::settle(Journal::inspect(real_path, on_fd), real_path, filename, on_fd, options.sync));
        lock(on_fd, false);
        return;
    }
    report_settled(Journal::settle(found, real_path, filename, on_fd, options.sync));
}

void BlockFile::report_settled(const std::string& line) {
    if (line.empty()) return;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void BlockFile::read_prefix() {
    unsigned char prefix[kPrefixSize];
    size_t got = 0;
    if (int err = read_at(fd, prefix, kPrefixSize, 0, got)) io_failure("cannot read the block file prefix", -1, err);
    if (got != kPrefixSize) io_failure("file too short for a block file prefix", -1, 0, ErrorKind::corrupt_file);
    block_length = get_i32(prefix + kBlockLengthOffset);
    block_count = get_i32(prefix + kBlockCountOffset);
    if (block_length < kPrefixSize || block_length > kMaxBlockLength) {
        std::string msg = "BlockFile: " + filename + " is not a block file (stored block length " +
                          std::to_string(block_length);
        if (block_length > kMaxBlockLength) msg += " exceeds the maximum of " + std::to_string(kMaxBlockLength);
        msg += ")\n";
        throw Error(ErrorKind::corrupt_file, msg);
    }
    if (block_count < 0) {
        std::string msg = "BlockFile: " + filename + " is corrupt (negative block count " +
                          std::to_string(block_count) + ")\n";
        throw Error(ErrorKind::corrupt_file, msg);
    }
    // Checked here, once: every later read of a block then finds it whole.
    const long long size = file_length();
    const long long needed = required_size(block_length, block_count);
    if (size < needed) {
        std::string msg = "BlockFile: " + filename + " is truncated (" + std::to_string(block_count) +
                          " blocks of " + std::to_string(block_length) + " bytes need " + std::to_string(needed) +
                          " bytes, the file has " + std::to_string(size) + ")\n";
        throw Error(ErrorKind::corrupt_file, msg);
    }
}

// Creates the file, exactly one header block long. Leaves fd at -1 when the name
// appeared in the meantime.
void BlockFile::new_file() {
    // The block file's own texts, each followed by a line that names the file and the reason.
    if (block_length < kPrefixSize) {
        const std::string msg = "BlockFile::BlockFile: Blocks zu kurz\ncannot create tree file " + filename +
                                ": block length " + std::to_string(block_length) + " is below " +
                                std::to_string(kPrefixSize) + " bytes (no file of that name exists to open)\n";
        error(msg.c_str(), true, ErrorKind::bad_argument);
    }
    if (block_length > kMaxBlockLength) {
        std::string msg = "BlockFile: " + filename + ": block length " + std::to_string(block_length) +
                          " exceeds the maximum of " + std::to_string(kMaxBlockLength) + " bytes\n";
        throw Error(ErrorKind::bad_argument, msg);
    }
    const mode_t mode = options.create_mode >= 0 ? static_cast<mode_t>(options.create_mode) : 0666;
    fd = ::open(real_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST && options.create_new) io_failure("cannot create", -1, EEXIST);
        if (errno == EEXIST) return;
        const std::string msg =
            "BlockFile::new_file: Schreibfehler\ncannot create tree file " + filename + ": " + std::strerror(errno) + "\n";
        error(msg.c_str(), true, ErrorKind::io_failure);
    }
    if (options.create_mode >= 0) ::fchmod(fd, mode);  // exactly, whatever the umask
    // Only a cleaner probing for abandoned files can hold the lock of a new file, and
    // only for a moment.
    if (int err = lock_file(fd, LockKind::exclusive, true)) io_failure("cannot lock", -1, err);
    // A journal beside a file that did not exist belongs to an older file of that name.
    if (Journal::present(real_path)) {
        int err = 0;
        const std::string to = Journal::set_aside(real_path, err);
        const std::string journal_name = Journal::path_for(real_path);
        report_settled("BlockFile: " + filename + ": " + journal_name +
                       " belongs to another file (the file it was written for is gone); not applied" +
                       (to.empty() ? std::string(", left in place: ") + std::strerror(err) : ", moved aside as " + to) +
                       "\n");
    }
    std::vector<unsigned char> header(static_cast<size_t>(block_length), 0);
    put_i32(header.data() + kBlockLengthOffset, block_length);
    put_i32(header.data() + kBlockCountOffset, 0);
    if (int err = write_at(fd, header.data(), header.size(), 0)) io_failure("cannot write the header block", -1, err);
    header_image.assign(header.begin() + kPrefixSize, header.end());
    block_count = 0;
}

[[noreturn]] void BlockFile::io_failure(const char* what, int b, int err, ErrorKind kind) const {
    std::string msg = "BlockFile: " + filename + ": " + what;
    if (b >= 0) msg += " (block " + std::to_string(b) + ")";
    if (err != 0) msg += std::string(": ") + std::strerror(err);
    msg += "\n";
    throw Error(kind, msg);
}

std::int64_t BlockFile::file_length() const {
    struct stat st;
    if (::fstat(fd, &st) != 0) io_failure("cannot stat", -1, errno);
    return static_cast<std::int64_t>(st.st_size);
}

// Only a journal that is whole takes over: should this fail, an unseen file stays in
// its first transaction.
void BlockFile::start_journal() {
    std::unique_ptr<Journal> started(new Journal(real_path, options.shown_name));
    started->attach(fd);
    started->begin(file_length(), block_count, block_length, options.sync);
    journal = std::move(started);
    changed = false;
}

void BlockFile::begin_transaction() {
    journal->begin(file_length(), block_count, block_length, options.sync);
    changed = false;
}

// Saves the original of a block that existed at the start before its first overwrite,
// and makes its record durable before the overwrite. Blocks appended since the start
// need neither.
void BlockFile::before_overwrite(std::int64_t physical) {
    changed = true;
    if (journal == nullptr || !journal->existed(physical)) return;
    save_original(physical);
    journal->make_durable(physical);
}

void BlockFile::save_original(std::int64_t physical) {
    if (journal == nullptr || !journal->needs(physical)) return;
    size_t got = 0;
    if (int err = read_at(fd, original.data(), original.size(), offset_of(physical, block_length), got))
        io_failure("cannot read a block for the journal", static_cast<int>(physical - 1), err);
    std::memset(original.data() + got, 0, original.size() - got);
    journal->save(physical, original.data());
}

void BlockFile::write_count() {
    unsigned char bytes[4];
    put_i32(bytes, block_count);
    if (int err = write_at(fd, bytes, 4, kBlockCountOffset)) io_failure("cannot write the block count", -1, err);
}

void BlockFile::check_block(int b) const {
    if (b < 0 || b >= block_count) {  // b + 1 could overflow for the largest numbers
        throw Error(ErrorKind::bad_argument, "\n", "Requested block " + std::to_string(b) + " is illegal.");
    }
}

void BlockFile::check_writable(int b) const {
    if (options.read_only) io_failure("opened read-only, cannot write", b, 0, ErrorKind::bad_argument);
}

void BlockFile::position_after_header() { position_block = block_count < 1 ? 0 : 1; }

void BlockFile::position_after_block(int b) { position_block = b + 2 > block_count ? 0 : b + 2; }

void BlockFile::read_header(char* buffer) {
    size_t len = static_cast<size_t>(block_length) - kPrefixSize;
    size_t got = 0;
    if (int err = read_at(fd, buffer, len, kPrefixSize, got)) io_failure("cannot read the header block", -1, err);
    if (got != len) io_failure("file too short for its header block", -1, 0, ErrorKind::corrupt_file);
    header_image.assign(buffer, buffer + len);
    position_after_header();
}

void BlockFile::write_header(const char* buffer) {
    check_writable(-1);
    size_t len = static_cast<size_t>(block_length) - kPrefixSize;
    const bool same = header_image.size() == len && (len == 0 || std::memcmp(header_image.data(), buffer, len) == 0);
    if (!same) {
        // Held blocks and the count first: a header on disk never names a block that
        // the file does not hold yet, even to a reader that looks before any rollback.
        write_held();
        before_overwrite(0);
        header_image.clear();  // unknown should the write fail
        if (int err = write_at(fd, buffer, len, kPrefixSize)) io_failure("cannot write the header block", -1, err);
        header_image.assign(buffer, buffer + len);
    }
    position_after_header();
}

bool BlockFile::read_block(char* buffer, int b) {
    const char* data = read_block_view(buffer, b);
    if (data != buffer) std::memcpy(buffer, data, static_cast<size_t>(block_length));
    return true;
}

const char* BlockFile::read_block_view(char* fallback, int b) {
    check_block(b);
    if (map != nullptr) {  // read-only: no journal to keep originals for
        position_after_block(b);
        return map + offset_of(static_cast<std::int64_t>(b) + 1, block_length);
    }
    if (const char* copy = held_block(b)) {
        position_after_block(b);
        return copy;
    }
    char* buffer = fallback;
    size_t len = static_cast<size_t>(block_length);
    size_t got = 0;
    if (int err = read_at(fd, buffer, len, offset_of(static_cast<std::int64_t>(b) + 1, block_length), got))
        io_failure("cannot read", b, err);
    if (got != len)
        io_failure("file is shorter than its block count says, cannot read", b, 0, ErrorKind::corrupt_file);
    // A block a writer reads is its original until saved: keeping it now, while it is at
    // hand, lets one later sync cover the originals of many overwrites.
    if (journal != nullptr && keep_read_originals && journal->needs(static_cast<std::int64_t>(b) + 1))
        journal->save(static_cast<std::int64_t>(b) + 1, buffer);
    position_after_block(b);
    if (char* copy = hold_block(b)) {
        std::memcpy(copy, buffer, len);
        return copy;
    }
    return buffer;
}

// Holding a block may move or reuse the arena: bytes that lie in it (a view of another
// held block) are copied out first.
const char* BlockFile::outside_arena(const char* buffer) {
    const char* start = arena.get();
    if (start == nullptr || buffer < start || buffer >= start + arena_blocks * static_cast<size_t>(block_length))
        return buffer;
    incoming.assign(buffer, buffer + block_length);
    return incoming.data();
}

char* BlockFile::hold_block(int b) {
    if (!options.journal || options.hold_bytes == 0) return nullptr;
    if (char* copy = held_block(b)) return copy;
    const size_t len = static_cast<size_t>(block_length);
    const size_t budget = options.hold_bytes / len;
    if (budget == 0) return nullptr;
    if (arena_used == budget) release_held();  // the budget is spent: start over
    if (arena_used == arena_blocks) {
        // A megabyte at first: small trees never grow it, larger ones double it a few times.
        constexpr size_t kFirstBytes = size_t{1} << 20;
        const size_t first = std::max(kFirstBytes / len, size_t{16});
        size_t grown = std::max(first, std::max(2 * arena_blocks, 2 * static_cast<size_t>(block_count)));
        grown = std::min(grown, budget);
        std::unique_ptr<char[]> bigger(new char[grown * len]);
        if (arena_used > 0) std::memcpy(bigger.get(), arena.get(), arena_used * len);
        arena.swap(bigger);
        arena_blocks = grown;
        place_dirty.resize(grown, 0);
        held_dirty.reserve(grown);
        incoming.reserve(len);
    }
    if (static_cast<size_t>(b) >= held_at.size()) {
        held_at.reserve(std::max(static_cast<size_t>(b) + 1, 2 * std::max(held_at.size(), arena_blocks)));
        held_at.resize(static_cast<size_t>(b) + 1, -1);
    }
    held_at[static_cast<size_t>(b)] = static_cast<int>(arena_used);
    return arena.get() + arena_used++ * len;
}

void BlockFile::mark_held_dirty(int b) {
    changed = true;
    unsigned char& dirty = place_dirty[static_cast<size_t>(held_at[static_cast<size_t>(b)])];
    if (dirty) return;
    dirty = 1;
    held_dirty.push_back(b);
}

// In block order, the originals first, made durable with one sync, then the blocks in
// runs of neighbours, one write a run.
void BlockFile::write_held() {
    if (count_held) before_overwrite(0);
    if (!held_dirty.empty()) {
        std::sort(held_dirty.begin(), held_dirty.end());
        for (int b : held_dirty) save_original(static_cast<std::int64_t>(b) + 1);
        for (int b : held_dirty) before_overwrite(static_cast<std::int64_t>(b) + 1);
        const size_t len = static_cast<size_t>(block_length);
        std::vector<char>& run = held_run;
        size_t i = 0;
        while (i < held_dirty.size()) {
            const int first = held_dirty[i];
            size_t n = 1;
            while (i + n < held_dirty.size() && held_dirty[i + n] == first + static_cast<int>(n) && n < kRunBlocks) n++;
            const char* data = held_block(first);
            if (n > 1) {
                run.resize(n * len);
                for (size_t k = 0; k < n; k++) std::memcpy(run.data() + k * len, held_block(first + static_cast<int>(k)), len);
                data = run.data();
            }
            if (int err = write_at(fd, data, n * len, offset_of(static_cast<std::int64_t>(first) + 1, block_length)))
                io_failure("cannot write", first, err);
            for (size_t k = 0; k < n; k++) place_dirty[static_cast<size_t>(held_at[static_cast<size_t>(first) + k])] = 0;
            i += n;
        }
        held_dirty.clear();
    }
    if (count_held) {
        write_count();
        count_held = false;
    }
}

void BlockFile::release_held() {
    write_held();
    forget_held();
}

// The arena is kept for the next blocks.
void BlockFile::forget_held() {
    std::fill(held_at.begin(), held_at.end(), -1);
    std::fill(place_dirty.begin(), place_dirty.end(), 0);
    held_dirty.clear();
    arena_used = 0;
    count_held = false;
}

bool BlockFile::write_block(const char* buffer, int b) {
    check_block(b);
    check_writable(b);
    const size_t len = static_cast<size_t>(block_length);
    if (char* copy = held_block(b)) {
        if (std::memcmp(copy, buffer, len) != 0) {
            std::memcpy(copy, buffer, len);
            mark_held_dirty(b);
        }
        position_after_block(b);
        return true;
    }
    buffer = outside_arena(buffer);
    if (char* copy = hold_block(b)) {
        std::memcpy(copy, buffer, len);
        mark_held_dirty(b);
        position_after_block(b);
        return true;
    }
    const std::int64_t physical = static_cast<std::int64_t>(b) + 1;
    before_overwrite(physical);
    if (int err = write_at(fd, buffer, static_cast<size_t>(block_length), offset_of(physical, block_length)))
        io_failure("cannot write", b, err);
    position_after_block(b);
    return true;
}

int BlockFile::append_block(const char* buffer) {
    check_writable(block_count);
    if (block_count == INT32_MAX) io_failure("cannot append that many blocks", block_count, 0, ErrorKind::bad_argument);
    buffer = outside_arena(buffer);
    if (char* copy = hold_block(block_count)) {
        std::memcpy(copy, buffer, static_cast<size_t>(block_length));
        mark_held_dirty(block_count);
        block_count++;
        count_held = true;
        position_block = block_count;
        return block_count - 1;
    }
    // Written at the offset the new number gives, so that blocks dropped by
    // delete_last_blocks (which keeps the file length) are simply overwritten.
    const std::int64_t physical = static_cast<std::int64_t>(block_count) + 1;
    before_overwrite(0);  // the count changes
    before_overwrite(physical);
    if (int err = write_at(fd, buffer, static_cast<size_t>(block_length), offset_of(physical, block_length)))
        io_failure("cannot append", block_count, err);
    block_count++;
    write_count();
    position_block = block_count;
    return block_count - 1;
}

int BlockFile::append_blocks(const char* buffers, int count) {
    if (count < 1 || count > INT32_MAX - block_count)
        io_failure("cannot append that many blocks", block_count, 0, ErrorKind::bad_argument);
    check_writable(block_count);
    release_held();
    const std::int64_t first_physical = static_cast<std::int64_t>(block_count) + 1;
    before_overwrite(0);  // the count changes
    for (int i = 0; i < count; i++) before_overwrite(first_physical + i);
    const size_t len = static_cast<size_t>(block_length) * static_cast<size_t>(count);
    if (int err = write_at(fd, buffers, len, offset_of(first_physical, block_length)))
        io_failure("cannot append", block_count, err);
    const int first = block_count;
    block_count += count;
    write_count();
    position_block = first + 1;
    return first;
}

bool BlockFile::delete_last_blocks(int k) {
    if (k > block_count || k < 0) return false;  // a negative count would add blocks that were never written
    check_writable(-1);
    // The dropped blocks keep their bytes in the file, as if held blocks had been written.
    release_held();
    before_overwrite(0);
    block_count -= k;
    write_count();
    position_block = 0;
    return true;
}

void BlockFile::commit() {
    if (options.read_only) return;
    write_held();
    // The first commit of an unseen file makes it whole on disk, the header block that
    // new_file wrote included, whatever changed since.
    const bool unseen = options.journal && journal == nullptr;
    if (!changed && !unseen && !(journal != nullptr && journal->started())) return;
    if (options.sync) {
        if (int err = sync_file(fd)) io_failure("cannot sync", -1, err);
    }
    int folder_err = 0;
    if (unseen) {
        start_journal();
    } else if (options.journal) {
        folder_err = journal->remove();
        // The journal is gone: whatever follows, nothing of this transaction rolls back.
        begin_transaction();
    }
    changed = false;
    if (folder_err != 0)
        io_failure("the transaction is committed, but syncing its folder failed (a power loss may still undo it)",
                   -1, folder_err);
}

void BlockFile::rollback() {
    if (!options.journal) return;
    // What is held never reached the file, or will be restored under it: all goes.
    forget_held();
    if (journal == nullptr) {
        rollback_to_created();
        return;
    }
    if (!changed && !journal->started()) return;
    if (journal->started()) {
        const Journal::Finding own = Journal::inspect(real_path, fd);
        // Its own journal, or what is left of it when making it failed (empty).
        if (own.verdict != Journal::Verdict::applicable && own.verdict != Journal::Verdict::empty)
            io_failure(("cannot roll back: its journal " + journal->path() + " is no longer its own").c_str(), -1, 0);
        Journal::settle(own, real_path, filename, fd, options.sync);
    } else if (file_length() > journal->start_length()) {
        // Only blocks past the old end were written (no saved block means no overwrite).
        if (int err = cut_file(fd, journal->start_length())) io_failure("cannot cut the file back", -1, err);
    }
    header_image.clear();
    read_prefix();
    position_block = 0;
    begin_transaction();
}

// An unseen file's first transaction has no journal, but its start is known: the
// header block new_file wrote, and nothing after it.
void BlockFile::rollback_to_created() {
    if (!changed && file_length() == block_length && block_count == 0) return;
    if (int err = cut_file(fd, block_length)) io_failure("cannot cut the file back", -1, err);
    std::vector<unsigned char> header(static_cast<size_t>(block_length), 0);
    put_i32(header.data() + kBlockLengthOffset, block_length);
    header_image.clear();  // unknown should the write fail
    if (int err = write_at(fd, header.data(), header.size(), 0)) io_failure("cannot write the header block", -1, err);
    header_image.assign(header.begin() + kPrefixSize, header.end());
    block_count = 0;
    changed = false;
    position_block = 0;
}

void BlockFile::renamed_to(const std::string& name) {
    filename = name;
    options.shown_name.clear();
    if (int err = resolve_final_link(filename, real_path)) io_failure("cannot follow the symlink", -1, err);
    if (options.journal) {
        journal.reset(new Journal(real_path));
        journal->attach(fd);
        begin_transaction();
    }
}

}  // namespace quillon
