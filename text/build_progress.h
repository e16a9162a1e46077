// The progress text of a build from a data-set file, as the shell's BUILD and the
// build_uniform_tree driver print it on standard output: "inserting object N" every 100
// records, each written over the last (79 backspaces before it), and a line end when
// the reading is over. For RTree's building constructor (a BuildProgress).
#pragma once

namespace quillon {

void print_build_progress(int records, bool finished);

}  // namespace quillon
