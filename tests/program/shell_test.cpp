// End-to-end transcripts of the program: `quillon shell` fed from a file in a
// scratch directory, its whole standard output compared with the expected dialogue.
#include <gtest/gtest.h>

#include <string>

#include "rtree/rtree.h"
#include "support/program_run.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"
#include "storage/coding.h"

namespace quillon {
namespace {

using testing_support::Outcome;
using testing_support::write_file;

// The tests tell a missing file from an empty one.
std::string read_file(const std::string& path) { return testing_support::read_file(path, "<missing>"); }

// One scratch directory per test; the program runs inside it.
class QuillonProgramTest : public testing_support::ScratchDirTest {
protected:
    Outcome run(const std::string& args, const std::string& input) {
        return testing_support::run_program(args, {dir, input, ""});
    }

    // A two-dimensional tree built in this process, without a cache.
    void build_tree(const std::string& name, const std::string& data, int block_length) {
        write_file(path(name + ".txt"), data);
        RTree tree(path(name + ".txt").c_str(), path(name).c_str(), block_length, nullptr, 2);
    }
};

const char kBanner[] = "Quillon V1.0 for RTree\nQuillon spatial index team, December 2026\n";

// Three objects: the root is a data node.
const char kSmallData[] = "1 0 1 0 1\n2 2 3 2 3\n3 5 6 5 6\n";

// Points on a scrambled grid: 300 objects, a tree of several levels with 256-byte blocks.
std::string deep_data() {
    std::string text;
    unsigned state = 12345;
    for (int id = 1; id <= 300; id++) {
        state = state * 1103515245u + 12345u;
        int x = static_cast<int>((state >> 8) % 1000);
        state = state * 1103515245u + 12345u;
        int y = static_cast<int>((state >> 8) % 1000);
        text += std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(x + 3) + " " +
                std::to_string(y) + " " + std::to_string(y + 3) + "\n";
    }
    return text;
}

// Reads the stored tree directly: the objects a window meets and the nodes a window
// query reads (the root and every directory child meeting the window).
struct TreeFile {
    explicit TreeFile(const std::string& path) : bytes(read_file(path)) {
        const unsigned char* b = data();
        block_length = get_i32(b);
        dimension = get_i32(b + 8);
        data_count = get_i32(b + 12);
        data_node_count = get_i32(b + 16);
        internal_node_count = get_i32(b + 20);
        root = get_i32(b + 25);
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }

    // Adds to objects and nodes for the subtree in `block`.
    void query(int block, const float* w, int& objects, int& nodes) const {
        nodes++;
        const unsigned char* node = data() + static_cast<size_t>(block + 1) * block_length;
        int level = node[0];
        int count = get_i32(node + 1);
        int size = 8 * dimension + 4;
        for (int i = 0; i < count; i++) {
            const unsigned char* e = node + 5 + i * size;
            bool meets = true;
            for (int k = 0; k < dimension; k++) {
                float lo = get_f32(e + 8 * k), hi = get_f32(e + 8 * k + 4);
                if (hi < w[2 * k] || lo > w[2 * k + 1]) meets = false;
            }
            if (!meets) continue;
            if (level == 0) {
                objects++;
            } else {
                query(get_i32(e + 8 * dimension), w, objects, nodes);
            }
        }
    }

