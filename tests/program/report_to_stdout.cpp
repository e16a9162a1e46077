// The program prints the index's own lines on standard output (run_program turns them
// on); the tests that run its parts in process see them there too.
#include "common/report_lines.h"

namespace {

const bool reported_on_stdout = (quillon::set_report_stream(stdout), true);

}  // namespace
