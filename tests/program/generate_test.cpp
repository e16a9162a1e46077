/*
 * Checks generated data sets and query workloads at three levels: the exact text, the values
 * parsed back from it, and the command line that writes the files. Most tests write through the
 * library into a temporary stream and compare the text with a second writing, with pinned bytes,
 * or with a generator started afresh from the same options. That works because the options, seed
 * included, fix the whole sequence of records. The command-line tests call generate_main in this
 * process and compare its file with the library's text for equal options, or check its exit status
 * and messages.
 */
#include "generate/generate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quillon {
namespace {

// Starts from the beginning wherever the stream stands, so callers can pass one they have just
// written. The rewind is also needed because C requires a positioning call or a flush between
// writing and reading the same stream.
std::string read_all(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
}

std::string file_text(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The marker keeps a file that cannot be opened apart from an empty one, which matters where a
    // count of 0 must leave an empty file.
    if (f == nullptr) return "<missing>";
    std::string text = read_all(f);
    std::fclose(f);
    return text;
}

// Options is deduced from both arguments, so the options and the writer must belong together. The
// checks are EXPECT because gtest's ASSERT macros return without a value and so work only in void
// functions.
template <typename Options>
std::string generated(const Options& o, bool (*write)(std::FILE*, const Options&)) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_TRUE(write(f, o));
    std::string text = read_all(f);
    std::fclose(f);
    return text;
}

std::string data_text(const DataSetOptions& o) { return generated(o, write_data_set); }
std::string workload_text(const WorkloadOptions& o) { return generated(o, write_workload); }

// Builds argv as main would get it: the command name first and a null pointer last, which argc
// does not count. The pointers refer to the strings in args, so args must not change once they are
// collected. An empty list gives argc 1.
int run_generate(std::vector<std::string> args) {
    args.insert(args.begin(), "generate");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return generate_main(static_cast<int>(args.size()), argv.data());
}

std::string temp_path(const char* name) { return ::testing::TempDir() + "quillon_gen_" + std::to_string(getpid()) + "_" + name; }

// Fields that are not set here keep the defaults of DataSetOptions, so expected texts depend on
// those defaults too.
DataSetOptions data(GenDist dist, long long count, int dim, bool points, std::uint64_t seed) {
    DataSetOptions o;
    o.dist = dist;
    o.count = count;
    o.dim = dim;
    o.points = points;
    o.seed = seed;
    return o;
}

WorkloadOptions workload(WorkloadKind kind, GenDist dist, long long count, std::uint64_t seed, int dim = 2) {
    WorkloadOptions o;
    o.kind = kind;
    o.dist = dist;
    o.count = count;
    o.seed = seed;
    o.dim = dim;
    return o;
}

const DataSetOptions kDataCases[] = {
    data(GenDist::uniform, 500, 2, false, 1),
    data(GenDist::gaussian, 500, 3, true, 2),
    data(GenDist::clustered, 500, 2, false, 3),
    data(GenDist::clustered, 300, 5, true, 99),
};

// Every kind appears at least once, and dimensions 1, 3 and 5 appear beside the usual 2.
// moving_point stays at two dimensions; the command line refuses it with three.
const WorkloadOptions kWorkloadCases[] = {
    workload(WorkloadKind::moving_window, GenDist::uniform, 300, 1),
    workload(WorkloadKind::moving_point, GenDist::gaussian, 300, 2),
    workload(WorkloadKind::window, GenDist::uniform, 300, 3),
    workload(WorkloadKind::point, GenDist::gaussian, 300, 4),
    workload(WorkloadKind::moving_window, GenDist::gaussian, 200, 5, 3),
    workload(WorkloadKind::window, GenDist::uniform, 200, 6, 5),
    workload(WorkloadKind::point, GenDist::uniform, 200, 7, 1),
};

TEST(Generate, SameSeedSameBytesOtherSeedOtherBytes) {
    for (const DataSetOptions& o : kDataCases) {
        SCOPED_TRACE("data seed " + std::to_string(o.seed));
        std::string a = data_text(o);
        EXPECT_EQ(a, data_text(o));
        DataSetOptions other = o;
        // Works on a copy, so only the seed differs between the two texts.
        other.seed += 1000;
        EXPECT_NE(a, data_text(other));
    }
    for (const WorkloadOptions& o : kWorkloadCases) {
        SCOPED_TRACE("workload seed " + std::to_string(o.seed));
        std::string a = workload_text(o);
        EXPECT_EQ(a, workload_text(o));
        WorkloadOptions other = o;
        other.seed += 1000;
        EXPECT_NE(a, workload_text(other));
    }
}

