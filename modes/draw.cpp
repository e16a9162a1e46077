// The mode that draws a tree: draw.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "modes/mode_functions.h"
#include "modes/tree_picture.h"

namespace quillon {
namespace tool {

int run_draw(ModeContext& mode, int argc, char** argv) {
    std::string tree_path, output;
    PictureOptions o;
    std::vector<double> window;
    bool wait = false;
    ArgParser args(command_of(mode),
                   "Draws the stored tree TREE as an SVG picture: the data rectangles and each\n"
                   "level's node rectangles in their own colour, with a legend (level, node count,\n"
                   "mean fill) and axes in data coordinates. A tree of more than two dimensions is\n"
                   "drawn in its first two, as the picture says.");
    args.positional("TREE", tree_path, "the stored tree")
        .option("-o", "FILE", output, "the SVG file to write")
        .required()
        .option("--level", "L", o.level, 0, 1000, "draw the node rectangles of level L only (0: the data nodes)")
        .option("--window", "X0 X1 Y0 Y1", window, 4, "draw only what meets this window, zoomed to it")
        .option("--max-objects", "N", o.max_objects, 0, 100000000,
                "draw at most N data rectangles, an evenly spaced sample of them\n"
                "(default 20000, so a large tree's picture stays a few MB; 0: all)");
    declare_wait(args, wait);
    declare_run_options(args, mode);
    args.epilog("Prints a header and one tab-separated row: file, objects, objects_drawn, nodes_drawn.");
    int status;
    if (!parse_mode_args(args, mode, argc, argv, status)) return status;
    if (!window.empty()) {
        if (window[0] > window[1] || window[2] > window[3])
            return args.usage_error("--window needs X0 <= X1 and Y0 <= Y1");
        o.has_window = true;
        for (int i = 0; i < 4; i++) o.window[i] = static_cast<float>(window[static_cast<std::size_t>(i)]);
    }
    if (o.max_objects == 0) o.max_objects = -1;
    OpenTree open;
    if (!open_tree(mode, tree_path, -1, open, reader_options(wait))) return EXIT_FAILURE_RUN;
    std::size_t slash = tree_path.rfind('/');
    o.title = slash == std::string::npos ? tree_path : tree_path.substr(slash + 1);
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out == nullptr) return failure(mode, "cannot write " + output + ": " + std::strerror(errno));
    PictureCounts counts = write_tree_picture(*open.tree, o, out);
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) return failure(mode, "cannot write " + output + ": " + std::strerror(errno));
    open.close();
    long long nodes = 0;
    for (long long n : counts.nodes_per_level) nodes += n;
    mode.summary.records = counts.objects_drawn;
    std::fprintf(mode.out, "file\tobjects\tobjects_drawn\tnodes_drawn\n%s\t%lld\t%lld\t%lld\n", output.c_str(),
                 counts.objects, counts.objects_drawn, nodes);
    return EXIT_OK;
}

}  // namespace tool
}  // namespace quillon
