// Deletion: removal of the first equal data entry met depth first, dissolution of
// underfull non-root nodes, shortening of the tree and reinsertion of the held
// entries at their own levels; and the read-only walks find_entry and
// count_data_entries.
#include "common/error.h"
#include "geometry/mbr.h"
#include "rtree/rtree.h"

namespace quillon {

// After a removal: a non-root node below the minimum fill hands its remaining entries,
// in slot order, to the tree for reinsertion at item_level and reports its dissolution.
Removal RTNode::dissolve_if_underfull(int item_level) {
    if (this == tree->root_node.get()) return Removal::done;
    if (entry_count >= min_fill(capacity)) return Removal::done;
    for (int j = 0; j < entry_count; j++) {
        ListItem* item = entries[j].to_list_item();
        item->level = item_level;
        tree->orphaned_entries.insert(item);
    }
    if (level == 0) {
        tree->data_node_count--;
    } else {
        tree->internal_node_count--;
    }
    return Removal::underflow;
}

Removal RTNode::delete_entry(const Entry& e) {
    if (level == 0) {
        int i = 0;
        while (i < entry_count && !entries[i].equals(e)) i++;
        if (i == entry_count) return Removal::not_found;
        tree->data_count--;
        for (int j = i; j < entry_count - 1; j++) entries[j].assign(entries[j + 1]);
        entry_count--;
        mark_changed();
        return dissolve_if_underfull(0);
    }

    for (int i = 0; i < entry_count; i++) {
        // Only whether the rectangles share a point matters here.
        if (!mbrs_intersect(dimension, entries[i].mbr, e.mbr)) continue;
        RTNode* child = child_at(i);
        Removal r = child->delete_entry(e);
        if (r == Removal::not_found) continue;
        if (r == Removal::done) {
            child->get_mbr(entries[i].mbr);
            mark_changed();
            entries[i].release_child_node();
            return Removal::done;
        }
        entries[i].release_child_node();
        for (int j = i; j < entry_count - 1; j++) entries[j].assign(entries[j + 1]);
        // assign copied the child pointers down: no loaded node may have two owners.
        for (int j = entry_count - 1; j < capacity; j++) entries[j].child_node = nullptr;
        entry_count--;
        mark_changed();
        return dissolve_if_underfull(level);
    }
    return Removal::not_found;
}

bool RTree::delete_entry(const Entry& e) {
    try {
        return remove_entry(e);
    } catch (...) {
        // Dissolved nodes and held entries are only in memory: none of it may reach the file.
        mark_failed(std::current_exception());
        root_node.reset();
        throw;
    }
}

bool RTree::remove_entry(const Entry& e) {
    load_root();
    Removal r = root_node->delete_entry(e);
    if (r == Removal::not_found) return false;
    if (r == Removal::underflow) error("RTree::delete_entry--The root has been deleted\n", true, ErrorKind::inconsistent);

    if (root_node->level > 0 && root_node->entry_count == 1) {
        root = root_node->entries[0].child;
        root_is_data_node = root_node->level == 1;  // the former child's level is one below
        root_node.reset();
        load_root();
        internal_node_count--;
        root_is_data_node = root_node->level == 0;
    }

    while (orphaned_entries.count() > 0) {
        ListItem* item = orphaned_entries.move_to_first();
        std::unique_ptr<Entry> entry(new Entry(dimension, nullptr));
        entry->from_list_item(item);
        orphaned_entries.erase_current();
        // Moves a stored entry: not new data, so data_count stays as it is.
        insert_entry(std::move(entry), false);
    }
    release_root();
    return true;
}

bool RTNode::find_entry(const Entry& e) {
    if (level == 0) {
        for (int i = 0; i < entry_count; i++)
            if (entries[i].equals(e)) return true;
        return false;
    }
    for (int i = 0; i < entry_count; i++) {
        if (!mbrs_intersect(dimension, entries[i].mbr, e.mbr)) continue;
        bool found = child_at(i)->find_entry(e);
        entries[i].release_child_node();
        if (found) return true;
    }
    return false;
}

bool RTree::find_entry(const Entry& e) {
    load_root();
    return root_node->find_entry(e);
}

int RTNode::count_data_entries() {
    if (level == 0) return entry_count;
    int sum = 0;
    for (int i = 0; i < entry_count; i++) {
        sum += child_at(i)->count_data_entries();
        entries[i].release_child_node();
    }
    return sum;
}

}  // namespace quillon
