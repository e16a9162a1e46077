/*
 * Writes synthetic data sets and query workloads as text, one record per line. generate_main()
 * picks a subcommand, which fills an options struct through ArgReader, checks it and hands it to
 * run(). run() opens the output and calls a writer, which pulls records from a generator until
 * next() returns false. Each generator draws from a single GenRandom stream, so the number and
 * order of draws matter: adding, dropping or swapping one changes the files that a given seed
 * produces. The exit status is 0 on success, 1 when output fails and 2 for a usage error.
 */
#include "frontends/generate.h"

#include <cerrno>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

// A fused multiply-add would round differently from a multiply then an add,
// and the output must not depend on whether the target has one. GCC does not
// contract in ISO mode (the build's -std=c++17); clang needs to be told.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace quillon {

namespace {

// Distinct seed streams, so that a data set and a workload made with the same
// seed are not drawn from the same numbers.
constexpr std::uint64_t DATA_SALT = 0x6461746173657431ULL;
constexpr std::uint64_t WORKLOAD_SALT = 0x776f726b6c6f6164ULL;

// Advances x by a fixed step and returns a scrambled copy. x is a reference, so repeated calls
// walk through a sequence; the unsigned arithmetic is meant to wrap.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// k must lie in 1 .. 63: for 0 the right shift would be by 64 bits, which is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Both comparisons are false for a NaN, so a NaN comes back unchanged.
double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Rounded to float once, here, so the printed value and the generated value
// are the same number; -0 becomes 0 so that no "-0" appears in the files.
float to_float(double v) {
    float f = static_cast<float>(v);
    return f == 0.0f ? 0.0f : f;
}

// The size test is needed besides isfinite: 1e39 is a finite double but lies beyond the largest
// float.
bool finite_float_range(double v) { return std::isfinite(v) && std::fabs(v) <= FLT_MAX; }

// Returns null when the values pass, otherwise a message held in static storage that the caller
// must not free.
const char* check_space(double space_min, double space_max, double sigma) {
    if (!finite_float_range(space_min) || !finite_float_range(space_max))
        return "--space-min and --space-max must be finite floats";
    if (!(space_min < space_max)) return "--space-min must be below --space-max";
    if (!std::isfinite(space_max - space_min)) return "the space is too large";
    if (!std::isfinite(sigma)) return "--sigma must be finite";
    return nullptr;
}

double default_sigma(double sigma, double extent, double fraction) {
    // A negative sigma stands for "not given" and is replaced by a share of the extent: 1/8 of
    // 10000 is 1250. Zero is a real value and puts every offset at 0.
    return sigma >= 0.0 ? sigma : extent * fraction;
}

// " %.9g" per float: nine significant digits read back as the same float.
// Room for the longest form ("-1.17549435e-38") and the separator.
constexpr std::size_t FLOAT_FIELD = 24;
constexpr std::size_t ID_FIELD = 16;

// to_chars with a precision is defined to print what printf's "%.9g" prints,
// at a fraction of its cost; where the library lacks it, printf itself.
char* put_float(char* p, float f) {
    *p++ = ' ';
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    // to_chars writes no terminating zero; it returns the position after the last digit, which is
    // where the next field starts.
    return std::to_chars(p, p + FLOAT_FIELD - 1, f, std::chars_format::general, 9).ptr;
#else
    return p + std::snprintf(p, FLOAT_FIELD - 1, "%.9g", static_cast<double>(f));
#endif
}

// A 32-bit int takes at most 11 characters, so ID_FIELD has room for any id and the error part of
// the result is not read.
char* put_id(char* p, int id) { return std::to_chars(p, p + ID_FIELD, id).ptr; }

}  // namespace

// ---- PRNG ----------------------------------------------------------------

GenRandom::GenRandom(std::uint64_t seed) {
    // An all-zero state would make next() return 0 for ever. The four calls scramble four
    // different values of x without collisions, so at most one word can be 0, whatever the seed.
    std::uint64_t x = seed;
    for (auto& s : s_) s = splitmix64(x);
}

