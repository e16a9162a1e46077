/*
 * Checks a stored tree in one depth-first walk from the root and returns the findings as text,
 * with totals gathered on the way. The root's level sizes the per-level tables; then each node
 * reached is counted and tested, and a child is tested against its parent's entry before the walk
 * enters it. The header's counts are compared only after the walk, when the totals are complete. A
 * finding is recorded and the walk goes on, so one run can report many.
 */
#include "rtree/tree_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "rtree/rtree.h"

namespace quillon {

namespace {

class Checker {
public:
    explicit Checker(RTree& tree) : tree_(tree) {}

    TreeReport run() {
        report_.capacity = tree_.get_capacity();
        min_fill_ = min_fill(report_.capacity - 1);
        PooledNode root = tree_.read_pooled_node(tree_.root);
        int root_level = root->level;
        report_.height = root_level + 1;
        // Both tables must be sized before the walk, which indexes them by level. The walk steps
        // down only to level - 1, so a root at level 2 gives height 3 and indexes 0 to 2.
        report_.nodes_per_level.assign(report_.height, 0);
        report_.entries_per_level.assign(report_.height, 0);
        if ((root_level == 0) != tree_.root_is_data_node)
            problem("header says the root is " + std::string(tree_.root_is_data_node ? "" : "not ") +
                    "a data node, but its level is " + std::to_string(root_level));
        // Entered before the walk, so that an entry pointing back to the root counts as a second
        // visit.
        visited_.insert(tree_.root);
        visit(*root, true);
        compare("data objects", tree_.data_count, report_.data_entries);
        compare("data nodes", tree_.data_node_count, report_.data_nodes);
        compare("internal nodes", tree_.internal_node_count, report_.internal_nodes);
        report_.bad_values = static_cast<long long>(bad_values_.size());
        // Stored values are appended last and counted apart, because structure_ok() compares their
        // number with the length of the whole list.
        report_.problems.insert(report_.problems.end(), bad_values_.begin(), bad_values_.end());
        return report_;
    }

private:
    void problem(const std::string& text) { report_.problems.push_back(text); }

    void compare(const char* what, long long header, long long counted) {
        if (header != counted)
            problem(std::string("header counts ") + std::to_string(header) + " " + what + ", the tree holds " +
                    std::to_string(counted));
    }

    void visit(RTNode& node, bool is_root) {
        const int level = node.level;
        const std::string where = "block " + std::to_string(node.block) + " (level " + std::to_string(level) + ")";
        report_.nodes_per_level[level]++;
        report_.entries_per_level[level] += node.entry_count;
        if (level == 0) {
            report_.data_nodes++;
            report_.data_entries += node.entry_count;
        } else {
            report_.internal_nodes++;
        }
        if (node.entry_count > max_resting_entries(report_.capacity))
            problem(where + ": " + std::to_string(node.entry_count) + " entries, more than capacity - 2 = " +
                    std::to_string(max_resting_entries(report_.capacity)));
        if (!is_root && node.entry_count < min_fill_)
            problem(where + ": " + std::to_string(node.entry_count) + " entries, fewer than the minimum fill " +
                    std::to_string(min_fill_));
        // The root is exempt from the minimum fill, but above level 0 it needs two entries. A root
        // that is a data node may hold one or none.
        if (is_root && level > 0 && node.entry_count < 2)
            problem(where + ": directory root with " + std::to_string(node.entry_count) + " entries");
        const int d = tree_.dimension;
        if (level == 0) {
            for (int i = 0; i < node.entry_count; i++) check_values(where, i, node.entries[i].child, node.entries[i].mbr, d);
            return;
        }

        std::vector<float> cover(2 * d);
        for (int i = 0; i < node.entry_count; i++) {
            // Reading the node checked its child numbers against the file.
            const int child = node.entries[i].child;
            // insert gives false for a block already seen. Skipping it keeps the walk from
            // following a cycle or counting a shared subtree twice.
            if (!visited_.insert(child).second) {
                problem(where + ": entry " + std::to_string(i) + " points to block " + std::to_string(child) +
                        ", which is reached twice");
                continue;
            }
            PooledNode sub = tree_.read_pooled_node(child);
            // A subtree at the wrong level is not entered, so its nodes and objects stay out of
            // the totals and the header comparisons may report a difference too.
            if (sub->level != level - 1) {
                problem("block " + std::to_string(child) + " has level " + std::to_string(sub->level) +
                        " below " + where);
                continue;
            }
            if (sub->entry_count == 0) {
                problem("block " + std::to_string(child) + " below " + where + " is empty");
            } else {
                sub->get_mbr(cover.data());
                // The bytes are compared without tolerance: a parent box slightly wider than the
                // child's cover is already a problem.
                if (std::memcmp(cover.data(), node.entries[i].mbr, sizeof(float) * 2 * d) != 0)
                    problem(where + ": entry " + std::to_string(i) + " is not the exact cover of block " +
                            std::to_string(child));
            }
            visit(*sub, false);
        }
    }

    // Reports an entry at most once, for its first bad dimension. With d = 2 and values 1, 3, 5,
    // 4, dimension 0 passes (1 <= 3) and dimension 1 is reported (5 > 4).
    void check_values(const std::string& where, int i, int id, const float* mbr, int d) {
        for (int k = 0; k < d; k++) {
            const float lo = mbr[2 * k], hi = mbr[2 * k + 1];
            // Tested apart from the order, since a pair such as (0, infinity) would pass lo <= hi.
            const bool finite = std::isfinite(lo) && std::isfinite(hi);
            if (finite && lo <= hi) continue;
            bad_values_.push_back(where + ": entry " + std::to_string(i) + " (object " + std::to_string(id) + ") " +
                                  (finite ? "has low > high" : "has a value that is not finite") + " in dimension " +
                                  std::to_string(k) + " (" + value_text(lo) + ", " + value_text(hi) +
                                  "), which no update stores and queries may not find");
            return;
        }
    }

    static std::string value_text(float v) {
        char buf[32];
        // Nine significant digits are enough to tell any two finite floats apart.
        std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
        return buf;
    }

    RTree& tree_;
    std::vector<std::string> bad_values_;
    TreeReport report_;
    int min_fill_ = 0;
    std::unordered_set<int> visited_;
};

}  // namespace

// Each call needs a new Checker, since the totals and the visited set must start empty.
TreeReport check_tree(RTree& tree) { return Checker(tree).run(); }

}  // namespace quillon