    std::string bytes;
    int block_length, dimension, data_count, data_node_count, internal_node_count, root;
};

std::string stats(int internal, int data_nodes, int data) {
    return "This R-Tree contains " + std::to_string(internal) + " internal, " + std::to_string(data_nodes) +
           " data nodes and " + std::to_string(data) + " data\n";
}

std::string report(int records, int io) {
    return std::to_string(records) + " records retrieved in " + std::to_string(io) + " I/O's\n";
}

TEST_F(QuillonProgramTest, BuildDialogueAndCommandMatching) {
    write_file(path("taken"), "x");
    // A data file name far longer than a line buffer of 100 bytes.
    const std::string data_name = std::string(150, 'd') + ".txt";
    write_file(path(data_name), kSmallData);
    const std::string input =
        "FREE\n"
        "EXIT \n"
        "EX\n"
        "flush\n"
        "build\n"
        "taken\n"         // exists: asked again
        "t1\n"
        "missing.txt\n"   // absent: asked again
        + data_name + "\n" +
        "0\n"             // dimension asked again
        "abc\n"           // converts to 0: asked again
        "3\n"
        "-7\n"            // block length below 1: asked again
        "\n"              // 1024 with dimension 3 gives 36 entries
        "-5\n"            // cache size asked again
        "0\n"
        "maybe\n"         // asked again
        "\n"              // asked again
        "no\n"
        "Build\n"
        "t1\n"
        + data_name + "\n" +
        "2\n"
        "40\n"            // 1 entry per node: refused
        "256\n"
        "\n"
        "Yes\n"
        "build\n"
        "t2\n"
        + data_name + "\n" +
        "\n\n\n"
        "y\n"
        "n\n"             // keep the tree: nothing is built
        "qrysngl\n"
        "0\n2.5\n0\n2.5\n"
        "exit\n"
        "n\n"
        "exit\n"
        "y\n"
        "n\n";            // do not free: the build has committed the whole tree already
    Outcome r = run("shell", input);
    const std::string expected = std::string(kBanner) +
        ">>>>No cache initialized\n>"
        "Tree file name: The tree file already exists.\n"
        "Tree file name: Data file name: The data set file does not exist.\n"
        "Data file name: Dimension(2): Dimension(2): Dimension(2): Block length(1024): Block length(1024): "
        "Cache size(0): Cache size(0): Proceed (y/n)?Proceed (y/n)?Proceed (y/n)?"
        ">Tree file name: Data file name: Dimension(3): Block length(1024): "
        "Block length 40 gives 1 entries per node for dimension 2; at least 5 are needed.\n"
        "Block length(1024): Cache size(0): Proceed (y/n)?Building in progress..\n"
        "BlockFile Version 1.0\n"
        "\n"
        "Tree constructed from " + data_name + " and residing in memory\n"
        ">Tree file name: Data file name: Dimension(2): Block length(256): Cache size(0): Proceed (y/n)?"
        "The tree has not be freed.  Free it now (y/n)?No tree was ructed.\n"
        ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: " + report(2, 1) +
        ">Really quit Quillon (y/n)?>Really quit Quillon (y/n)?Quitting...\n"
        "The tree has not be freed.  Free it now (y/n)?";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path("t2")), "<missing>");
    TreeFile t1(path("t1"));
    EXPECT_EQ(t1.block_length, 256);
    EXPECT_EQ(t1.dimension, 2);  // complete before it was renamed into place
    EXPECT_EQ(t1.data_count, 3);
}