// One step of the xoshiro256** generator. The result comes from s_[1] before the state changes,
// and the xor lines must keep their order, because later ones read words that earlier ones have
// just updated.
std::uint64_t GenRandom::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Saved now, because s_[1] is overwritten before t is used.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// The top 53 bits fit a double exactly, so scaling by 2 to the power -53 gives a value in [0, 1)
// and rounding can never make it 1.
double GenRandom::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double GenRandom::uniform(double a, double b) {
    double span = b - a;
    double offset = span * uniform();
    double v = a + offset;
    // Rounding in the sum can land just above b even though the factor is below 1. With a == b the
    // result is a, and one draw is still used up.
    return v > b ? b : v;
}

// Irwin-Hall sum of twelve 32-bit uniforms, summed as integers so that the
// only floating-point step is one exact scaling: mean 0, variance 1, tails cut
// at 6 deviations, which no clamped data space notices.
double GenRandom::normal() {
    std::int64_t sum = 0;
    for (int i = 0; i < 6; ++i) {
        std::uint64_t r = next();
        // Each 64-bit draw supplies two 32-bit numbers, so six draws give the twelve.
        sum += static_cast<std::int64_t>(r >> 32);
        sum += static_cast<std::int64_t>(r & 0xffffffffULL);
    }
    // Twelve numbers below 2 to the power 32 add up to about 6 times that on average, so this
    // centres the sum on 0. The lowest possible result is -6.
    sum -= 6 * (std::int64_t{1} << 32);
    return static_cast<double>(sum) * 0x1.0p-32;
}

// Multiply-shift instead of a modulo: no division, negligible bias for the
// cluster counts accepted.
std::uint32_t GenRandom::below(std::uint32_t n) {
    // The top half of the draw is scaled to 0 .. n - 1: for n = 10, a top half of 0x80000000 gives
    // 5. For n = 0 the result is 0.
    return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32);
}

// ---- Options --------------------------------------------------------------

const char* check_options(const DataSetOptions& o) {
    // The upper bound matters to next(), which casts the running record number to an int id.
    if (o.count < 0 || o.count > INT_MAX) return "--count must lie in 0 .. 2147483647";
    if (o.dim < 1 || o.dim > GEN_MAX_DIM) return "--dim must lie in 1 .. 64";
    if (!std::isfinite(o.min_side) || !std::isfinite(o.max_side) || o.min_side < 0.0)
        return "--min-side and --max-side must be finite and not negative";
    // This also catches a negative max_side, since min_side is known to be at least 0 by now.
    if (o.min_side > o.max_side) return "--min-side must not exceed --max-side";
    if (o.clusters < 1 || o.clusters > GEN_MAX_CLUSTERS)
        return "--clusters must lie in 1 .. 100000";
    return check_space(o.space_min, o.space_max, o.sigma);
}

const char* check_options(const WorkloadOptions& o) {
    if (o.count < 0 || o.count > INT_MAX) return "--count must lie in 0 .. 2147483647";
    if (!std::isfinite(o.extent) || o.extent < 0.0) return "--extent must be finite and not negative";
    if (!std::isfinite(o.speed) || o.speed < 0.0) return "--speed must be finite and not negative";
    // position() tests only for uniform and would treat clustered as gaussian, so the value is
    // stopped here.
    if (o.dist == GenDist::clustered) return "--dist must be uniform or gaussian for a workload";
    return check_space(o.space_min, o.space_max, o.sigma);
}

// ---- Data sets ------------------------------------------------------------

DataSetGenerator::DataSetGenerator(const DataSetOptions& options)
    : opt_(options),
      rng_(options.seed ^ DATA_SALT),
      sigma_(default_sigma(options.sigma, options.space_max - options.space_min,
                           options.dist == GenDist::clustered ? 1.0 / 100.0 : 1.0 / 8.0)) {
    // The centres take the first clusters * dim draws of the stream, before any record: 10
    // clusters in 2-d use 20. A change to either number therefore shifts every later value.
    if (opt_.dist == GenDist::clustered) {
        centres_.resize(static_cast<std::size_t>(opt_.clusters) * opt_.dim);
        for (double& c : centres_) c = rng_.uniform(opt_.space_min, opt_.space_max);
    }
}

