#include "storage/block_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/coding.h"

namespace quillon {

BlockFile::BlockFile(const char* name, int block_length_arg)
    : filename(name), block_length(block_length_arg), position_block(0), block_count(0) {
    std::printf("BlockFile Version 1.0\n");
    std::FILE* f = std::fopen(name, "rb+");
    if (f != nullptr) {
        stream.reset(f);
        block_length = get_int();
        block_count = get_int();
        if (block_length < kPrefixSize) {
            std::string msg = "BlockFile: " + filename + " is not a block file (stored block length " +
                              std::to_string(block_length) + ")\n";
            error(msg.c_str(), true, ErrorKind::corrupt_file);
        }
        if (block_count < 0) {
            std::string msg = "BlockFile: " + filename + " is corrupt (negative block count " +
                              std::to_string(block_count) + ")\n";
            error(msg.c_str(), true, ErrorKind::corrupt_file);
        }
        // Checked here, once: every later read of a block then finds it whole.
        const long long size = file_size();
        const long long needed = required_size(block_length, block_count);
        if (size < needed) {
            std::string msg = "BlockFile: " + filename + " is truncated (" + std::to_string(block_count) +
                              " blocks of " + std::to_string(block_length) + " bytes need " +
                              std::to_string(needed) + " bytes, the file has " + std::to_string(size) + ")\n";
            error(msg.c_str(), true, ErrorKind::corrupt_file);
        }
    } else {
        new_file();
    }
    seek_absolute(0);
    position_block = 0;
}

BlockFile::~BlockFile() = default;

void BlockFile::new_file() {
    if (block_length < kPrefixSize) error("BlockFile::BlockFile: Blocks zu kurz\n", true, ErrorKind::bad_argument);
    std::FILE* f = std::fopen(filename.c_str(), "wb+");
    if (f == nullptr) error("BlockFile::new_file: Schreibfehler", true, ErrorKind::io_failure);
    stream.reset(f);
    put_int(block_length);
    put_int(0);
    std::vector<char> zeros(static_cast<size_t>(block_length) - kPrefixSize, 0);
    if (!zeros.empty() && std::fwrite(zeros.data(), 1, zeros.size(), stream.get()) != zeros.size())
        io_failure("cannot write the header block", -1);
}

[[noreturn]] void BlockFile::io_failure(const char* what, int b, ErrorKind kind) const {
    std::string msg = "BlockFile: " + filename + ": " + what;
    if (b >= 0) msg += " (block " + std::to_string(b) + ")";
    msg += "\n";
    throw Error(kind, msg);
}

void BlockFile::seek_absolute(long offset) {
    if (std::fseek(stream.get(), offset, SEEK_SET) != 0) io_failure("seek failed", -1);
}

long long BlockFile::file_size() {
    if (std::fseek(stream.get(), 0, SEEK_END) != 0) io_failure("seek failed", -1);
    const long size = std::ftell(stream.get());
    if (size < 0) io_failure("cannot tell the file's length", -1);
    return size;
}

void BlockFile::seek_to_block(int physical) {
    long delta = static_cast<long>(physical - position_block) * block_length;
    if (std::fseek(stream.get(), delta, SEEK_CUR) != 0) io_failure("seek failed", physical - 1);
    position_block = physical;
}

void BlockFile::put_int(int value) {
    unsigned char bytes[4];
    put_i32(bytes, value);
    if (std::fwrite(bytes, 1, 4, stream.get()) != 4) io_failure("cannot write the block file prefix", -1);
}

int BlockFile::get_int() {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, stream.get()) != 4)
        io_failure("file too short for a block file prefix", -1, ErrorKind::corrupt_file);
    return get_i32(bytes);
}

void BlockFile::check_block(int b) const {
    if (b < 0 || b >= block_count) {  // b + 1 could overflow for the largest numbers
        throw Error(ErrorKind::bad_argument, "\n", "Requested block " + std::to_string(b) + " is illegal.");
    }
}

// After the header: the start of block 0, or the file start when there is no block.
void BlockFile::position_after_header() {
    if (block_count < 1) {
        seek_absolute(0);
        position_block = 0;
    } else {
        position_block = 1;
    }
}

// After block b: the next block, or the file start when b was the last one.
void BlockFile::position_after_block(int b) {
    if (b + 2 > block_count) {
        seek_absolute(0);
        position_block = 0;
    } else {
        position_block = b + 2;
    }
}

void BlockFile::read_header(char* buffer) {
    seek_absolute(kPrefixSize);
    size_t len = static_cast<size_t>(block_length) - kPrefixSize;
    if (std::fread(buffer, 1, len, stream.get()) != len)
        io_failure("file too short for its header block", -1, ErrorKind::corrupt_file);
    position_after_header();
}

void BlockFile::write_header(const char* buffer) {
    seek_absolute(kPrefixSize);
    size_t len = static_cast<size_t>(block_length) - kPrefixSize;
    if (std::fwrite(buffer, 1, len, stream.get()) != len) io_failure("cannot write the header block", -1);
    position_after_header();
}

bool BlockFile::read_block(char* buffer, int b) {
    check_block(b);
    seek_to_block(b + 1);
    size_t len = static_cast<size_t>(block_length);
    if (std::fread(buffer, 1, len, stream.get()) != len) {
        io_failure("file is shorter than its block count says, cannot read", b, ErrorKind::corrupt_file);
    }
    position_after_block(b);
    return true;
}

bool BlockFile::write_block(const char* buffer, int b) {
    check_block(b);
    seek_to_block(b + 1);
    size_t len = static_cast<size_t>(block_length);
    if (std::fwrite(buffer, 1, len, stream.get()) != len) io_failure("cannot write", b);
    position_after_block(b);
    return true;
}

int BlockFile::append_block(const char* buffer) {
    // Written at the offset the new number gives, so that blocks dropped by
    // delete_last_blocks (which keeps the file length) are simply overwritten.
    long offset = static_cast<long>(block_count + 1) * block_length;
    seek_absolute(offset);
    size_t len = static_cast<size_t>(block_length);
    if (std::fwrite(buffer, 1, len, stream.get()) != len) io_failure("cannot append", block_count);
    block_count++;
    seek_absolute(kBlockCountOffset);
    put_int(block_count);
    seek_absolute(offset);
    position_block = block_count;
    return block_count - 1;
}

int BlockFile::append_blocks(const char* buffers, int count) {
    if (count < 1 || count > INT32_MAX - block_count)
        io_failure("cannot append that many blocks", block_count, ErrorKind::bad_argument);
    long offset = static_cast<long>(block_count + 1) * block_length;
    seek_absolute(offset);
    size_t len = static_cast<size_t>(block_length) * static_cast<size_t>(count);
    if (std::fwrite(buffers, 1, len, stream.get()) != len) io_failure("cannot append", block_count);
    const int first = block_count;
    block_count += count;
    seek_absolute(4);
    put_int(block_count);
    seek_absolute(offset);
    position_block = first + 1;
    return first;
}

bool BlockFile::delete_last_blocks(int k) {
    if (k > block_count || k < 0) return false;  // a negative count would add blocks that were never written
    block_count -= k;
    seek_absolute(kBlockCountOffset);
    put_int(block_count);
    seek_absolute(0);
    position_block = 0;
    return true;
}

}  // namespace quillon
