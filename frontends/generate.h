// Deterministic generators for data-set files and query workload files.
//
// A data set is a text file of records "id low0 high0 ... low(d-1) high(d-1)",
// the input of a bulk build; a workload is a text file of two-dimensional
// query records "id low0 high0 low1 high1 vlow0 vhigh0 vlow1 vhigh1", the input
// of the workload drivers. Identifiers run from 1 to N (0 is what an unfilled
// result slot shows, so no object carries it).
//
// The generators own nothing but their PRNG state and a few small buffers set
// up once. They promise: the same options give the same records and the same
// output bytes on every IEEE-754 platform (own xoshiro256** PRNG, Gaussians
// from integer sums of uniforms, no libm), and every printed number reads
// back with " %f" as exactly the float the generator produced. Not
// thread-safe; one owner.
//
// generate_main() is the program mode `quillon generate ...`: argv[0] is
// "generate"; it returns the exit status (0 done, 1 output failed, 2 bad usage).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace quillon {

enum class GenDist { uniform, gaussian, clustered };
enum class WorkloadKind { moving_window, moving_point, window };

// Largest dimension and cluster count accepted; beyond them a record or the
// centre table would not fit any sensible tree or memory budget.
constexpr int GEN_MAX_DIM = 64;
constexpr int GEN_MAX_CLUSTERS = 100000;

struct DataSetOptions {
    GenDist dist = GenDist::uniform;
    long long count = 0;            // records, 0 .. INT32_MAX
    int dim = 2;                    // 1 .. GEN_MAX_DIM
    std::uint64_t seed = 1;
    bool points = false;            // low = high in every dimension
    double min_side = 1.0;          // rectangle side lengths, uniform in [min_side, max_side]
    double max_side = 10.0;
    int clusters = 10;              // cluster centres for GenDist::clustered
    double sigma = -1.0;            // negative: 1/8 of the extent (gaussian), 1/100 (clustered)
    double space_min = 0.0;         // every coordinate is clamped to [space_min, space_max]
    double space_max = 10000.0;
};

struct WorkloadOptions {
    WorkloadKind kind = WorkloadKind::moving_window;
    long long count = 0;            // records, 0 .. INT32_MAX
    std::uint64_t seed = 1;
    double extent = 100.0;          // window sides uniform in [0, extent]
    double speed = 1.0;             // velocities lie in [-speed, speed]
    GenDist dist = GenDist::uniform;  // placement: uniform or gaussian
    double sigma = -1.0;            // negative: 1/8 of the extent of the space
    double space_min = 0.0;
    double space_max = 10000.0;
};

// Null when the options are usable, else a message naming the bad one.
const char* check_options(const DataSetOptions& options);
const char* check_options(const WorkloadOptions& options);

// xoshiro256** seeded through splitmix64: small, fast and fully specified, so
// the stream is the same everywhere.
class GenRandom {
public:
    explicit GenRandom(std::uint64_t seed);
    std::uint64_t next();
    double uniform();               // [0, 1), 53 bits
    double uniform(double a, double b);  // [a, b]
    double normal();                // mean 0, deviation 1, within [-6, 6]
    std::uint32_t below(std::uint32_t n);  // [0, n), n > 0
private:
    std::uint64_t s_[4];
};

// Produces the records of a data set one by one.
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

// Produces the eight floats of each workload record.
// Requires: check_options(options) == nullptr.
class WorkloadGenerator {
public:
    explicit WorkloadGenerator(const WorkloadOptions& options);
    bool next(int& id, float* record);
private:
    double position();
    WorkloadOptions opt_;
    GenRandom rng_;
    double sigma_;
    long long produced_ = 0;
};

// Write the whole file to out, one record per line. False when the options
// are unusable or the stream reported a write error.
bool write_data_set(std::FILE* out, const DataSetOptions& options);
bool write_workload(std::FILE* out, const WorkloadOptions& options);

int generate_main(int argc, char** argv);

}  // namespace quillon
