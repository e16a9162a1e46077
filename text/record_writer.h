// Writes generated records as text, one record per line: the identifier, then each
// float as " %.9g", which reads back as exactly the float that was generated. The
// bytes depend only on the records (no locale, no platform printf differences).
#pragma once

#include <cstdio>

#include "generate/options.h"

namespace quillon {

// Write the whole file to out. False when the options are unusable or the stream
// reported a write error.
bool write_data_set(std::FILE* out, const DataSetOptions& options);
bool write_workload(std::FILE* out, const WorkloadOptions& options);

}  // namespace quillon