// Returns one coordinate of an object's centre, using one draw for uniform placement and six for a
// Gaussian offset. The offset cases are clamped, so values that fall outside the space gather on
// its border.
double DataSetGenerator::centre(int dim) {
    double c;
    switch (opt_.dist) {
    case GenDist::uniform:
        // rng_.uniform() already keeps to its bounds, so this case can return without the clamp.
        return rng_.uniform(opt_.space_min, opt_.space_max);
    case GenDist::gaussian: {
        double mid = opt_.space_min + (opt_.space_max - opt_.space_min) * 0.5;
        double offset = sigma_ * rng_.normal();
        c = mid + offset;
        break;
    }
    default: {
        double offset = sigma_ * rng_.normal();
        // next() must have chosen cluster_ for this record already. The centres lie one after
        // another: in 2-d, cluster 3 starts at index 6.
        c = centres_[static_cast<std::size_t>(cluster_) * opt_.dim + dim] + offset;
        break;
    }
    }
    return clamp(c, opt_.space_min, opt_.space_max);
}

bool DataSetGenerator::next(int& id, float* mbr) {
    // At the end id and mbr are left as they were.
    if (produced_ >= opt_.count) return false;
    ++produced_;
    // The counter is raised first, so the ids run from 1 to count.
    id = static_cast<int>(produced_);
    // Drawn once per record, before the loop; a draw per dimension would mix coordinates of
    // different centres.
    if (opt_.dist == GenDist::clustered) cluster_ = static_cast<int>(rng_.below(opt_.clusters));
    for (int i = 0; i < opt_.dim; ++i) {
        double c = centre(i);
        if (opt_.points) {
            // Points skip the draw for the side, so the same seed places later coordinates
            // elsewhere than it does for rectangles.
            mbr[2 * i] = mbr[2 * i + 1] = to_float(c);
            continue;
        }
        double half = rng_.uniform(opt_.min_side, opt_.max_side) * 0.5;
        // Each edge is clamped by itself, so a box at the border loses the part that sticks out:
        // in a space up to 10000, centre 9998 with side 10 becomes 9993 .. 10000.
        mbr[2 * i] = to_float(clamp(c - half, opt_.space_min, opt_.space_max));
        mbr[2 * i + 1] = to_float(clamp(c + half, opt_.space_min, opt_.space_max));
    }
    return true;
}

// ---- Workloads ------------------------------------------------------------

WorkloadGenerator::WorkloadGenerator(const WorkloadOptions& options)
    : opt_(options),
      rng_(options.seed ^ WORKLOAD_SALT),
      sigma_(default_sigma(options.sigma, options.space_max - options.space_min, 1.0 / 8.0)) {}

// One coordinate of a query's centre. As in DataSetGenerator::centre(), the Gaussian case is
// clamped to the space and the uniform one needs no clamp.
double WorkloadGenerator::position() {
    if (opt_.dist == GenDist::uniform) return rng_.uniform(opt_.space_min, opt_.space_max);
    double mid = opt_.space_min + (opt_.space_max - opt_.space_min) * 0.5;
    double offset = sigma_ * rng_.normal();
    return clamp(mid + offset, opt_.space_min, opt_.space_max);
}