// Pins the exact bytes, so a change of PRNG, arithmetic or number format on
// any platform shows here.
TEST(Generate, KnownBytes) {
    // After the id, each dimension gives its low and high bound: the first rectangle runs from
    // 237.587997 to 245.089493 in the first dimension, a side of about 7.5.
    EXPECT_EQ(data_text(data(GenDist::uniform, 2, 2, false, 1)),
              "1 237.587997 245.089493 8486.60938 8496.30078\n"
              "2 4613.30273 4620.75488 1903.72693 1910.18726\n");
    EXPECT_EQ(workload_text(workload(WorkloadKind::moving_window, GenDist::uniform, 1, 1)),
              "1 5352.58789 5414.00098 5055.81299 5078.59424"
              " -0.184815332 0.134904996 -0.835912943 -0.831502259\n");
    // Windows are the first moving-window record's window, without velocities.
    EXPECT_EQ(workload_text(workload(WorkloadKind::window, GenDist::uniform, 2, 1)),
              "1 5352.58789 5414.00098 5055.81299 5078.59424\n"
              "2 4842.43359 4908.01465 828.809692 834.114441\n");
    // The same seed shows the same draws in another role. 5383.29443 is the middle of the first
    // window's first side, from 5352.58789 to 5414.00098, and 5067.20361 is the middle of its
    // second. The value between them, 6141.28711, matches that first side's length of 61.41 at a
    // hundredth of the scale. A change in the order of draws would therefore move windows and
    // points alike.
    EXPECT_EQ(workload_text(workload(WorkloadKind::point, GenDist::uniform, 2, 1)),
              "1 5383.29443 6141.28711\n"
              "2 5067.20361 2278.17114\n");
}

// Reads a data set exactly as the bulk build does and compares every value
// with the generator's float, bit for bit.
TEST(Generate, DataSetReadsBackAsGenerated) {
    for (const DataSetOptions& o : kDataCases) {
        SCOPED_TRACE("seed " + std::to_string(o.seed) + " dim " + std::to_string(o.dim));
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write_data_set(f, o));
        std::rewind(f);
        DataSetGenerator gen(o);
        std::vector<float> want(2 * o.dim), got(2 * o.dim);
        int want_id = 0, records = 0;
        int id;
        // At the end of the file fscanf returns EOF instead of 1, which ends the loop; the record
        // count below then shows whether it ended too early.
        while (std::fscanf(f, "%d", &id) == 1) {
            for (float& v : got) ASSERT_EQ(std::fscanf(f, " %f", &v), 1);
            // A newline in a scanf format skips any run of white space, even an empty one, so this
            // does not check the line layout.
            std::fscanf(f, "\n");
            ASSERT_TRUE(gen.next(want_id, want.data()));
            ++records;
            ASSERT_EQ(id, records);
            ASSERT_EQ(id, want_id);
            for (int i = 0; i < 2 * o.dim; ++i) {
                // Exact equality is fair here because nine significant decimal digits are enough
                // to recover any float.
                ASSERT_EQ(got[i], want[i]) << "record " << id << " value " << i;
                ASSERT_GE(got[i], o.space_min);
                ASSERT_LE(got[i], o.space_max);
            }
            for (int i = 0; i < o.dim; ++i) {
                if (o.points) {
                    ASSERT_EQ(got[2 * i], got[2 * i + 1]);
                } else {
                    ASSERT_LE(got[2 * i], got[2 * i + 1]);
                    // The slack covers rounding of the bounds. Floats between 8192 and 16384 lie
                    // about 0.00098 apart, so rounding both bounds can stretch a side by up to
                    // that much, just under 1e-3.
                    ASSERT_LE(got[2 * i + 1] - got[2 * i], o.max_side + 1e-3);
                }
            }
        }
        EXPECT_EQ(records, o.count);
        // The generator must stop at the same count as the file, not merely agree with it up to
        // there.
        EXPECT_FALSE(gen.next(want_id, want.data()));
        std::fclose(f);
    }
}

