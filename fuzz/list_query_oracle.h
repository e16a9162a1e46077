// The list-based window query, kept as the oracle of the window walk: the front door
// offers only the walk, so this check opens the tree's internals itself.
#pragma once

namespace quillon {
namespace fuzz {

// Opens the tree file at path (a cache of a few blocks) and runs a window over
// everything both ways: the list query and the walk must find the same objects in the
// same order (the list's last first) and refuse a damaged file with the same message.
// Aborts when they disagree; a refusal both make is thrown on as the quillon::Error it is.
void compare_window_with_list_query(const char* path);

}  // namespace fuzz
}  // namespace quillon
