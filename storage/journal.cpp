#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "storage/block_file.h"
#include "storage/coding.h"
#include "storage/file_io.h"

namespace quillon {

namespace {

const char kMagic[8] = {'Q', 'J', 'O', 'U', 'R', 'N', 'A', 'L'};

// FNV-1a: enough to tell a torn record from a whole one.
std::uint32_t checksum(const unsigned char* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

void put_checksum(unsigned char* p, std::size_t n) {
    put_i32(p + n, static_cast<std::int32_t>(checksum(p, n)));
}

bool checksum_ok(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(get_i32(p + n)) == checksum(p, n);
}

[[noreturn]] void fail(const std::string& path, const char* what, int err, const char* prefix = "Journal: ") {
    std::string msg = prefix + path + ": " + what + ": " + std::strerror(err) + "\n";
    throw Error(ErrorKind::io_failure, msg);
}

}  // namespace

Journal::Journal(const std::string& file_path) : path_(path_for(file_path)) {}

Journal::~Journal() {
    if (fd >= 0) ::close(fd);
}

bool Journal::present(const std::string& file_path) {
    struct stat st;
    return ::lstat(path_for(file_path).c_str(), &st) == 0;
}

void Journal::failure(const char* what, int err) const { fail(path_, what, err); }

void Journal::begin(std::int64_t length, int block_count, int block_length, bool sync) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    sync_ = sync;
    unsynced = false;
    generation = 1;
    block_length_ = block_length;
    start_count = block_count;
    start_length_ = length;
    end = kHeaderSize;
    std::size_t blocks = static_cast<std::size_t>((length + block_length - 1) / block_length);
    if (saved.size() == blocks) {
        for (std::int64_t p : saved_list) saved[static_cast<std::size_t>(p)] = 0;
    } else {
        saved.assign(blocks, 0);
    }
    saved_list.clear();
    record.resize(static_cast<std::size_t>(block_length) + 8);
}

void Journal::create() {
    // A journal left by an older transaction was rolled back when the file was opened,
    // so any file of this name now is stale and may be replaced.
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) failure("cannot create", errno);
    unsigned char header[kHeaderSize];
    std::memcpy(header, kMagic, 8);
    put_i32(header + 8, block_length_);
    put_i32(header + 12, start_count);
    put_i64(header + 16, start_length_);
    put_checksum(header, 24);
    if (int err = write_at(fd, header, kHeaderSize, 0)) failure("cannot write", err);
    end = kHeaderSize;
    unsynced = true;
    if (sync_) {
        // The name must survive a power loss as surely as the records it holds.
        if (int err = sync_folder_of(path_)) failure("cannot sync the folder", err);
    }
}

void Journal::save(std::int64_t p, const char* original) {
    if (fd < 0) create();
    put_i32(record.data(), static_cast<std::int32_t>(p));
    std::memcpy(record.data() + 4, original, static_cast<std::size_t>(block_length_));
    put_checksum(record.data(), static_cast<std::size_t>(block_length_) + 4);
    if (int err = write_at(fd, record.data(), record.size(), static_cast<off_t>(end))) failure("cannot write", err);
    end += static_cast<std::int64_t>(record.size());
    saved[static_cast<std::size_t>(p)] = generation;
    saved_list.push_back(p);
    unsynced = true;
}

void Journal::make_durable(std::int64_t p) {
    if (saved[static_cast<std::size_t>(p)] < generation || !unsynced) return;
    if (sync_) {
        if (int err = sync_file(fd)) failure("cannot sync", err);
    }
    unsynced = false;
    generation++;
}

void Journal::remove() {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    if (::unlink(path_.c_str()) != 0) failure("cannot remove", errno);
    if (sync_) {
        if (int err = sync_folder_of(path_)) failure("cannot sync the folder", err);
    }
}

bool Journal::roll_back(const std::string& file_path, int file_fd, bool sync) {
    const std::string path = path_for(file_path);
    int jfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (jfd < 0) {
        if (errno == ENOENT) return false;
        fail(path, "cannot open", errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{jfd};

    unsigned char header[kHeaderSize];
    std::size_t got = 0;
    if (int err = read_at(jfd, header, kHeaderSize, 0, got)) fail(path, "cannot read", err);
    // A header that is not whole was being written when the process stopped: nothing
    // of the file had been overwritten yet.
    bool whole = got == kHeaderSize && std::memcmp(header, kMagic, 8) == 0 && checksum_ok(header, 24);
    if (whole) {
        const int length = get_i32(header + 8);
        const std::int64_t start_length = get_i64(header + 16);
        if (length < 8 || length > kMaxBlockLength || start_length < 0) {
            fail(path, "is damaged and cannot be rolled back", EINVAL);
        }
        const std::int64_t blocks = (start_length + length - 1) / length;
        std::vector<unsigned char> rec(static_cast<std::size_t>(length) + 8);
        for (std::int64_t at = kHeaderSize;; at += static_cast<std::int64_t>(rec.size())) {
            if (int err = read_at(jfd, rec.data(), rec.size(), static_cast<off_t>(at), got))
                fail(path, "cannot read", err);
            if (got != rec.size() || !checksum_ok(rec.data(), rec.size() - 4)) break;
            const std::int64_t p = get_i32(rec.data());
            if (p < 0 || p >= blocks) break;
            if (int err = write_at(file_fd, rec.data() + 4, static_cast<std::size_t>(length),
                                   static_cast<off_t>(p * length)))
                fail(file_path, "cannot restore a block during rollback", err, "BlockFile: ");
        }
        if (::ftruncate(file_fd, static_cast<off_t>(start_length)) != 0)
            fail(file_path, "cannot cut the file back during rollback", errno, "BlockFile: ");
        if (sync) {
            if (int err = sync_file(file_fd)) fail(file_path, "cannot sync during rollback", err, "BlockFile: ");
        }
    }
    if (::unlink(path.c_str()) != 0) fail(path, "cannot remove", errno);
    if (sync) {
        if (int err = sync_folder_of(path)) fail(path, "cannot sync the folder", err);
    }
    return true;
}

}  // namespace quillon
