// What the front ends check about a tree file before the index opens it: that it can
// be read, and what its header says (block length, block count, dimension), so that a
// missing, foreign or cut-short file is refused with a message that names it instead
// of ending inside the index, and a mode can refuse a tree of the wrong dimension.
// Reads only the header; changes nothing, except that a journal beside the file is
// settled first, as the tree's own opening would (an unfinished transaction is rolled
// back, with its line on the error stream), so that the file is judged as it will be
// opened. Needs no write access unless a rollback does; that failure throws the
// opening's Error.
#pragma once

#include <string>

namespace quillon {

struct TreeFileInfo {
    int block_length = 0;
    int block_count = 0;
    int dimension = 0;
};

// Empty when the file can be opened for reading; else the system's reason
// ("No such file or directory").
std::string unreadable_reason(const std::string& path);

// Empty when path holds a tree file the index can open (info filled); else what is
// wrong, for "cannot open tree file PATH: <problem>". wait: wait for another process's
// lock, as the opening will.
std::string tree_file_problem(const std::string& path, TreeFileInfo& info, bool wait = false);

}  // namespace quillon
