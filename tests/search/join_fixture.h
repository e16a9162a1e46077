// Test support for the spatial join: objects on a coarse grid (ties, identical and
// touching rectangles), trees stored by insertion or packing, brute-force joins over the
// objects, and an image of a stored tree's nodes read straight from the file's bytes.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "rtree/entry.h"
#include "rtree/rt_node.h"
#include "rtree/rtree.h"
#include "rtree/tree_header.h"
#include "storage/block_file.h"
#include "storage/coding.h"

namespace quillon {
namespace join_testing {

struct Obj {
    int id;
    std::vector<float> mbr;  // 2*d
};
using Pairs = std::vector<std::pair<int, int>>;
enum class Build { insert, str, hilbert };

// n objects with ids 1..n on an integer grid (40, 16 and 7 wide in 2, 3 and 5 or more
// dimensions, so that each set has many pairs), sides 0 to 3, a quarter of them points.
inline std::vector<Obj> grid_objects(unsigned seed, int n, int d) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(0, d <= 2 ? 40 : d == 3 ? 16 : 7), side(0, 3);
    std::vector<Obj> out;
    for (int i = 0; i < n; i++) {
        Obj o{i + 1, std::vector<float>(2 * d)};
        const bool point = i % 4 == 0;
        for (int k = 0; k < d; k++) {
            o.mbr[2 * k] = static_cast<float>(pos(rng));
            o.mbr[2 * k + 1] = o.mbr[2 * k] + (point ? 0 : side(rng));
        }
        // Some exact copies of an earlier object's rectangle.
        if (i % 9 == 5) o.mbr = out[i / 2].mbr;
        out.push_back(std::move(o));
    }
    return out;
}

// Stores the objects in a new tree file and closes it; returns the path.
inline std::string store(const std::string& path, int block_length, int d, const std::vector<Obj>& objs, Build build) {
    std::remove(path.c_str());
    RTree tree(path.c_str(), block_length, nullptr, d);
    if (build == Build::insert) {
        for (const Obj& o : objs) {
            std::unique_ptr<Entry> e(new Entry(d, nullptr));
            e->child = o.id;
            std::copy(o.mbr.begin(), o.mbr.end(), e->mbr);
            tree.insert(std::move(e));
        }
    } else {
        std::vector<float> mbrs;
        std::vector<int> ids;
        for (const Obj& o : objs) {
            mbrs.insert(mbrs.end(), o.mbr.begin(), o.mbr.end());
            ids.push_back(o.id);
        }
        tree.pack(mbrs.data(), ids.data(), static_cast<int>(objs.size()),
                  build == Build::str ? PackMethod::str : PackMethod::hilbert);
    }
    tree.close();
    return path;
}

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline int block_length_of(const std::string& path) {
    return get_i32(file_bytes(path).data() + BlockFile::kBlockLengthOffset);
}

// The squared minimum distance between two rectangles, in double.
inline double distance2(const float* p, const float* q, int d) {
    double sum = 0;
    for (int k = 0; k < d; k++) {
        double gap = 0;
        if (q[2 * k] > p[2 * k + 1]) gap = static_cast<double>(q[2 * k]) - p[2 * k + 1];
        if (p[2 * k] > q[2 * k + 1]) gap = static_cast<double>(p[2 * k]) - q[2 * k + 1];
        sum += gap * gap;
    }
    return sum;
}

inline bool meets(const float* p, const float* q, int d = 2) { return distance2(p, q, d) == 0; }

// Every pair of objects within the distance (0: that meet), by testing each pair; sorted.
inline Pairs brute_join(const std::vector<Obj>& a, const std::vector<Obj>& b, double within) {
    Pairs out;
    for (const Obj& x : a)
        for (const Obj& y : b) {
            const int d = static_cast<int>(x.mbr.size() / 2);
            if (distance2(x.mbr.data(), y.mbr.data(), d) <= within * within) out.emplace_back(x.id, y.id);
        }
    std::sort(out.begin(), out.end());
    return out;
}

// The same of a set with itself: each unordered pair of distinct objects once, the lower
// id first, and each object with itself when asked.
inline Pairs brute_self_join(const std::vector<Obj>& s, double within, bool with_itself) {
    Pairs out;
    const int n = static_cast<int>(s.size());
    for (int i = 0; i < n; i++)
        for (int k = with_itself ? i : i + 1; k < n; k++) {
            const int d = static_cast<int>(s[i].mbr.size() / 2);
            if (distance2(s[i].mbr.data(), s[k].mbr.data(), d) <= within * within)
                out.emplace_back(std::min(s[i].id, s[k].id), std::max(s[i].id, s[k].id));
        }
    std::sort(out.begin(), out.end());
    return out;
}

// A rectangle grown to cover m as well (an empty one becomes m).
inline std::vector<float> enlarge(std::vector<float> cover, const float* m, int d) {
    if (cover.empty()) return std::vector<float>(m, m + 2 * d);
    for (int k = 0; k < d; k++) {
        cover[2 * k] = std::min(cover[2 * k], m[2 * k]);
        cover[2 * k + 1] = std::max(cover[2 * k + 1], m[2 * k + 1]);
    }
    return cover;
}

struct NodeImage {
    int level = 0;
    int d = 2;
    std::vector<float> mbrs;  // entry i at 2*d*i
    std::vector<int> children;
    int count() const { return static_cast<int>(children.size()); }
    const float* mbr(int i) const { return mbrs.data() + 2 * d * i; }
};

// Every node of a stored tree, decoded from the file's bytes by its block number.
struct Image {
    int root = 0;
    int d = 2;
    std::map<int, NodeImage> nodes;
    const NodeImage& at(int block) const { return nodes.at(block); }
    int count() const { return static_cast<int>(nodes.size()); }
};

inline Image image_of(const std::string& path) {
    const std::vector<unsigned char> f = file_bytes(path);
    const int len = get_i32(f.data() + BlockFile::kBlockLengthOffset);
    Image im;
    im.root = get_i32(&f[BlockFile::kPrefixSize + TreeHeader::kRootOffset]);
    im.d = get_i32(&f[BlockFile::kPrefixSize + TreeHeader::kDimensionOffset]);
    std::vector<int> todo = {im.root};
    while (!todo.empty()) {
        const int block = todo.back();
        todo.pop_back();
        const unsigned char* node = &f[static_cast<std::size_t>(block + 1) * len];
        NodeImage& n = im.nodes[block];
        n.d = im.d;
        n.level = node[RTNode::kLevelOffset];
        const int count = get_i32(node + RTNode::kCountOffset);
        const std::size_t size = Entry::size_for(im.d);
        for (int i = 0; i < count; i++) {
            const unsigned char* e = node + RTNode::kHeaderSize + size * i;
            for (int k = 0; k < 2 * im.d; k++) n.mbrs.push_back(get_f32(e + 4 * k));
            n.children.push_back(get_i32(e + 8 * im.d));
            if (n.level > 0) todo.push_back(n.children.back());
        }
    }
    return im;
}

}  // namespace join_testing
}  // namespace quillon
