// The mode that draws a tree: draw.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modes/mode_functions.h"
#include "text/file_ptr.h"
#include "modes/tree_picture.h"
#include "rtree/rtree.h"

// POSIX leaves it to the program to declare environ; convert passes it on, so the converter runs
// with this process's environment.
extern char** environ;

namespace quillon {
namespace tool {

namespace {

// The SVG converter for PNG and PDF (Debian's librsvg2-bin).
const char kConverter[] = "rsvg-convert";

// What the output's name asks for: "svg", "png" or "pdf" by its extension (in any
// case), "svg" for a name without one (a device such as /dev/stdout), "" for an
// extension draw cannot write.
std::string format_of(const std::string& path) {
    // The directory part goes first, so that a dot in it is not taken for an extension:
    // "out.d/picture" leaves "picture", which has no dot and means svg.
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot marks a hidden file and a trailing one has nothing after it, so ".png" and
    // "map." both count as names without an extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "svg";
    std::string ext = name.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the cast.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "svg" || ext == "png" || ext == "pdf" ? ext : "";
}

// Looks for an executable in the directories of PATH, much as posix_spawnp will. It lets run_draw
// refuse a PNG or PDF before the tree is opened; a start that fails later is still reported by
// convert.
bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    // The bound is <=, not <, so that an empty entry after a final colon is seen too: for "/bin:"
    // the second round starts at 5, the length, and tries "."; then from is 6 and the loop ends.
    while (from <= dirs.size()) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        // By the POSIX convention an empty entry in PATH stands for the current directory.
        const std::string dir = to > from ? dirs.substr(from, to - from) : ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

// The first line of what a failed converter said, for the message.
std::string first_line(std::FILE* f) {
    // The converter wrote through a descriptor that shares this file's offset, which therefore
    // stands behind its last byte; without the rewind nothing would be read.
    std::rewind(f);
    char buf[512];
    if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Converts the SVG in `svg` to `format` into `image` (both anonymous files) with the
// converter; "" when done, else why not.
std::string convert(std::FILE* svg, std::FILE* image, const std::string& format) {
    FilePtr said(std::tmpfile());
    if (said == nullptr) return std::string("cannot make a temporary file: ") + std::strerror(errno);
    // The child reads from the shared file offset, which writing the SVG left at the end. The
    // caller must have flushed the stream before, since the child sees the file and not this
    // process's buffer.
    std::rewind(svg);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the SVG as standard input, the image file as standard output and the message
    // file as standard error, so no file names have to be passed.
    posix_spawn_file_actions_adddup2(&actions, fileno(svg), 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(image), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(said.get()), 2);
    // argv takes pointers to non-const char, so the arguments are local arrays and a copy of the
    // format; they live until the spawn call has returned.
    std::string format_arg = format;
    char name[] = "rsvg-convert", flag[] = "--format";
    char* argv[] = {name, flag, &format_arg[0], nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, kConverter, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, so the text comes from
    // spawned.
    if (spawned != 0) return std::string("cannot run ") + kConverter + ": " + std::strerror(spawned);
    int status = 0;
    // A signal handled by this process can interrupt the wait; it is then taken up again, as
    // leaving would abandon a running child and a half-written image.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::string("cannot wait for ") + kConverter + ": " + std::strerror(errno);
    }
    // This test comes before the exit status is looked at, since WEXITSTATUS has a meaning only
    // for a child that exited by itself.
    if (WIFSIGNALED(status)) return std::string(kConverter) + " was ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) {
        const std::string why = first_line(said.get());
        return std::string(kConverter) + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")" +
               (why.empty() ? "" : ": " + why);
    }
    return "";
}

// Copies the finished image to the output; "" when done, else the reason.
std::string copy_out(std::FILE* image, const std::string& output) {
    // Opening with "wb" empties an existing file, so run_draw comes here only once the conversion
    // has succeeded.
    FilePtr out(std::fopen(output.c_str(), "wb"));
    if (out == nullptr) return std::strerror(errno);
    // The child's writes moved the shared offset to the end of the image; the copy has to start
    // from its first byte.
    std::rewind(image);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, image)) > 0)
        if (std::fwrite(buf, 1, n, out.get()) != n) return std::strerror(errno);
    if (std::ferror(image)) return std::strerror(errno);
    // The stream is taken out of its owner so that the result of fclose can be checked: buffered
    // bytes may reach the disk only then, and a full disk shows up there. ferror is asked first
    // because the stream is gone after fclose.
    std::FILE* f = out.release();
    const bool written = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !written) return std::strerror(errno);
    return "";
}

}  // namespace

