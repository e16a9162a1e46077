/*
 * Saves a file's original blocks before a transaction overwrites them, and puts them back when an
 * earlier transaction did not finish. On the writing side attach() and begin() only set up state,
 * the first save() makes the file, make_durable() syncs records, and remove() ends the journal's
 * force. On the recovery side examine() reads and judges a journal without changing anything, and
 * settle() acts on the verdict, examining again before apply() writes. Both sides share one
 * layout: a checksummed header, then equal-sized records, each with its own checksum. attach()
 * must come before the first save(), because the header records what it learned about the file.
 */
#include "storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillon/error.h"
#include "storage/block_file.h"
#include "storage/coding.h"

namespace quillon {

namespace {

const char kMagic[8] = {'Q', 'J', 'O', 'U', 'R', 'N', 'L', '2'};
// The older format is still read and rolled back, but create() writes only the current one. Its
// header ends after the start length, so it has no file identity and no checksum of the header
// block to compare.
const char kOldMagic[8] = {'Q', 'J', 'O', 'U', 'R', 'N', 'A', 'L'};
constexpr int kOldHeaderSize = 28;
constexpr int kHeaderChecked = Journal::kHeaderSize - 4;

// FNV-1a: enough to tell a torn record from a whole one.
std::uint32_t checksum(const unsigned char* p, std::size_t n) {
    // The product wraps modulo 2^32 by design. Journals already on disk depend on these two
    // constants, so changing either would make them fail their checks.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

// The sum is stored directly after the n bytes it covers, so the buffer must have room for n + 4.
void put_checksum(unsigned char* p, std::size_t n) {
    put_i32(p + n, static_cast<std::int32_t>(checksum(p, n)));
}

bool checksum_ok(const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(get_i32(p + n)) == checksum(p, n);
}

// The prefix tells the user which file failed: callers pass "BlockFile: " when the trouble is with
// the protected file and not with its journal.
[[noreturn]] void fail(const std::string& path, const char* what, int err, const char* prefix = "Journal: ") {
    std::string msg = prefix + path + ": " + what + ": " + std::strerror(err) + "\n";
    throw Error(ErrorKind::io_failure, msg);
}

// Bad contents are reported as corrupt_file, while fail() reports a system call's errno as
// io_failure, so a caller can tell the two apart.
[[noreturn]] void damaged(const std::string& path, const std::string& file_path, const std::string& what) {
    throw Error(ErrorKind::corrupt_file, "Journal: " + path + " is damaged (" + what + "); " + file_path +
                                             " was left as it is\n");
}

// Closes the descriptor on each way out, including the exceptions that examine() and apply()
// throw.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A found journal, read through and checked against its file.
struct Examined {
    Journal::Finding finding;
    int block_length = 0;
    std::int64_t start_length = 0;
    std::vector<std::int64_t> record_blocks;  // in journal order; record i at header + i * (L + 8)
    // Also the offset of the first record, which differs between the two formats.
    int header_size = 0;
};

Journal::Finding verdict(Journal::Verdict v, const std::string& reason = std::string()) {
    Journal::Finding f;
    f.verdict = v;
    f.reason = reason;
    return f;
}

// The checks go from the outside in: what kind of file the journal is, its header, whether it
// belongs to this file, then its records. A journal that must not be applied gets a verdict;
// unreadable or contradictory contents throw. The caller should hold the file's exclusive lock, or
// the answer may be out of date at once.
Examined examine(const std::string& file_path, int file_fd) {
    const std::string path = Journal::path_for(file_path);
    Examined out;
    Fd j;
    // Never through a symlink, and never blocked by a fifo planted under the name.
    j.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (j.fd < 0) {
        // No journal is the normal case: the Finding goes back as it was default-constructed.
        if (errno == ENOENT) return out;
        // With O_NOFOLLOW, open reports a symlink in the last component as ELOOP.
        if (errno == ELOOP) {
            out.finding = verdict(Journal::Verdict::refused, "it is a symlink");
            return out;
        }
        fail(path, "cannot open", errno);
    }
    struct stat js, fs;
    if (::fstat(j.fd, &js) != 0) fail(path, "cannot stat", errno);
    if (::fstat(file_fd, &fs) != 0) fail(file_path, "cannot stat", errno, "BlockFile: ");
    if (!S_ISREG(js.st_mode)) {
        out.finding = verdict(Journal::Verdict::refused, "not a regular file");
        return out;
    }
    // A journal has one name; a hard link planted under it may be any file of the owner's.
    if (js.st_nlink > 1) {
        out.finding = verdict(Journal::Verdict::refused, "it has other names (hard links)");
        return out;
    }
    // Three owners are accepted: the protected file's owner, the user running this process, and
    // root.
    if (js.st_uid != fs.st_uid && js.st_uid != ::geteuid() && js.st_uid != 0) {
        out.finding = verdict(Journal::Verdict::refused, "owned by uid " + std::to_string(js.st_uid) +
                                                             ", the file by uid " + std::to_string(fs.st_uid));
        return out;
    }

    unsigned char header[Journal::kHeaderSize];
    std::size_t got = 0;
    if (int err = read_at(j.fd, header, sizeof header, 0, got)) fail(path, "cannot read", err);
    // Stays true when nothing was read, so a journal of zero bytes counts as empty below.
    bool zeros = true;
    for (std::size_t i = 0; i < got; i++) zeros = zeros && header[i] == 0;
    const bool old = got >= 8 && std::memcmp(header, kOldMagic, 8) == 0;
    const bool current = got >= 8 && std::memcmp(header, kMagic, 8) == 0;
    out.header_size = old ? kOldHeaderSize : Journal::kHeaderSize;
    // A header not yet whole (or never written, as a power loss leaves it) was being made
    // when the process stopped: nothing had been overwritten.
    const bool magic_prefix = std::memcmp(header, kMagic, got < 8 ? got : 8) == 0 ||
                              std::memcmp(header, kOldMagic, got < 8 ? got : 8) == 0;
    // For example, a file of 10 bytes that starts with the current magic is an unfinished header
    // and gives the verdict empty. An old header is whole at 28 bytes, which is why the limit
    // depends on the format. Five bytes "QJOUR" fit both magics and are also empty.
    if (zeros || (got < static_cast<std::size_t>(out.header_size) && magic_prefix)) {
        out.finding = verdict(Journal::Verdict::empty);
        return out;
    }
    if (!old && !current) damaged(path, file_path, "not a journal of this program");
    if (got < static_cast<std::size_t>(out.header_size)) damaged(path, file_path, "its header is cut short");
    if (!checksum_ok(header, static_cast<std::size_t>(out.header_size) - 4))
        damaged(path, file_path, "its header fails its checksum");
    // These three fields have the same offsets in both formats.
    const int length = get_i32(header + 8);
    const int start_count = get_i32(header + 12);
    const std::int64_t start_length = get_i64(header + 16);
    // Must come before the length is used below as a divisor and as a buffer size.
    if (length < BlockFile::kPrefixSize || length > kMaxBlockLength)
        damaged(path, file_path, "block length " + std::to_string(length));
    if (start_count < 0 || start_length < BlockFile::required_size(length, start_count))
        damaged(path, file_path,
                "a start length of " + std::to_string(start_length) + " bytes for " + std::to_string(start_count) +
                    " blocks of " + std::to_string(length) + " bytes");
    out.block_length = length;
    out.start_length = start_length;

    // Only the current header has these fields; in an old one the checksum already stands at
    // offset 24.
    if (current) {
        FileIdentity recorded, now;
        recorded.device = static_cast<std::uint64_t>(get_i64(header + 24));
        recorded.inode = static_cast<std::uint64_t>(get_i64(header + 32));
        recorded.birth_seconds = get_i64(header + 40);
        recorded.birth_nanoseconds = static_cast<std::uint32_t>(get_i32(header + 48));
        if (int err = identity_of(file_fd, now)) fail(file_path, "cannot stat", err, "BlockFile: ");
        if (!recorded.same_as(now)) {
            out.finding = verdict(Journal::Verdict::stale, "it was written for another file");
            return out;
        }
    }
    unsigned char prefix[BlockFile::kPrefixSize];
    if (int err = read_at(file_fd, prefix, sizeof prefix, 0, got)) fail(file_path, "cannot read", err, "BlockFile: ");
    // A file too short to hold the prefix is not judged here; the comparison of lengths below
    // still applies to it.
    if (got == sizeof prefix && get_i32(prefix + BlockFile::kBlockLengthOffset) != length) {
        out.finding = verdict(Journal::Verdict::stale,
                              "its block length is " + std::to_string(length) + ", the file's " +
                                  std::to_string(get_i32(prefix + BlockFile::kBlockLengthOffset)));
        return out;
    }
    // A transaction only ever lengthens its file, and a rollback cuts it to the start
    // length at the most: a shorter file is not one this journal can restore.
    if (static_cast<std::int64_t>(fs.st_size) < start_length) {
        out.finding = verdict(Journal::Verdict::stale, "the file has " + std::to_string(fs.st_size) +
                                                           " bytes, fewer than the " + std::to_string(start_length) +
                                                           " it had at the start");
        return out;
    }

    // Rounds up, so a partial last block counts. With a start length of 10000 and blocks of 4096
    // bytes, 14095 / 4096 gives 3 blocks, the last one holding 1808 bytes.
    const std::int64_t blocks = (start_length + length - 1) / length;
    std::vector<char> seen(static_cast<std::size_t>(blocks), 0);
    // A record is the block number in 4 bytes, the block itself, and a 4-byte checksum over both.
    std::vector<unsigned char> rec(static_cast<std::size_t>(length) + 8);
    bool header_saved = false;
    // Reading ends at the first short or failing record, and whatever follows it is ignored. This
    // rests on the writer calling make_durable() for a block before overwriting it: a record that
    // never became whole then belongs to a block that is still unchanged in the file.
    for (std::int64_t at = out.header_size;; at += static_cast<std::int64_t>(rec.size())) {
        if (int err = read_at(j.fd, rec.data(), rec.size(), static_cast<off_t>(at), got))
            fail(path, "cannot read", err);
        if (got != rec.size() || !checksum_ok(rec.data(), rec.size() - 4)) break;  // the unsynced tail
        const std::int64_t p = get_i32(rec.data());
        const std::string which = "record " + std::to_string(out.record_blocks.size() + 1);
        // Blocks added after the start need no record, since the rollback cuts them off. With 3
        // blocks at the start only 0 to 2 are valid, and this also keeps the index into seen
        // within bounds.
        if (p < 0 || p >= blocks)
            damaged(path, file_path, which + " names block " + std::to_string(p) + ", but the file had " +
                                         std::to_string(blocks) + " blocks at the start");
        // Only the first copy is sure to be the original. Records are applied in order, so a
        // second copy would win and could bring back changed data.
        if (seen[static_cast<std::size_t>(p)] != 0)
            damaged(path, file_path, which + " saves block " + std::to_string(p) + " a second time");
        seen[static_cast<std::size_t>(p)] = 1;
        // The saved header block must match the checksum create() took of it, which ties the
        // records to the header in front of them.
        if (p == 0 && current) {
            header_saved = true;
            if (checksum(rec.data() + 4, static_cast<std::size_t>(length)) !=
                static_cast<std::uint32_t>(get_i32(header + 52)))
                damaged(path, file_path, which + " holds another header block than the journal started from");
        }
        out.record_blocks.push_back(p);
    }
    if (current && !header_saved) {
        // The header block was never overwritten: the file must still hold the one the
        // journal began with.
        if (int err = read_at(file_fd, rec.data(), static_cast<std::size_t>(length), 0, got))
            fail(file_path, "cannot read", err, "BlockFile: ");
        // A file shorter than one block is padded with zeros exactly as create() pads it, or the
        // two checksums could not agree.
        std::memset(rec.data() + got, 0, static_cast<std::size_t>(length) - got);
        if (checksum(rec.data(), static_cast<std::size_t>(length)) != static_cast<std::uint32_t>(get_i32(header + 52))) {
            out.finding = verdict(Journal::Verdict::stale, "the file's header block is not the one it started from");
            return out;
        }
    }
    // This also covers a whole header with no valid records: apply() then only cuts the file if it
    // grew, and removes the journal.
    out.finding = verdict(Journal::Verdict::applicable);
    return out;
}

// Puts every saved block back (never past the start length), cuts the file to its start
// length and removes the journal, the rollback's own commit point. Whether anything
// changed.
bool apply(const std::string& file_path, int file_fd, const Examined& e, bool sync) {
    const std::string path = Journal::path_for(file_path);
    Fd j;
    j.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (j.fd < 0) fail(path, "cannot open", errno);
    const std::size_t length = static_cast<std::size_t>(e.block_length);
    std::vector<unsigned char> rec(length + 8);
    std::int64_t at = e.header_size;
    // Walks the same positions as examine(), which accepted an unbroken run of records from the
    // header on.
    for (std::int64_t p : e.record_blocks) {
        std::size_t got = 0;
        if (int err = read_at(j.fd, rec.data(), rec.size(), static_cast<off_t>(at), got)) fail(path, "cannot read", err);
        // The journal was opened anew, so each record is checked again and must name the same
        // block as before.
        if (got != rec.size() || !checksum_ok(rec.data(), rec.size() - 4) || get_i32(rec.data()) != p)
            damaged(path, file_path, "it changed while it was being applied");
        const std::int64_t offset = p * e.block_length;
        const std::int64_t room = e.start_length - offset;
        // The last block may be partial: with a start length of 10000 and blocks of 4096, block 2
        // begins at 8192, so room is 1808 and only that much is written. room is above zero
        // because examine() accepted only blocks that begin before the start length.
        const std::size_t n = room < static_cast<std::int64_t>(length) ? static_cast<std::size_t>(room) : length;
        if (int err = write_at(file_fd, rec.data() + 4, n, static_cast<off_t>(offset)))
            fail(file_path, "cannot restore a block during rollback", err, "BlockFile: ");
        at += static_cast<std::int64_t>(rec.size());
    }
    struct stat st;
    if (::fstat(file_fd, &st) != 0) fail(file_path, "cannot stat", errno, "BlockFile: ");
    const bool longer = static_cast<std::int64_t>(st.st_size) > e.start_length;
    if (longer) {
        if (int err = cut_file(file_fd, e.start_length))
            fail(file_path, "cannot cut the file back during rollback", err, "BlockFile: ");
    }
    const bool changed = longer || !e.record_blocks.empty();
    // The restored data must reach the disk before the journal's name goes. In the other order a
    // power loss could leave a half-restored file with nothing to repair it from. A stop before
    // the removal does no harm, as applying the same records again writes the same bytes.
    if (sync && changed) {
        if (int err = sync_file(file_fd)) fail(file_path, "cannot sync during rollback", err, "BlockFile: ");
    }
    if (int err = remove_name(path)) fail(path, "cannot remove", err);
    if (sync) {
        // Without this a power loss could bring the journal's name back after the rollback was
        // reported as done.
        if (int err = sync_folder_of(path)) fail(path, "rolled back, but cannot sync the folder", err);
    }
    return changed;
}

}  // namespace

// path_ is used for the file operations, shown_ only in messages, so that the user sees the name
// they gave.
Journal::Journal(const std::string& file_path, const std::string& shown_file)
    : path_(path_for(file_path)), shown_(path_for(shown_file.empty() ? file_path : shown_file)) {}

// Closes without removing the name: a journal still in force stays on disk for the next opening to
// settle.
Journal::~Journal() {
    if (fd >= 0) ::close(fd);
}

// lstat does not follow links, so even a dangling symlink under the name counts as present and
// reaches the checks in examine().
bool Journal::present(const std::string& file_path) {
    struct stat st;
    return ::lstat(path_for(file_path).c_str(), &st) == 0;
}

void Journal::failure(const char* what, int err) const { fail(shown_, what, err); }

void Journal::attach(int file_fd) {
    file_fd_ = file_fd;
    if (int err = identity_of(file_fd, identity)) failure("cannot stat the file it protects", err);
    struct stat st;
    if (::fstat(file_fd, &st) != 0) failure("cannot stat the file it protects", errno);
    // Keeps only the read and write bits: a file of mode 0755 gives a journal of mode 0644.
    file_mode = static_cast<unsigned>(st.st_mode) & 0666u;
}

// Touches no file: a transaction that saves nothing never makes a journal. length and block_count
// describe the file as it is now, the state a rollback returns to.
void Journal::begin(std::int64_t length, int block_count, int block_length, bool sync) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    sync_ = sync;
    unsynced = false;
    // saved[p] is 0 for a block not saved in this transaction, otherwise the generation in which
    // it was saved. Starting at 1 keeps the two apart.
    generation = 1;
    block_length_ = block_length;
    start_count = block_count;
    start_length_ = length;
    end = kHeaderSize;
    std::size_t blocks = static_cast<std::size_t>((length + block_length - 1) / block_length);
    // With an unchanged block count only the entries set last time are cleared, so a small
    // transaction on a large file does not pay for the whole array.
    if (saved.size() == blocks) {
        for (std::int64_t p : saved_list) saved[static_cast<std::size_t>(p)] = 0;
    } else {
        saved.assign(blocks, 0);
    }
    saved_list.clear();
    record.resize(static_cast<std::size_t>(block_length) + 8);
}

void Journal::create() {
    // A journal found at opening was settled then, and none can be made since without
    // this file's lock: a name in the way was planted, and is never written through.
    fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode);
    if (fd < 0) failure("cannot create", errno);
    ::fchmod(fd, file_mode);  // what the umask took away: whoever may read the file may read its journal
    // Nothing has been overwritten yet: the file's header block is still the start's.
    std::size_t got = 0;
    // Borrows the record buffer, which is why save() must call create() before it fills that
    // buffer.
    if (int err = read_at(file_fd_, record.data(), static_cast<std::size_t>(block_length_), 0, got))
        failure("cannot read the file's header block", err);
    std::memset(record.data() + got, 0, static_cast<std::size_t>(block_length_) - got);
    unsigned char header[kHeaderSize];
    std::memcpy(header, kMagic, 8);
    put_i32(header + 8, block_length_);
    put_i32(header + 12, start_count);
    put_i64(header + 16, start_length_);
    // Device and inode are unsigned; the cast keeps their bits, and examine() casts them back.
    put_i64(header + 24, static_cast<std::int64_t>(identity.device));
    put_i64(header + 32, static_cast<std::int64_t>(identity.inode));
    put_i64(header + 40, identity.birth_seconds);
    put_i32(header + 48, static_cast<std::int32_t>(identity.birth_nanoseconds));
    // Lets examine() recognise the file by its contents as well: its header block, or the saved
    // copy of it, must give this sum.
    put_i32(header + 52, static_cast<std::int32_t>(checksum(record.data(), static_cast<std::size_t>(block_length_))));
    // Comes last because it covers all the fields before it.
    put_checksum(header, kHeaderChecked);
    if (int err = write_at(fd, header, kHeaderSize, 0)) failure("cannot write", err);
    end = kHeaderSize;
    unsynced = true;
    // This makes only the name durable. The header's bytes are synced together with the first
    // records, by make_durable().
    if (sync_) {
        // The name must survive a power loss as surely as the records it holds.
        if (int err = sync_folder_of(path_)) failure("cannot sync the folder", err);
    }
}