bool WorkloadGenerator::next(int& id, float* r) {
    if (produced_ >= opt_.count) return false;
    ++produced_;
    id = static_cast<int>(produced_);
    const double v = opt_.speed;
    if (opt_.kind == WorkloadKind::moving_point) {
        // One draw sets low and high together, which makes the window a point. Both positions are
        // drawn before both velocities.
        for (int i = 0; i < 2; ++i) r[2 * i] = r[2 * i + 1] = to_float(position());
        for (int i = 0; i < 2; ++i) r[4 + 2 * i] = r[5 + 2 * i] = to_float(rng_.uniform(-v, v));
        return true;
    }
    for (int i = 0; i < 2; ++i) {
        double c = position();
        // extent bounds the whole side, so with 100 the window reaches at most 50 to each side of
        // its centre.
        double half = rng_.uniform(0.0, opt_.extent) * 0.5;
        r[2 * i] = to_float(clamp(c - half, opt_.space_min, opt_.space_max));
        r[2 * i + 1] = to_float(clamp(c + half, opt_.space_min, opt_.space_max));
    }
    for (int i = 0; i < 2; ++i) {
        if (opt_.kind == WorkloadKind::window) {
            // The zeros must be written, because write_workload() passes an array that it does not
            // initialise.
            r[4 + 2 * i] = r[5 + 2 * i] = 0.0f;
            continue;
        }
        // A drift shared by both edges plus a spread that only ever widens the
        // window, kept small so the windows mostly translate; |drift| + spread
        // stays within the speed.
        double drift = rng_.uniform(-v, v);
        // room is the speed that the drift leaves over. With speed 1 and drift -0.6 it is 0.4, so
        // spread stays below 0.1 and the edges move at between -0.7 and -0.5.
        double room = v - std::fabs(drift);
        double spread = room * 0.25 * rng_.uniform();
        // The low edge gets the smaller velocity and the high edge the larger, so low never
        // overtakes high as the window moves. The clamp holds back any rounding past the speed.
        r[4 + 2 * i] = to_float(clamp(drift - spread, -v, v));
        r[5 + 2 * i] = to_float(clamp(drift + spread, -v, v));
    }
    return true;
}

// ---- Writers --------------------------------------------------------------

bool write_data_set(std::FILE* out, const DataSetOptions& options) {
    // Bad options give the same false as a failed write, and nothing is written.
    if (check_options(options) != nullptr) return false;
    DataSetGenerator gen(options);
    const std::size_t n = 2 * static_cast<std::size_t>(options.dim);
    std::vector<float> mbr(n);
    // The put functions do not check how much room is left, so this must cover the longest line:
    // an id, n floats and the newline. In 2-d that is 16 + 4 * 24 + 2 = 114 characters.
    std::vector<char> line(ID_FIELD + n * FLOAT_FIELD + 2);
    int id = 0;
    while (gen.next(id, mbr.data())) {
        char* p = put_id(line.data(), id);
        for (std::size_t i = 0; i < n; ++i) p = put_float(p, mbr[i]);
        *p++ = '\n';
        std::size_t len = static_cast<std::size_t>(p - line.data());
        if (std::fwrite(line.data(), 1, len, out) != len) return false;
    }
    // Buffered text may not have reached the file yet, so a true result is final only after the
    // flush or close in run().
    return std::ferror(out) == 0;
}

// Follows the steps of write_data_set() with fixed arrays, since a workload record has eight
// numbers; the line buffer is 16 + 8 * 24 + 2 = 210 characters.
bool write_workload(std::FILE* out, const WorkloadOptions& options) {
    if (check_options(options) != nullptr) return false;
    WorkloadGenerator gen(options);
    float record[8];
    char line[ID_FIELD + 8 * FLOAT_FIELD + 2];
    int id = 0;
    while (gen.next(id, record)) {
        char* p = put_id(line, id);
        for (float f : record) p = put_float(p, f);
        *p++ = '\n';
        std::size_t len = static_cast<std::size_t>(p - line);
        if (std::fwrite(line, 1, len, out) != len) return false;
    }
    return std::ferror(out) == 0;
}

// ---- Command line ---------------------------------------------------------

