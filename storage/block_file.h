// BlockFile: a file of fixed-length blocks behind one header block.
//
// File format (L = block length, n = number of data blocks; integers int32 little-endian):
//   offset 0        4 bytes   L
//   offset 4        4 bytes   n
//   offset 8        L-8 bytes user header area (zeros when created; owned by the user afterwards)
//   offset (b+1)*L  L bytes   data block b, for b = 0 .. n-1
// The count at offset 4 is rewritten by every operation that changes it. A file may be
// longer than its blocks (dropped blocks keep their bytes), never shorter: such a file
// is refused when it is opened.
//
// The object owns its stream; it is used from one thread. Every failure to read or
// write a whole block throws an Error naming the file and the block, so a truncated
// file never yields a block made of garbage.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "common/error.h"

namespace quillon {

class BlockFile {
public:
    // The prefix: block length at offset 0, block count at offset 4.
    static constexpr int kPrefixSize = 8;
    static constexpr int kBlockLengthOffset = 0;
    static constexpr int kBlockCountOffset = 4;

    // Bytes a file of block_count blocks of block_length bytes needs (header block included).
    static long long required_size(int block_length, int block_count) {
        return (static_cast<long long>(block_count) + 1) * block_length;
    }

    // Opens the file if it exists (its stored block length replaces the argument),
    // otherwise creates it with the given block length.
    BlockFile(const char* name, int block_length);
    ~BlockFile();
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    // Requires: buffer holds at least block_length - kPrefixSize bytes.
    void read_header(char* buffer);
    void write_header(const char* buffer);
    // Requires: buffer holds block_length bytes.
    bool read_block(char* buffer, int b);
    bool write_block(const char* buffer, int b);
    int append_block(const char* buffer);
    // Appends count blocks laid out one after another in buffers, with one write; returns
    // the number of the first. The file ends as count append_block calls would leave it.
    // Requires: buffers holds count * block_length bytes, count >= 1.
    int append_blocks(const char* buffers, int count);
    bool delete_last_blocks(int k);

    int get_block_length() const { return block_length; }
    int get_block_count() const { return block_count; }
    const char* get_filename() const { return filename.c_str(); }

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    void new_file();
    void seek_to_block(int physical);
    void seek_absolute(long offset);
    long long file_size();
    void position_after_header();
    void position_after_block(int b);
    void put_int(int value);
    int get_int();
    void check_block(int b) const;
    [[noreturn]] void io_failure(const char* what, int b, ErrorKind kind = ErrorKind::io_failure) const;

    std::unique_ptr<std::FILE, Closer> stream;
    std::string filename;
    int block_length;
    int position_block;
    int block_count;
};

}  // namespace quillon
