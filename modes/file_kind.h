// Telling a tree file from a text data set by a look at the file, so that a mode given
// its two files in the wrong order can say so instead of failing on the first bytes.
// Reads at most a few kilobytes; changes nothing; a file that cannot be read is neither.
#pragma once

#include <string>

namespace quillon {

// Whether path holds a tree file the index could open (read access is enough).
bool is_tree_file(const std::string& path);

// Whether path starts like a text data set: text without zero bytes whose first line
// that is not blank, a comment or a header begins with a number.
bool looks_like_text_data(const std::string& path);

}  // namespace quillon