namespace {

// Goes to standard output for --help and to stderr after a usage error. Its ranges and defaults
// are typed in by hand, so they must be changed along with the constants and the option defaults.
const char USAGE[] =
    "usage: quillon generate data --dist uniform|gaussian|clustered --count N [options]\n"
    "       quillon generate workload --kind moving-window|moving-point|window --count N [options]\n"
    "       quillon generate --help\n"
    "\n"
    "Writes a data-set file, one record \"id low0 high0 ... low(d-1) high(d-1)\" per line,\n"
    "or a 2-d query workload file, one record \"id low0 high0 low1 high1 vlow0 vhigh0 vlow1 vhigh1\"\n"
    "per line. Identifiers run from 1 to N. The same arguments give the same bytes.\n"
    "Options take their value as the next argument or after '='.\n"
    "\n"
    "common options:\n"
    "  --count N          number of records, 0 .. 2147483647 (required)\n"
    "  --seed S           PRNG seed, unsigned 64-bit (default 1)\n"
    "  --space-min X      low bound of the space in every dimension (default 0)\n"
    "  --space-max X      high bound of the space in every dimension (default 10000);\n"
    "                     every coordinate is clamped to the space\n"
    "  --sigma X          Gaussian deviation (default 1/8 of the extent for gaussian,\n"
    "                     1/100 of the extent around each centre for clustered)\n"
    "  -o FILE            output file (default standard output)\n"
    "\n"
    "data options:\n"
    "  --dist DIST        uniform | gaussian (centred in the space) | clustered (required)\n"
    "  --dim D            dimension, 1 .. 64 (default 2)\n"
    "  --points           points: low = high in every dimension\n"
    "  --min-side A       smallest rectangle side (default 1)\n"
    "  --max-side B       largest rectangle side (default 10); each side is uniform\n"
    "                     in [A, B] around the object's centre\n"
    "  --clusters C       cluster centres, drawn uniformly, 1 .. 100000 (default 10)\n"
    "\n"
    "workload options:\n"
    "  --kind KIND        moving-window: window and velocities of its four edges\n"
    "                     moving-point:  x x y y vx vx vy vy\n"
    "                     window:        window with velocities 0 (required)\n"
    "  --dist DIST        placement of the queries: uniform | gaussian (default uniform)\n"
    "  --extent E         window side per dimension uniform in [0, E] (default 100)\n"
    "  --speed V          velocities in [-V, V] (default 1); a moving window drifts and\n"
    "                     widens, its high edges never slower than its low edges\n";

// Collects the first usage problem; every step after it is skipped, so the
// parsers need no exceptions.
class ArgReader {
public:
    ArgReader(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(const std::string& message) {
        if (error_.empty()) error_ = message;
    }

    // Next option name, or false at the end or after a problem. An inline
    // "--name=value" keeps the value for value().
    bool next_option(std::string& name) {
        if (!ok() || pos_ >= argc_) return false;
        const char* arg = argv_[pos_++];
        // "--seed=5" is split into a name and a value. Only names that begin with "--" are split,
        // so "-o=x" stays whole and is reported as an unknown option.
        const char* eq = std::strncmp(arg, "--", 2) == 0 ? std::strchr(arg, '=') : nullptr;
        has_inline_ = eq != nullptr;
        if (has_inline_) {
            name.assign(arg, eq);
            inline_value_ = eq + 1;
        } else {
            name = arg;
        }
        return true;
    }

    std::string value(const std::string& name) {
        // An inline value wins over the next argument even when it is empty: "--sigma=" yields an
        // empty text, which number() refuses.
        if (has_inline_) {
            has_inline_ = false;
            return inline_value_;
        }
        if (pos_ >= argc_) {
            fail("option " + name + " needs a value");
            return std::string();
        }
        // The next argument is taken whatever it looks like. That allows negative numbers, and in
        // "--count --seed" it hands "--seed" to integer(), which refuses it.
        return argv_[pos_++];
    }

    void no_value(const std::string& name) {
        if (has_inline_) fail("option " + name + " takes no value");
    }

    double number(const std::string& name) {
        std::string text = value(name);
        if (!ok()) return 0.0;
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would be mistaken for a new failure.
        errno = 0;
        double v = std::strtod(text.c_str(), &end);
        // *end is not zero when text is left over, as in "5x". strtod also accepts "inf" and
        // "nan", which the last test turns away.
        if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v))
            fail("invalid number '" + text + "' for " + name);
        return v;
    }