// Runs the mode in an order that puts the cheap refusals first: arguments, output format and
// converter are checked before the tree is opened, and the level before any output is touched. An
// SVG is then written straight to the output, while PNG and PDF go through convert and copy_out.
// The summary row comes last, so a printed row means that the picture was written and closed
// without an error.
int run_draw(ModeContext& mode, int argc, char** argv) {
    std::string tree_path, output;
    PictureOptions o;
    std::vector<double> window;
    bool wait = false;
    ArgParser args(command_of(mode),
                   "Draws the stored tree TREE as a picture: the data rectangles and each level's\n"
                   "node rectangles in their own colour, with a legend (level, node count, mean\n"
                   "fill) and axes in data coordinates. Points and thin rectangles get a mark of a\n"
                   "few pixels, so that each drawn object shows. A tree of more than two dimensions\n"
                   "is drawn in its first two, as the picture says; a 1-d tree as intervals on one\n"
                   "axis, one band per level.");
    args.positional("TREE", tree_path, "the stored tree")
        .option("-o", "FILE", output,
                "the picture, in the format its extension names: .svg (or\n"
                "none), .png or .pdf (through rsvg-convert, from librsvg2-bin)")
        .required()
        .option("--level", "L", o.level, 0, 1000, "draw the node rectangles of level L only (0: the data nodes)")
        .option("--window", "X0 X1 Y0 Y1", window, 4,
                "draw only what meets this window, zoomed to it (a 1-d\n"
                "tree: X0 X1 only)")
        .option("--max-objects", "N", o.max_objects, 0, 100000000,
                "draw at most N data rectangles, an evenly spaced sample of\n"
                "them (of those in the window, with one; default 20000, so\n"
                "a large tree's picture stays a few MB; 0: all)");
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header and one tab-separated row: file, objects, objects_drawn, nodes_drawn.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    const std::string format = format_of(output);
    if (format.empty())
        return args.usage_error("cannot write '" + output + "': draw writes .svg, .png and .pdf pictures");
    if (!window.empty()) {
        if (window[0] > window[1] || window[2] > window[3])
            return args.usage_error("--window needs X0 <= X1 and Y0 <= Y1");
        o.has_window = true;
        for (int i = 0; i < 4; i++) o.window[i] = static_cast<float>(window[static_cast<std::size_t>(i)]);
    }
    if (o.max_objects == 0) o.max_objects = -1;
    if (format != "svg" && !on_path(kConverter))
        return failure(mode, "cannot write " + output + ": a ." + format + " picture needs " + kConverter +
                                 " (Debian package librsvg2-bin), which is not installed; install it, or write "
                                 "an .svg picture and convert that");
    // The picture is of the tree's nodes, which the index does not show: draw reads the
    // tree itself, without a cache, as one walk needs none.
    if (!usable_tree_file(mode, tree_path, wait)) return EXIT_FAILURE_RUN;
    TreeOptions reading;
    reading.read_only = true;
    reading.wait = wait;
    std::unique_ptr<RTree> tree(new RTree(tree_path.c_str(), nullptr, reading));
    // A level above the root would draw a picture without nodes and say nothing.
    const int top_level = tree->root_level();
    // Levels count up from the data nodes at 0, so with a root at level 3 the values 0 to 3 pass
    // and 4 is refused.
    if (o.level > top_level)
        return failure(mode, "--level " + std::to_string(o.level) + ": " + tree_path + " has levels 0 .. " +
                                 std::to_string(top_level) + " (0: the data nodes)");
    std::size_t slash = tree_path.rfind('/');
    o.title = slash == std::string::npos ? tree_path : tree_path.substr(slash + 1);
    PictureCounts counts;
    if (format == "svg") {
        // Unlike the branch below, this empties an existing output at once, before the picture is
        // drawn.
        FilePtr out(std::fopen(output.c_str(), "w"));
        if (out == nullptr) return failure(mode, "cannot write " + output + ": " + std::strerror(errno));
        counts = write_tree_picture(*tree, o, out.get());
        // As in copy_out, the stream is released to check fclose, and its error flag is read while
        // it still exists.
        std::FILE* f = out.release();
        const bool written = std::ferror(f) == 0;
        if (std::fclose(f) != 0 || !written) return failure(mode, "cannot write " + output + ": " + std::strerror(errno));
    } else {
        // The SVG and the converted image go to anonymous files first: a failed
        // conversion leaves an existing output as it was.
        FilePtr svg(std::tmpfile()), image(std::tmpfile());
        // Both streams are tested before the tree is walked, so no drawing work is spent when
        // there is nowhere to put it.
        if (svg == nullptr || image == nullptr)
            return failure(mode, "cannot write " + output + ": cannot make a temporary file: " + std::strerror(errno));
        counts = write_tree_picture(*tree, o, svg.get());
        tree->close();  // the converter needs no tree
        // Pushes what is still buffered into the file: the converter reads through the descriptor
        // and would otherwise get a truncated SVG.
        if (std::fflush(svg.get()) != 0 || std::ferror(svg.get()))
            return failure(mode, "cannot write " + output + ": " + std::strerror(errno));
        std::string why = convert(svg.get(), image.get(), format);
        // Counts the drawn rectangles, data and nodes together, to judge whether size may explain
        // a failure. Legend and axes are not in the sum, so the hint starts below the limit:
        // 899000 objects and 2000 nodes make 901000, and a failed conversion then gets the hint.
        long long marks = counts.objects_drawn;
        for (long long n : counts.nodes_per_level) marks += n;
        // The converter refuses more than a million elements (librsvg's own limit).
        if (!why.empty() && marks > 900000) why += " (draw fewer objects with --max-objects)";
        // Only a conversion without a complaint reaches the output; a failure of the copy itself
        // is reported through the same string.
        if (why.empty()) why = copy_out(image.get(), output);
        if (!why.empty()) return failure(mode, "cannot write " + output + ": " + why);
    }
    // For PNG and PDF this is the second close of the same tree, so RTree::close has to bear being
    // repeated.
    tree->close();
    long long nodes = 0;
    for (long long n : counts.nodes_per_level) nodes += n;
    mode.summary.records = counts.objects_drawn;
    std::fprintf(mode.out, "file\tobjects\tobjects_drawn\tnodes_drawn\n%s\t%lld\t%lld\t%lld\n", output.c_str(),
                 counts.objects, counts.objects_drawn, nodes);
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