// p must be a block that existed at begin() and has not been saved yet in this transaction.
// Neither is checked here: a larger p would index past saved, and examine() rejects a journal that
// saves a block twice. original must hold block_length_ bytes as they were at the start.
void Journal::save(std::int64_t p, const char* original) {
    if (fd < 0) create();
    put_i32(record.data(), static_cast<std::int32_t>(p));
    std::memcpy(record.data() + 4, original, static_cast<std::size_t>(block_length_));
    put_checksum(record.data(), static_cast<std::size_t>(block_length_) + 4);
    if (int err = write_at(fd, record.data(), record.size(), static_cast<off_t>(end))) failure("cannot write", err);
    // Moves on only after the whole record was written. After a failed write the next save()
    // reuses the same position, leaving no gap that would end the reading early.
    end += static_cast<std::int64_t>(record.size());
    saved[static_cast<std::size_t>(p)] = generation;
    saved_list.push_back(p);
    unsynced = true;
}

// One sync covers every record written so far. If blocks 3 and 5 are saved in generation 1,
// make_durable(3) syncs and moves to generation 2; make_durable(5) then finds 1 < 2 and returns at
// once. A block that was never saved has 0 and returns too. If the sync fails, the state is
// unchanged and the records still count as unsynced.
void Journal::make_durable(std::int64_t p) {
    if (saved[static_cast<std::size_t>(p)] < generation || !unsynced) return;
    if (sync_) {
        if (int err = sync_file(fd)) failure("cannot sync", err);
    }
    unsynced = false;
    generation++;
}