    // An integer that must lie in [lo, hi].
    long long integer(const std::string& name, long long lo, long long hi) {
        std::string text = value(name);
        if (!ok()) return 0;
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // A text too large for long long comes back as the type's limit, so errno is tested
        // besides the bounds.
        if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi)
            fail("invalid value '" + text + "' for " + name + ": an integer in " + std::to_string(lo) +
                 " .. " + std::to_string(hi) + " is needed");
        return v;
    }

    std::uint64_t seed(const std::string& name) {
        std::string text = value(name);
        if (!ok()) return 0;
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        // strtoull accepts a minus sign and wraps, turning "-1" into the largest 64-bit value,
        // hence the test of the first character.
        if (text.empty() || text[0] == '-' || *end != '\0' || errno == ERANGE)
            fail("invalid seed '" + text + "' for " + name + ": an unsigned 64-bit integer is needed");
        return static_cast<std::uint64_t>(v);
    }

    GenDist dist(const std::string& name) {
        std::string text = value(name);
        if (text == "gaussian") return GenDist::gaussian;
        if (text == "clustered") return GenDist::clustered;
        if (text != "uniform" && ok()) fail("unknown distribution '" + text + "' for " + name);
        // Unknown words end here too, with the failure recorded; callers test ok() before they use
        // the options.
        return GenDist::uniform;
    }

    WorkloadKind kind(const std::string& name) {
        std::string text = value(name);
        if (text == "moving-point") return WorkloadKind::moving_point;
        if (text == "window") return WorkloadKind::window;
        if (text != "moving-window" && ok()) fail("unknown workload kind '" + text + "' for " + name);
        return WorkloadKind::moving_window;
    }

private:
    int argc_;
    char** argv_;
    // Starts after argv[0] and the subcommand in argv[1].
    int pos_ = 2;
    // True while the current option has an inline value that value() has not taken.
    bool has_inline_ = false;
    std::string inline_value_;
    std::string error_;
};

// Options both subcommands know; true when name was one of them.
template <typename Options>
bool common_option(const std::string& name, ArgReader& args, Options& o, std::string& output,
                   bool& have_count) {
    if (name == "--count") {
        o.count = args.integer(name, 0, INT_MAX);
        // Recorded separately, because 0 is a valid count and cannot stand for a missing option.
        have_count = true;
    } else if (name == "--seed") {
        o.seed = args.seed(name);
    } else if (name == "--space-min") {
        o.space_min = args.number(name);
    } else if (name == "--space-max") {
        o.space_max = args.number(name);
    } else if (name == "--sigma") {
        o.sigma = args.number(name);
        // default_sigma() reads a negative value as "not given", so one typed by the user has to
        // be refused here.
        if (o.sigma < 0.0) args.fail("--sigma must not be negative");
    } else if (name == "-o") {
        output = args.value(name);
        // run() takes an empty name to mean standard output, so "-o=" or an empty argument must
        // not get through.
        if (output.empty()) args.fail("-o needs a file name");
    } else {
        // The option's value has not been read yet, so the caller can still try its own names.
        return false;
    }
    return true;
}