TEST(Generate, WorkloadReadsBackAsGenerated) {
    for (const WorkloadOptions& o : kWorkloadCases) {
        SCOPED_TRACE("seed " + std::to_string(o.seed));
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(write_workload(f, o));
        std::rewind(f);
        WorkloadGenerator gen(o);
        const int d = o.dim;
        // In two dimensions this is 2 for a point, 4 for a window and 8 for the moving kinds, as
        // the pinned records show.
        const int n = record_values(o.kind, d);
        // Points hold d coordinates, the other kinds a window (2*d) and maybe velocities.
        const int positions = o.kind == WorkloadKind::point ? d : 2 * d;
        std::vector<float> q(static_cast<std::size_t>(n)), want(q.size());
        int id, want_id, records = 0;
        const float v = static_cast<float>(o.speed);
        while (std::fscanf(f, "%d", &id) == 1) {
            for (float& x : q) ASSERT_EQ(std::fscanf(f, " %f", &x), 1);
            // getc takes exactly the next character, so a trailing blank or a surplus value on the
            // line fails here, which a newline in a scanf format would let pass.
            int c = std::getc(f);
            ASSERT_EQ(c, '\n') << "one record per line";
            ASSERT_TRUE(gen.next(want_id, want.data()));
            ++records;
            ASSERT_EQ(id, records);
            for (int i = 0; i < n; ++i) ASSERT_EQ(q[i], want[i]) << "record " << id << " value " << i;
            for (int i = 0; i < positions; ++i) {
                ASSERT_GE(q[i], o.space_min);
                ASSERT_LE(q[i], o.space_max);
            }
            // Only the moving kinds have values past the positions; for the others n equals
            // positions and the loop does not run.
            for (int i = positions; i < n; ++i) {
                ASSERT_GE(q[i], -v);
                ASSERT_LE(q[i], v);
            }
            // A point has one value per dimension and no low and high pairs, so the indexes below
            // would run past the end of q.
            if (o.kind == WorkloadKind::point) continue;
            for (int k = 0; k < d; ++k) {
                const float lo = q[2 * k], hi = q[2 * k + 1];
                if (o.kind == WorkloadKind::moving_point) {
                    ASSERT_EQ(lo, hi);
                    // Both edges move at one velocity, so the point stays a point at later times.
                    ASSERT_EQ(q[2 * d + 2 * k], q[2 * d + 2 * k + 1]);
                    continue;
                }
                ASSERT_LE(lo, hi);
                ASSERT_LE(hi - lo, o.extent + 1e-3);
                if (o.kind == WorkloadKind::moving_window) {
                    ASSERT_LE(q[2 * d + 2 * k], q[2 * d + 2 * k + 1]);  // windows never shrink
                }
            }
        }
        EXPECT_EQ(records, o.count);
        std::fclose(f);
    }
}

// The fixed seed makes the outcome repeatable. With 200000 draws the standard error of the mean is
// about 0.0022 and that of the variance about 0.0032, so the tolerances of 0.01 and 0.02 leave
// several standard errors of room.
TEST(Generate, NormalHasUnitMoments) {
    GenRandom rng(42);
    const int n = 200000;
    double sum = 0, sq = 0;
    for (int i = 0; i < n; ++i) {
        double z = rng.normal();
        ASSERT_LE(std::fabs(z), 6.0);
        sum += z;
        sq += z * z;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0.0, 0.01);
    // The mean of the squares less the square of the mean is the variance, which needs only the
    // two running sums.
    EXPECT_NEAR(sq / n - mean * mean, 1.0, 0.02);
}