// Once the name is gone the transaction can no longer be rolled back, so the file's own changes
// should be durable before this call. The two failures are reported differently: if the name
// cannot be removed this throws, as the journal is still in force; if only the folder's sync fails
// its errno is returned, as the removal has already happened.
int Journal::remove() {
    if (fd < 0) return 0;
    ::close(fd);
    fd = -1;
    if (int err = remove_name(path_)) {
        // Still there, so still in force: reopened, it stays this transaction's journal.
        fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        failure("cannot remove", err);
    }
    return sync_ ? sync_folder_of(path_) : 0;
}

// Changes nothing on disk, but like examine() it throws for a damaged journal.
Journal::Finding Journal::inspect(const std::string& file_path, int file_fd) {
    return examine(file_path, file_fd).finding;
}

std::string Journal::set_aside(const std::string& file_path, int& err) {
    const std::string path = path_for(file_path);
    err = 0;
    // Takes the first free number: with .stale-1 and .stale-2 in place the journal becomes
    // .stale-3. rename_new() never replaces a file, so earlier ones are kept. When all 1000 are
    // taken, err is still EEXIST and the result is empty.
    for (int n = 1; n <= 1000; n++) {
        const std::string to = path + ".stale-" + std::to_string(n);
        err = rename_new(path, to);
        if (err == EEXIST) continue;
        if (err != 0) return std::string();
        sync_folder_of(path);  // at worst the journal is found again, and set aside again
        return to;
    }
    return std::string();
}