TEST_F(QuillonProgramTest, EmptyAndCacheOnlyStates) {
    build_tree("small", kSmallData, 256);
    const std::string input =
        "FLUSH\nQRYSNGL\nNNSNGL\n"
        "load\nnothere\nsmall\n\n0\nn\n"
        "FLUSH\nQRYSNGL\nNNSNGL\nFREE\nFLUSH\nexit\ny\n";
    Outcome r = run("shell", input);
    const std::string expected = std::string(kBanner) +
        ">No cache initialized\n>No tree loaded\n>No tree loaded\n"
        ">Tree file name: The tree does not exist!\n"
        "Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?"
        ">Cache flushed\n>No tree loaded\n>No tree loaded\n>>No cache initialized\n"
        ">Really quit Quillon (y/n)?Quitting...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

// Sizes beyond the bounds are asked again before anything is allocated or opened.
TEST_F(QuillonProgramTest, BlockLengthAndCacheSizeAboveTheirBoundsAreAskedAgain) {
    build_tree("small", kSmallData, 256);
    const std::string input =
        "load\nsmall\n2147483647\n65537\n\n2147483647\n10000001\n0\nn\n"
        "exit\ny\n";
    Outcome r = run("shell", input);
    const std::string expected = std::string(kBanner) +
        ">Tree file name: Block length(1024): Block length 2147483647 exceeds the maximum of 65536.\n"
        "Block length(1024): Block length 65537 exceeds the maximum of 65536.\n"
        "Block length(1024): Cache size(0): Cache size 2147483647 exceeds the maximum of 10000000.\n"
        "Cache size(0): Cache size 10000001 exceeds the maximum of 10000000.\n"
        "Cache size(0): Proceed (y/n)?"
        ">Really quit Quillon (y/n)?Quitting...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(QuillonProgramTest, LoadAndQueryCosts) {
    build_tree("small", kSmallData, 256);
    build_tree("deep", deep_data(), 256);
    TreeFile deep(path("deep"));
    ASSERT_GT(deep.internal_node_count, 1);
    const float window[] = {200, 450, 100, 600};
    const float everything[] = {-1, 2000, -1, 2000};
    int window_objects = 0, window_nodes = 0, all_objects = 0, all_nodes = 0;
    deep.query(deep.root, window, window_objects, window_nodes);
    deep.query(deep.root, everything, all_objects, all_nodes);
    ASSERT_EQ(all_objects, 300);
    ASSERT_EQ(all_nodes, deep.internal_node_count + deep.data_node_count);
    ASSERT_GT(window_nodes, 1);
    ASSERT_LT(window_nodes, all_nodes);

    const std::string input =
        "load\nsmall\n\n2\ny\n"     // cache of 1024-byte blocks for a 256-byte tree: recreated
        "nnsngl\n4\n4\n"            // nearest object (5..6, 5..6): one data-node read
        "NNSNGL\n4\n4\n"            // warm cache: no read
        "qrysngl\n-10\n10\n-10\n10\n"
        "load\ndeep\n256\n0\ny\n"    // the held tree goes before the question
        "QRYSNGL\n200\n450\n100\n600\n"
        "QRYSNGL\n-1\n2000\n-1\n2000\n"
        "QRYSNGL\n5000\n6000\nabc\n1e60\n"   // beyond the data: the root only
        "FREE\nFREE\nexit\ny\n";
    Outcome r = run("shell", input);
    const std::string expected = std::string(kBanner) +
        ">Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?BlockFile Version 1.0\n"
        "Warning: the block length of cache does not agree with the tree!\n"
        "Tree residing in memory.\n"
        ">Enter mbr[0]: Enter mbr[1]: " + report(1, 1) +
        ">Enter mbr[0]: Enter mbr[1]: " + report(1, 0) +
        ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: " + report(3, 0) +
        ">Tree file name: Block length(1024): Cache size(2): " + stats(0, 1, 3) +
        "Tree freed.\n"
        "Proceed (y/n)?BlockFile Version 1.0\n"
        "Tree residing in memory.\n"
        ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: " + report(window_objects, window_nodes) +
        ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: " + report(300, all_nodes) +
        ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: " + report(0, 1) +
        ">" + stats(deep.internal_node_count, deep.data_node_count, 300) + "Tree freed.\n" +
        ">>Really quit Quillon (y/n)?Quitting...\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(QuillonProgramTest, NearestInAnEmptyTreeFindsNothing) {
    build_tree("empty", "", 1024);
    Outcome r = run("shell", "load\nempty\n\n\ny\nnnsngl\n1\n1\nexit\ny\ny\n");
    const std::string expected = std::string(kBanner) +
        ">Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?BlockFile Version 1.0\n"
        "Tree residing in memory.\n"
        ">Enter mbr[0]: Enter mbr[1]: " + report(0, 1) +
        ">Really quit Quillon (y/n)?Quitting...\n"
        "The tree has not be freed.  Free it now (y/n)?" + stats(0, 1, 0) + "Tree freed.\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

// Squared distances far above 1e20, and beyond the float range, still find the nearest object.
TEST_F(QuillonProgramTest, NearestAtAnyDistance) {
    build_tree("small", kSmallData, 1024);
    const char* const far_points[] = {"-1e15\n-1e15\n", "3e38\n-3e38\n"};
    std::string input = "load\nsmall\n\n\ny\n";
    std::string expected = std::string(kBanner) +
        ">Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?BlockFile Version 1.0\n"
        "Tree residing in memory.\n";
    for (const char* point : far_points) {
        input += std::string("nnsngl\n") + point;
        expected += ">Enter mbr[0]: Enter mbr[1]: " + report(1, 1);
    }
    input += "free\nexit\ny\n";
    expected += ">" + stats(0, 1, 3) + "Tree freed.\n>Really quit Quillon (y/n)?Quitting...\n";
    Outcome r = run("shell", input);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
}

TEST_F(QuillonProgramTest, EndOfInputQuitsAndFreesTheTree) {
    write_file(path("d.txt"), kSmallData);
    // Input ends inside LOAD's block length prompt, after a build.
    Outcome r = run("shell", "build\nt\nd.txt\n\n\n\ny\nload\nt\n");
    const std::string expected = std::string(kBanner) +
        ">Tree file name: Data file name: Dimension(2): Block length(1024): Cache size(0): Proceed (y/n)?"
        "Building in progress..\nBlockFile Version 1.0\n\nTree constructed from d.txt and residing in memory\n"
        ">Tree file name: Block length(1024): Quitting...\n"
        "The tree has not be freed.  Free it now (y/n)?" + stats(0, 1, 3) + "Tree freed.\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 0);
    TreeFile t(path("t"));
    EXPECT_EQ(t.dimension, 2);
    EXPECT_EQ(t.data_count, 3);
    EXPECT_EQ(t.data_node_count, 1);
    EXPECT_EQ(t.internal_node_count, 0);

    // Reopened, the tree reports the same counts; the last line has no line end and
    // the input ends at the quit question (taken as yes).
    r = run("shell", "LOAD\nt\n\n\ny\nfree\nexit");
    const std::string reopened = std::string(kBanner) +
        ">Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?BlockFile Version 1.0\n"
        "Tree residing in memory.\n>" + stats(0, 1, 3) + "Tree freed.\n"
        ">Really quit Quillon (y/n)?Quitting...\n";
    EXPECT_EQ(r.out, reopened);

    // Input ending at the prompt, in a question and in a coordinate.
    const char* inputs[] = {"", "exit\n", "build\nu\nd.txt\n\n\n\n", "LOAD\nt\n\n\ny\nqrysngl\n1\n"};
    for (const char* in : inputs) {
        r = run("shell", in);
        EXPECT_EQ(r.status, 0) << in;
        EXPECT_NE(r.out.find("Quitting...\n"), std::string::npos) << in;
    }
    EXPECT_EQ(read_file(path("u")), "<missing>");
    EXPECT_NE(r.out.find("Enter mbr[1]: Quitting...\n"), std::string::npos);
}

// A failure of the index ends the program where it happens: its message exactly as the
// index has it (standard-output part included), exit status 1, nothing more asked or
// written, the tree file as it was.
TEST_F(QuillonProgramTest, IndexFailuresEndTheProgramWithTheirMessage) {
    build_tree("deep", deep_data(), 256);
    TreeFile deep(path("deep"));
    ASSERT_GT(deep.internal_node_count, 1);
    const long root_at = static_cast<long>(deep.root + 1) * deep.block_length;
    const int child = get_i32(deep.data() + root_at + 5 + 8 * deep.dimension);
    std::string damaged = deep.bytes;
    unsigned char count[4];
    put_i32(count, 999);
    damaged.replace(static_cast<size_t>(child + 1) * deep.block_length + 1, 4, reinterpret_cast<char*>(count), 4);
    write_file(path("deep"), damaged);
    write_file(path("points.txt"), "1 500 500\n2 10 10\n");

    struct Case {
        const char* args;
        const char* input;
        std::string out;
        std::string err;
    } cases[] = {
        {"shell", "LOAD\ndeep\n256\n10\ny\nQRYSNGL\n-1\n2000\n-1\n2000\nEXIT\ny\n",
         std::string(kBanner) +
             ">Tree file name: Block length(1024): Cache size(0): Proceed (y/n)?BlockFile Version 1.0\n"
             "Tree residing in memory.\n"
             ">Enter mbr[0]: Enter mbr[1]: Enter mbr[2]: Enter mbr[3]: ",
         "RTree: deep: block " + std::to_string(child) + " is corrupt: node claims 999 entries, capacity is 12\n"},
        // The heap's message, printed on standard output by the index, joins the mode's
        // diagnostics on standard error (the index's routine lines stay aside), and the
        // mode names the capacity that failed and the option that sets it.
        {"knn deep points.txt --k 5 --search df --heap 2", "", "query\tio\tids\tdistances\n",
         "heap size exceeded.\n"
         "quillon knn: the search heap of 2 entries was too small for this query; --heap sets its capacity\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Outcome r = run(c.args, c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(path("deep")), damaged) << "a failed run writes nothing";
    }
}

TEST_F(QuillonProgramTest, ModesAndUsage) {
    Outcome r = run("--help", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: quillon"), std::string::npos);
    EXPECT_NE(r.out.find("shell"), std::string::npos);
    EXPECT_EQ(r.err, "");
    r = run("--version", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("quillon 1.", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");

    // Every mode answers --help on standard output with exit status 0.
    for (const char* mode : {"shell", "point_query_test", "face_overtake_test", "window_test", "influence_test",
                             "build_uniform_tree", "dim5_test", "window_workload", "influence_workload",
                             "range_workload", "generate", "generate data", "generate workload", "build", "insert",
                             "delete", "range", "knn", "check", "stats", "join"}) {
        r = run(std::string(mode) + " --help", "");
        EXPECT_EQ(r.status, 0) << mode;
        EXPECT_EQ(r.out.rfind("usage: quillon " + std::string(mode), 0), 0u) << r.out;
        EXPECT_EQ(r.err, "") << mode;
    }

    // A wrong argument is named in the first line, the usage follows.
    struct Case {
        const char* args;
        const char* first_line;
    } bad[] = {
        {"bogus", "quillon: unknown mode 'bogus'"},
        {"shell extra", "quillon shell: unexpected argument 'extra'"},
        {"dim5_test now", "quillon dim5_test: unexpected argument 'now'"},
        {"point_query_test --fast", "quillon point_query_test: unknown option '--fast'"},
        {"range_workload q t", "quillon range_workload: missing argument CACHE_BLOCKS"},
        {"range_workload q t -1",
         "quillon range_workload: invalid CACHE_BLOCKS '-1': an integer in 0 .. 2147483647 is needed"},
        {"influence_workload q t 12x",
         "quillon influence_workload: invalid CACHE_BLOCKS '12x': an integer in 0 .. 2147483647 is needed"},
        {"range_workload q t ''",
         "quillon range_workload: invalid CACHE_BLOCKS '': an integer in 0 .. 2147483647 is needed"},
    };
    for (const Case& c : bad) {
        r = run(c.args, "");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << c.args;
        EXPECT_NE(r.err.find("\nusage: quillon"), std::string::npos) << c.args;
    }
}

}  // namespace
}  // namespace quillon