// write must be the wrapper that casts options back to the type it really points to; the compiler
// cannot check this pairing. An empty output means standard output.
int run(const std::string& output, bool (*write)(std::FILE*, const void*), const void* options) {
    if (output.empty()) {
        bool ok = write(stdout, options);
        // A write error may only show when the buffer is flushed, so the flush counts as part of
        // the write.
        if (std::fflush(stdout) != 0 || !ok) {
            std::fprintf(stderr, "quillon generate: cannot write to standard output\n");
            return 1;
        }
        return 0;
    }
    std::FILE* out = std::fopen(output.c_str(), "wb");  // binary: the same bytes everywhere
    if (out == nullptr) {
        std::fprintf(stderr, "quillon generate: cannot open '%s' for writing: %s\n", output.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer(1 << 20);
    // setvbuf must be called before anything is written, and the buffer must outlive the stream.
    // The vector does, because the fclose below comes before the end of its scope.
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    bool ok = write(out, options);
    // Closing writes out what is still buffered, so a full disk may show only here. It is done
    // after a failed write as well, to release the stream.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "quillon generate: cannot write '%s'\n", output.c_str());
        return 1;
    }
    return 0;
}

bool write_data_erased(std::FILE* out, const void* o) {
    return write_data_set(out, *static_cast<const DataSetOptions*>(o));
}

bool write_workload_erased(std::FILE* out, const void* o) {
    return write_workload(out, *static_cast<const WorkloadOptions*>(o));
}

int usage_error(const std::string& message) {
    std::fprintf(stderr, "quillon generate: %s\n\n%s", message.c_str(), USAGE);
    return 2;
}

int generate_data(int argc, char** argv) {
    DataSetOptions o;
    std::string output, name;
    bool have_dist = false, have_count = false, have_side = false;
    ArgReader args(argc, argv);
    while (args.next_option(name)) {
        // A true return means that the option and its value are used up. Options may come in any
        // order, and a repeated one keeps its last value.
        if (common_option(name, args, o, output, have_count)) continue;
        if (name == "--dist") {
            o.dist = args.dist(name);
            have_dist = true;
        } else if (name == "--dim") {
            o.dim = static_cast<int>(args.integer(name, 1, GEN_MAX_DIM));
        } else if (name == "--points") {
            args.no_value(name);
            o.points = true;
        } else if (name == "--min-side") {
            o.min_side = args.number(name);
            have_side = true;
        } else if (name == "--max-side") {
            o.max_side = args.number(name);
            have_side = true;
        } else if (name == "--clusters") {
            o.clusters = static_cast<int>(args.integer(name, 1, GEN_MAX_CLUSTERS));
        } else {
            args.fail("unknown option '" + name + "' for generate data");
        }
    }
    // Parse errors are reported first: reading stops at the first one, so the flags below could
    // otherwise blame an option that was given later on the line.
    if (!args.ok()) return usage_error(args.error());
    if (!have_dist) return usage_error("generate data needs --dist");
    if (!have_count) return usage_error("generate data needs --count");
    // have_side records that a side was typed; the values alone cannot tell, since both have
    // defaults.
    if (o.points && have_side) return usage_error("--points excludes --min-side and --max-side");
    // Relations between options, such as min-side against max-side, can be tested only once all of
    // them are read.
    if (const char* problem = check_options(o)) return usage_error(problem);
    return run(output, write_data_erased, &o);
}

// Takes the same steps as generate_data(), but --dist is optional here. The parser accepts
// "clustered", and check_options() then refuses it.
int generate_workload(int argc, char** argv) {
    WorkloadOptions o;
    std::string output, name;
    bool have_kind = false, have_count = false;
    ArgReader args(argc, argv);
    while (args.next_option(name)) {
        if (common_option(name, args, o, output, have_count)) continue;
        if (name == "--kind") {
            o.kind = args.kind(name);
            have_kind = true;
        } else if (name == "--dist") {
            o.dist = args.dist(name);
        } else if (name == "--extent") {
            o.extent = args.number(name);
        } else if (name == "--speed") {
            o.speed = args.number(name);
        } else {
            args.fail("unknown option '" + name + "' for generate workload");
        }
    }
    if (!args.ok()) return usage_error(args.error());
    if (!have_kind) return usage_error("generate workload needs --kind");
    if (!have_count) return usage_error("generate workload needs --count");
    if (const char* problem = check_options(o)) return usage_error(problem);
    return run(output, write_workload_erased, &o);
}

bool wants_help(int argc, char** argv) {
    // Every argument is looked at, including option values, so "-o -h" prints the help instead of
    // writing a file named -h.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

}  // namespace

int generate_main(int argc, char** argv) {
    // Tested before the argument count and the subcommand, so help is available even when the rest
    // of the line is wrong.
    if (wants_help(argc, argv)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc < 2) return usage_error("missing subcommand: data or workload");
    if (std::strcmp(argv[1], "data") == 0) return generate_data(argc, argv);
    if (std::strcmp(argv[1], "workload") == 0) return generate_workload(argc, argv);
    return usage_error(std::string("unknown subcommand '") + argv[1] + "'");
}

}  // namespace quillon