// Returns the line to show the user, or an empty string when there was no journal; printing is
// left to the caller. The file's exclusive lock should be held from inspect() until this returns.
std::string Journal::settle(const Finding& finding, const std::string& file_path, const std::string& shown,
                            int file_fd, bool sync) {
    const std::string path = path_for(file_path);
    const std::string lead = "BlockFile: " + shown + ": ";
    switch (finding.verdict) {
        case Verdict::none:
            return std::string();
        case Verdict::empty: {
            // It restores nothing, so where it cannot go (a folder the user may not
            // write) it does no harm in place.
            const int err = remove_name(path);
            // ENOENT counts as success: the name is gone, which is all that was wanted.
            if (err != 0 && err != ENOENT)
                return lead + "an unfinished transaction that had changed nothing left its journal (" + path +
                       "); left in place: " + std::strerror(err) + "\n";
            if (sync) sync_folder_of(path);
            return lead + "removed the journal of an unfinished transaction that had changed nothing (" + path +
                   ")\n";
        }
        case Verdict::applicable: {
            // Checked again as it is applied: only the file's lock holder may change it.
            Examined e = examine(file_path, file_fd);
            // The second look may reach another verdict, which is then handled as if found first.
            // This recurses once at most, because only an applicable finding examines again.
            if (e.finding.verdict != Verdict::applicable) return settle(e.finding, file_path, shown, file_fd, sync);
            if (apply(file_path, file_fd, e, sync))
                return lead + "rolled back an unfinished transaction (" + path + ")\n";
            return lead + "removed the journal of an unfinished transaction that had changed nothing (" + path +
                   ")\n";
        }
        // Such a journal is renamed and not deleted, so its contents remain for whoever they
        // belong to. For a symlink the rename moves the link itself and leaves what it points to
        // alone.
        case Verdict::stale:
        case Verdict::refused: {
            std::string line = lead + (finding.verdict == Verdict::stale ? path + " belongs to another file ("
                                                                         : "refused " + path + " (") +
                               finding.reason + "); not applied";
            int err = 0;
            const std::string to = set_aside(file_path, err);
            if (!to.empty()) {
                line += ", moved aside as " + to;
            } else {
                line += std::string(", left in place: ") + std::strerror(err);
            }
            return line + "\n";
        }
    }
    return std::string();
}

}  // namespace quillon
