// sort_ids: ascending order of object identifiers, as std::sort gives it, by a radix
// sort (least significant byte first) for all but short runs.
//
// A window query's result is thousands of ids; comparison sorting them took most of
// the query's time. Counting passes over digits of 11, 11 and 10 bits, each skipped
// when every id shares that digit (ids below 2^22 need two), sort n ids in O(n).
// `scratch` is grown to n and kept by the caller, so steady use allocates nothing.
#pragma once

#include <vector>

namespace quillon {

void sort_ids(int* first, int* last, std::vector<unsigned>& scratch);

}  // namespace quillon