// Mixes the two ways of giving a value, "--count=200" and "--dim 3", so both forms are parsed.
TEST(Generate, CommandLineWritesWhatTheLibraryWrites) {
    const std::string path = temp_path("cli.txt");
    ASSERT_EQ(run_generate({"data", "--dist", "clustered", "--count=200", "--dim", "3", "--seed", "5",
                            "--clusters", "4", "--min-side", "2", "--max-side", "3", "-o", path}),
              0);
    DataSetOptions o = data(GenDist::clustered, 200, 3, false, 5);
    o.clusters = 4;
    o.min_side = 2;
    o.max_side = 3;
    EXPECT_EQ(file_text(path), data_text(o));

    ASSERT_EQ(run_generate({"workload", "--kind", "moving-point", "--count", "50", "--speed=2.5",
                            "--space-min", "-100", "--space-max=100", "-o", path}),
              0);
    // The command names neither a distribution nor a seed, so uniform and 1 here also pin the
    // command line's defaults.
    WorkloadOptions w = workload(WorkloadKind::moving_point, GenDist::uniform, 50, 1);
    w.speed = 2.5;
    w.space_min = -100;
    w.space_max = 100;
    EXPECT_EQ(file_text(path), workload_text(w));

    // A count of 0 is valid. The path still holds the previous workload, so the empty text shows
    // that the old content was cut off.
    ASSERT_EQ(run_generate({"data", "--dist", "uniform", "--count", "0", "-o", path}), 0);
    EXPECT_EQ(file_text(path), "");
    ASSERT_EQ(run_generate({"workload", "--kind", "window", "--count", "0", "-o", path}), 0);
    EXPECT_EQ(file_text(path), "");
    std::remove(path.c_str());
}

// Help that was asked for goes to stdout with status 0, while the usage text after a mistake goes
// to stderr with status 2.
TEST(Generate, HelpPrintsUsageOnStdout) {
    ::testing::internal::CaptureStdout();
    int rc = run_generate({"--help"});
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("usage: quillon generate data"), std::string::npos);
}

TEST(Generate, BadUsageReturnsTwoWithUsage) {
    // Besides missing and malformed values, the rows hold options that are well formed but do not
    // fit together, such as --points with --max-side, --kind for a data set, or a smallest side of
    // 5 above a largest of 4. The count 3000000000 is a proper number but exceeds 2147483647, the
    // largest 32-bit int.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"points"},
        {"data", "--count", "5"},
        {"data", "--dist", "uniform"},
        {"data", "--dist", "poisson", "--count", "5"},
        {"data", "--dist", "uniform", "--count"},
        {"data", "--dist", "uniform", "--count", "-1"},
        {"data", "--dist", "uniform", "--count", "12x"},
        {"data", "--dist", "uniform", "--count", "3000000000"},
        {"data", "--dist", "uniform", "--count", "5", "--dim", "0"},
        {"data", "--dist", "uniform", "--count", "5", "--seed", "-3"},
        {"data", "--dist", "uniform", "--count", "5", "--points", "--max-side", "4"},
        {"data", "--dist", "uniform", "--count", "5", "--points=1"},
        {"data", "--dist", "uniform", "--count", "5", "--min-side", "5", "--max-side", "4"},
        {"data", "--dist", "uniform", "--count", "5", "--space-min", "10", "--space-max", "10"},
        {"data", "--dist", "uniform", "--count", "5", "--sigma", "nan"},
        {"data", "--dist", "uniform", "--count", "5", "--clusters", "0"},
        {"data", "--dist", "uniform", "--count", "5", "--kind", "window"},
        {"workload", "--count", "5"},
        {"workload", "--kind", "window"},
        {"workload", "--kind", "circle", "--count", "5"},
        {"workload", "--kind", "window", "--count", "5", "--dist", "clustered"},
        {"workload", "--kind", "window", "--count", "5", "--speed", "-1"},
        {"workload", "--kind", "window", "--count", "5", "--points"},
        {"workload", "--kind", "moving-point", "--count", "5", "--dim", "3"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        ::testing::internal::CaptureStderr();
        int rc = run_generate(args);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 2);
        // rfind with position 0 can match only at the start, so this asks whether the message
        // begins with the command's name.
        EXPECT_EQ(err.rfind("quillon generate", 0), 0u) << err;
        EXPECT_NE(err.find("usage: quillon generate"), std::string::npos);
    }
}

// A missing directory makes the opening fail whatever rights the user has. Status 1 marks a
// failure while running, unlike the 2 for bad usage.
TEST(Generate, UnwritableOutputReturnsOneNamingTheFile) {
    const std::string path = "/nonexistent-quillon-dir/out.txt";
    ::testing::internal::CaptureStderr();
    int rc = run_generate({"data", "--dist", "uniform", "--count", "3", "-o", path});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find(path), std::string::npos) << err;
}

}  // namespace
}  // namespace quillon
