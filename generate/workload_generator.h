// Produces the records of a query workload one by one, of the kind and dimension of
// its options (see options.h for the formats). Owns only its PRNG state. The same
// options give the same records on every IEEE-754 platform; a 2-d window workload
// holds the windows of a 2-d moving-window workload made with the same seed and
// extent. Not thread-safe; one owner.
#pragma once

#include "generate/options.h"
#include "generate/random.h"

namespace quillon {

// Requires: check_options(options) == nullptr.
class WorkloadGenerator {
public:
    explicit WorkloadGenerator(const WorkloadOptions& options);
    // Fills id and the record_values(kind, dim) floats of the next record; false after
    // count records.
    bool next(int& id, float* record);
private:
    double position();
    WorkloadOptions opt_;
    GenRandom rng_;
    double sigma_;
    long long produced_ = 0;
};

}  // namespace quillon
