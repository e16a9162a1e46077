// sort_ids: ascending order of object identifiers, as std::sort gives it, by a radix
// sort (least significant digit first) for all but short runs.
//
// A window query's result is thousands of ids; comparison sorting them took most of
// the query's time. The sort looks first at which bits vary between the ids (one OR and
// one AND over them): only those are sorted, in as few counting passes of at most 11
// bits as they need, all digits counted in one pass over the ids. Ids below 2^22 need
// two passes, ids that differ only within 11 bits one.
// `scratch` is grown to what the passes need and kept by the caller, so steady use
// allocates nothing.
#pragma once

#include <vector>

namespace quillon {

void sort_ids(int* first, int* last, std::vector<unsigned>& scratch);

}  // namespace quillon
