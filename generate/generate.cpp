/*
 * Turns the arguments of the generate command into a data-set or workload file. generate_main()
 * picks the subcommand, which fills an options struct through the parser, checks rules that span
 * several options, and hands the struct to write_output() with a matching writer function. Output
 * is opened only after every check has passed, so a rejected command line does not truncate an
 * existing file.
 */
#include "generate/generate.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/arg_parser.h"

namespace quillon {

namespace {

const char kOverview[] =
    "usage: quillon generate data --dist uniform|gaussian|clustered --count N [options]\n"
    "       quillon generate workload --kind window|point|moving-window|moving-point --count N [options]\n"
    "       quillon generate data --help, quillon generate workload --help: every option\n"
    "\n"
    "data writes a data-set file, one record \"id low0 high0 ... low(d-1) high(d-1)\" per\n"
    "line (read by build, insert, delete). workload writes query records of one kind:\n"
    "  window          id low0 high0 ... low(d-1) high(d-1)    read by range, range_workload\n"
    "  point           id x0 ... x(d-1)                         read by knn\n"
    "  moving-window   id, the window, the velocities of its 2*d edges\n"
    "                                                           read by window_workload\n"
    "  moving-point    id x x y y vx vx vy vy (2-d)             read by influence_workload\n"
    "Identifiers run from 1 to N. The same arguments give the same bytes.\n";

// The options both subcommands take.
template <typename Options>
void declare_common(ArgParser& args, Options& o, std::string& output) {
    // The parser fills o and output later, in parse(), so both must outlive that call. The count
    // stops at INT_MAX because identifiers run from 1 to N as int; zero records are allowed.
    args.option("--count", "N", o.count, 0, INT_MAX, "number of records")
        .required()
        .option("--seed", "S", o.seed, "PRNG seed, unsigned 64-bit (default 1)")
        .option("--space-min", "X", o.space_min, "low bound of the space in every dimension (default 0)")
        .option("--space-max", "X", o.space_max,
                "high bound of the space in every dimension (default 10000);\n"
                "every coordinate is clamped to the space")
        .option("--sigma", "X", o.sigma,
                "Gaussian deviation (default 1/8 of the extent for gaussian,\n"
                "1/100 of the extent around each centre for clustered)")
        .option("-o", "FILE", output, "output file (default standard output)");
}

// The parser's choice list limits the words that arrive here. A word added there but not here
// would silently become uniform.
GenDist dist_of(const std::string& word) {
    if (word == "gaussian") return GenDist::gaussian;
    if (word == "clustered") return GenDist::clustered;
    return GenDist::uniform;
}

// The last return stands for "moving-window", so a new kind needs its own line here as well as in
// the choice list.
WorkloadKind kind_of(const std::string& word) {
    if (word == "moving-point") return WorkloadKind::moving_point;
    if (word == "window") return WorkloadKind::window;
    if (word == "point") return WorkloadKind::point;
    return WorkloadKind::moving_window;
}

// The options pointer has lost its type, so the caller must pair it with the writer that casts it
// back; the compiler cannot check this.
int write_output(const std::string& output, bool (*write)(std::FILE*, const void*), const void* options) {
    if (output.empty()) {
        // Cleared so that a failure that sets no errno is reported as EIO and not as some earlier,
        // unrelated error.
        errno = 0;
        bool ok = write(stdout, options);
        // The flush is the first operand, so it runs even after a failed write, and an error held
        // back by buffering still changes the exit status.
        if (std::fflush(stdout) != 0 || !ok) {
            std::fprintf(stderr, "quillon generate: cannot write standard output: %s\n",
                         std::strerror(errno != 0 ? errno : EIO));
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    }
    std::FILE* out = std::fopen(output.c_str(), "wb");  // binary: the same bytes everywhere
    if (out == nullptr) {
        std::fprintf(stderr, "quillon generate: cannot open '%s' for writing: %s\n", output.c_str(),
                     std::strerror(errno));
        return EXIT_FAILED;
    }
    struct stat st;
    // Asked of the open stream, since the descriptor is gone after fclose. If fstat fails the
    // output counts as not regular and is never removed.
    const bool regular = ::fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode);
    // The stream uses this 1 MiB buffer until fclose, so it must outlive the stream; setvbuf has
    // to come before the first write.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
    errno = 0;
    bool ok = write(out, options);
    // Saved at once, because fclose may overwrite errno.
    int why = errno;
    // fclose writes out what is still buffered, so a full disk may show only here. It is the first
    // operand and so closes the stream even when writing failed, but its error is kept only if
    // writing succeeded: the first cause is the one reported.
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (!ok) {
        // A cut-short data set reads as a whole one, its last line as a record: remove it
        // (a regular file only: never a device the output was pointed at).
        if (regular) std::remove(output.c_str());
        std::fprintf(stderr, "quillon generate: cannot write '%s': %s\n", output.c_str(),
                     std::strerror(why != 0 ? why : EIO));
        return EXIT_FAILED;
    }
    return EXIT_DONE;
}

// Gives the options their type back, so that one write_output() serves both subcommands.
bool write_data_erased(std::FILE* out, const void* o) {
    return write_data_set(out, *static_cast<const DataSetOptions*>(o));
}

bool write_workload_erased(std::FILE* out, const void* o) {
    return write_workload(out, *static_cast<const WorkloadOptions*>(o));
}

int generate_data(int argc, char** argv) {
    DataSetOptions o;
    std::string output, dist;
    bool points = false;
    ArgParser args("quillon generate data",
                   "Writes a data-set file, one record \"id low0 high0 ... low(d-1) high(d-1)\" per line.");
    args.choice("--dist", "DIST", dist, {"uniform", "gaussian", "clustered"},
                "uniform | gaussian (centred in the space) | clustered")
        .required();
    declare_common(args, o, output);
    args.option("--dim", "D", o.dim, 1, kMaxGeneratedDimension, "dimension (default 2)")
        .flag("--points", points, "points: low = high in every dimension")
        .option("--min-side", "A", o.min_side, "smallest rectangle side (default 1)")
        .option("--max-side", "B", o.max_side,
                "largest rectangle side (default 10); each side is uniform\n"
                "in [A, B] around the object's centre")
        .option("--clusters", "C", o.clusters, 1, kMaxClusters,
                "cluster centres, drawn uniformly (default 10)");
    int status;
    if (!args.parse(argc, argv, status)) return status;
    o.dist = dist_of(dist);
    o.points = points;
    // The sides have defaults, so their values cannot show whether the user typed them; given()
    // can.
    if (points && (args.given("--min-side") || args.given("--max-side")))
        return args.usage_error("--points excludes --min-side and --max-side");
    // Tested only when typed. Left out, sigma keeps the struct's default and the deviation follows
    // from the extent: for the default space of 0 to 10000, 1250 for gaussian and 100 for
    // clustered.
    if (args.given("--sigma") && o.sigma < 0.0) return args.usage_error("--sigma must not be negative");
    // Must follow the assignments to o.dist and o.points, so that the whole struct is checked; the
    // generator requires a null result here.
    if (const char* problem = check_options(o)) return args.usage_error(problem);
    return write_output(output, write_data_erased, &o);
}

int generate_workload(int argc, char** argv) {
    WorkloadOptions o;
    // --dist is optional for workloads, so its word starts as the default; for data it is required
    // and starts empty.
    std::string output, kind, dist = "uniform";
    ArgParser args("quillon generate workload", "Writes a query workload file, one record per line.");
    args.choice("--kind", "KIND", kind, {"window", "point", "moving-window", "moving-point"},
                "window:        id low0 high0 ... (what range, range_workload read)\n"
                "point:         id x0 x1 ... (what knn reads)\n"
                "moving-window: id, the window, then the velocities of its edges\n"
                "               (what window_workload reads)\n"
                "moving-point:  id x x y y vx vx vy vy (what influence_workload reads)")
        .required();
    declare_common(args, o, output);
    args.option("--dim", "D", o.dim, 1, kMaxGeneratedDimension, "dimension (default 2; moving-point is 2-d only)")
        .choice("--dist", "DIST", dist, {"uniform", "gaussian"},
                "placement of the queries: uniform | gaussian (default uniform)")
        .option("--extent", "E", o.extent, "window side per dimension uniform in [0, E] (default 100)")
        .option("--speed", "V", o.speed,
                "velocities in [-V, V] (default 1); a moving window drifts and\n"
                "widens, its high edges never slower than its low edges");
    int status;
    if (!args.parse(argc, argv, status)) return status;
    o.kind = kind_of(kind);
    o.dist = dist_of(dist);
    if (args.given("--sigma") && o.sigma < 0.0) return args.usage_error("--sigma must not be negative");
    if (const char* problem = check_options(o)) return args.usage_error(problem);
    return write_output(output, write_workload_erased, &o);
}

// A usage mistake prints the overview on standard error with a failing status, whereas --help
// prints it on standard output and succeeds.
int overview_error(const std::string& message) {
    std::fprintf(stderr, "quillon generate: %s\n\n%s", message.c_str(), kOverview);
    return EXIT_BAD_USAGE;
}

}  // namespace

int generate_main(int argc, char** argv) {
    // Shifting by one makes the subcommand word the parser's argv[0]: "generate data --count 5"
    // with argc 4 arrives as "data --count 5" with argc 3.
    if (argc >= 2 && std::strcmp(argv[1], "data") == 0) return generate_data(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "workload") == 0) return generate_workload(argc - 1, argv + 1);
    // Reached only when the first word is no subcommand, so "data --help" goes to that
    // subcommand's parser, while "foo --help" prints the overview.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kOverview, stdout);
            return EXIT_DONE;
        }
    }
    // Has to come before the last return, which reads argv[1].
    if (argc < 2) return overview_error("missing subcommand: data or workload");
    return overview_error(std::string("unknown subcommand '") + argv[1] + "'");
}

}  // namespace quillon
