// Produces the records of a data set one by one (see options.h for the format).
// Owns its PRNG state and the cluster centres, set up once. The same options give
// the same records on every IEEE-754 platform. Not thread-safe; one owner.
#pragma once

#include <vector>

#include "generate/options.h"
#include "generate/random.h"

namespace quillon {

// Requires: check_options(options) == nullptr.
class DataSetGenerator {
public:
    explicit DataSetGenerator(const DataSetOptions& options);
    // Fills id and the 2·dim floats of the next MBR; false after count records.
    bool next(int& id, float* mbr);
private:
    double centre(int dim);
    DataSetOptions opt_;
    GenRandom rng_;
    double sigma_;
    long long produced_ = 0;
    int cluster_ = 0;
    std::vector<double> centres_;   // clusters × dim
};

}  // namespace quillon
