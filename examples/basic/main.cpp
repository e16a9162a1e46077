// The index used as a library, through <quillon/quillon.h> alone: create a tree, insert
// boxes, query windows (as a vector and with a visitor), find nearest neighbours, browse
// by distance, delete, and catch the error a damaged tree file raises. It prints only
// its own lines: the index prints nothing unless Options::report asks it to.
//
// Usage: basic [TREE_FILE]   (default "basic.tree" in the current directory; an
// existing file of that name is replaced).
#include <quillon/quillon.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The first half of the file in another file: a tree file cut short.
void cut_copy(const std::string& from, const std::string& to) {
    std::vector<char> bytes(1 << 16);
    std::FILE* in = std::fopen(from.c_str(), "rb");
    const size_t n = in != nullptr ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
    if (in != nullptr) std::fclose(in);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(bytes.data(), 1, n / 2, out);
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tree_file = argc > 1 ? argv[1] : "basic.tree";
    std::remove(tree_file.c_str());
    bool right = true;
    try {
        // 200 unit squares on a 20 x 10 grid, identifiers 1 .. 200, behind a 16-block cache.
        quillon::Options options;
        options.cache_blocks = 16;
        auto index = quillon::Index::create(tree_file, 2, options);
        for (int i = 0; i < 200; ++i) {
            const float x = static_cast<float>(10 * (i % 20));
            const float y = static_cast<float>(10 * (i / 20));
            index->insert(i + 1, {x, x + 1, y, y + 1});  // low and high per dimension: x, then y
        }
        index->commit();

        // Window query: every object meeting [0, 25] x [0, 15] (intervals are closed).
        index->reset_io();
        const std::vector<int> found = index->window({0, 25, 0, 15});
        std::printf("window query: %zu objects, %lld I/O\n", found.size(), index->io());
        right = right && found.size() == 6;
        int right_half = 0;
        index->window({0, 25, 0, 15}, [&](int, const float* box) { right_half += box[0] >= 10; });
        std::printf("of them right of x = 10: %d\n", right_half);

        // The 3 objects nearest to (93, 44), nearest first, by best-first and depth-first search.
        for (quillon::Discipline discipline : {quillon::Discipline::best_first, quillon::Discipline::depth_first}) {
            quillon::SearchOptions search;
            search.discipline = discipline;
            std::printf("3 nearest:");
            const std::vector<quillon::Neighbour> nearest = index->nearest({93, 44}, 3, search);
            for (const quillon::Neighbour& n : nearest) std::printf(" %d (%.0f)", n.id, n.distance);
            std::printf("\n");
            // Object 90 is the square at (90, 40), the one closest to (93, 44).
            right = right && !nearest.empty() && nearest[0].id == 90;
        }

        // Browsing: objects one at a time, nearest first, until they are 10 or more away.
        quillon::IndexBrowser browser = index->browse({93, 44});
        int id = 0;
        float d2 = 0;
        int within = 0;
        while (browser.next(id, d2) && d2 < 10 * 10) within++;
        std::printf("within 10 of (93, 44): %d objects\n", within);

        // Deleting: an object is named by its identifier and box.
        right = right && index->erase(90, {90, 91, 40, 41}) && !index->erase(90, {90, 91, 40, 41});
        std::printf("after deleting object 90, the nearest is %d\n", index->nearest({93, 44}, 1)[0].id);

        // A wrong argument is refused and changes nothing.
        try {
            index->insert(201, {1, 2, 3});
        } catch (const quillon::Error& e) {
            std::printf("refused (%s): %s", quillon::kind_name(e.kind()), e.what());
        }
        index->close();  // commits; unlike the destructor, it throws if that fails
    } catch (const quillon::Error& e) {
        std::fprintf(stderr, "basic: %s", e.what());
        return 1;
    }

    // A file shorter than its blocks is refused when it is opened.
    const std::string cut = tree_file + ".cut";
    cut_copy(tree_file, cut);
    bool refused = false;
    try {
        quillon::Options read_only;
        read_only.read_only = true;
        quillon::Index::open(cut, read_only);
    } catch (const quillon::Error& e) {
        refused = e.kind() == quillon::ErrorKind::corrupt_file;
        std::printf("refused (%s): %s", quillon::kind_name(e.kind()), e.what());
    }

    std::remove(cut.c_str());
    std::remove(tree_file.c_str());
    return right && refused ? 0 : 1;
}
