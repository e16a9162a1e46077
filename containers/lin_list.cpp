/*
 * Lists link nodes that each own one item, and a cursor made of a node pointer and its index lets
 * the next lookup start near the last one. The two cursor fields change together: a null node goes
 * with index -1, and whatever shifts the numbering either adjusts the cursor or drops it. Nodes
 * and items come from a per-thread stock and return to it when an element is erased or its list is
 * destroyed, with plain new and delete taking over once that stock has been torn down. Ordered
 * insertion relies on the direction that the last sort left behind.
 */
#include "containers/lin_list.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillon {

// A negative dim gives an empty coordinate array, while dimension keeps the value as passed.
// mbr_floats records the true array length, which stays fixed when the item is later reused for a
// smaller dimension.
ListItem::ListItem(int dim)
    : dimension(dim), mbr(new float[2 * static_cast<size_t>(dim > 0 ? dim : 0)]), mbr_floats(2 * (dim > 0 ? dim : 0)) {}

namespace {

// Set when the thread's spares are gone; trivially destructible, so readable to the
// thread's end (lists with static storage are destroyed after thread-local objects).
thread_local bool spares_gone = false;

// The calling thread's spare items and list nodes (nodes without items).
class Spares {
public:
    ~Spares() {
        for (ListItem* item : items_) delete item;
        for (ListNode* node : nodes_) delete node;
        // From here on spares() returns null, so a list destroyed later in this thread frees its
        // nodes directly instead of touching these dead vectors.
        spares_gone = true;
    }
    ListItem* item(int dimension) {
        // Just the most recently kept item is tried. If it is too short it stays in the stock and
        // a new one is allocated: an item with 4 floats serves dimension 2 but not 3, whereas one
        // with 6 floats serves both.
        if (items_.empty() || items_.back()->mbr_floats < 2 * dimension) return new ListItem(dimension);
        ListItem* item = items_.back();
        items_.pop_back();
        item->id = 0;
        item->level = 0;
        item->dimension = dimension;
        return item;
    }
    ListNode* node() {
        if (nodes_.empty()) return new ListNode;
        ListNode* node = nodes_.back();
        nodes_.pop_back();
        return node;
    }
    // Takes the node and its item back.
    void keep(ListNode* node) {
        // The item must leave its node first, since deleting a node that still held it would
        // destroy it, and a spare node has to be empty.
        ListItem* item = node->item.release();
        if (item != nullptr) {
            if (items_.size() < kMaxSpares) {
                items_.push_back(item);
            } else {
                delete item;
            }
        }
        // Cleared links are a precondition for reuse: insert leaves prev untouched and
        // sorted_insert leaves next untouched when appending, both counting on null.
        node->next = node->prev = nullptr;
        if (nodes_.size() < kMaxSpares) {
            nodes_.push_back(node);
        } else {
            delete node;
        }
    }

private:
    // Enough for the results of large windows; beyond it lists allocate as they fill.
    static constexpr std::size_t kMaxSpares = std::size_t(1) << 16;
    std::vector<ListItem*> items_;
    std::vector<ListNode*> nodes_;
};

Spares* spares() {
    // This test has to precede the thread_local below, because using that object after its
    // destruction is undefined.
    if (spares_gone) return nullptr;
    thread_local Spares kept;
    return &kept;
}

ListNode* make_node() {
    Spares* kept = spares();
    return kept != nullptr ? kept->node() : new ListNode;
}

// The node must already be unlinked, or its successor saved, because keeping it clears its links.
void drop_node(ListNode* node) {
    Spares* kept = spares();
    if (kept != nullptr) {
        kept->keep(node);
    } else {
        delete node;
    }
}

}  // namespace

ListItem* make_list_item(int dimension) {
    Spares* kept = spares();
    return kept != nullptr ? kept->item(dimension) : new ListItem(dimension);
}

LinList::~LinList() {
    ListNode* node = first;
    while (node != nullptr) {
        // Read before the node is dropped, which resets next or frees the node.
        ListNode* next = node->next;
        drop_node(node);
        node = next;
    }
}

void LinList::insert(ListItem* item) {
    ListNode* node = make_node();
    node->item.reset(item);
    node->next = first;
    if (first != nullptr) first->prev = node;
    first = node;
    if (last == nullptr) last = node;
    item_count++;
    // Every existing item's number has just grown by one, so the cursor is dropped rather than
    // renumbered.
    current = nullptr;
    current_index = -1;
}

bool LinList::erase_current() {
    if (current == nullptr) return false;
    ListNode* node = current;
    if (node == first && node == last) {
        first = last = nullptr;
        current = nullptr;
        current_index = -1;
    } else if (node == first) {
        first = node->next;
        first->prev = nullptr;
        current = first;
        current_index = 0;
    } else if (node == last) {
        last = node->prev;
        last->next = nullptr;
        current = nullptr;
        current_index = -1;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        // The successor inherits the erased item's number, so current_index stays as it is:
        // erasing item 3 of 0..5 makes the old item 4 the new item 3.
        current = node->next;
    }
    drop_node(node);
    item_count--;
    return true;
}

ListItem* LinList::get(int i) {
    if (i >= item_count || i < 0) return nullptr;
    // i is not negative here, so a match also means that current is set.
    if (i == current_index) return current->item.get();
    ListNode* node;
    int index;
    bool forward;
    if (current_index == -1) {
        if (i < item_count / 2) {
            node = first, index = 0, forward = true;
        } else {
            node = last, index = item_count - 1, forward = false;
        }
    } else if (i < current_index) {
        // Walking starts from whichever known node is nearer. With 100 items and the cursor at 60,
        // item 20 is reached from the front (20 steps against 40), item 50 from the cursor, and
        // item 90 from the back (9 steps against 30).
        if (current_index - i > i) {
            node = first, index = 0, forward = true;
        } else {
            node = current, index = current_index, forward = false;
        }
    } else {
        if (i - current_index > item_count - 1 - i) {
            node = last, index = item_count - 1, forward = false;
        } else {
            node = current, index = current_index, forward = true;
        }
    }
    while (index != i) {
        node = forward ? node->next : node->prev;
        index += forward ? 1 : -1;
        if (node == nullptr) error("LinList::get: List seems to be inkonsistent", true, ErrorKind::inconsistent);
    }
    // Covers a walk of zero steps, where the test inside the loop did not run.
    if (node == nullptr) error("LinList::get: List seems to be inkonsistent", true, ErrorKind::inconsistent);
    current = node;
    current_index = i;
    return node->item.get();
}

ListItem* LinList::move_to_first() {
    current = first;
    if (first == nullptr) return nullptr;
    current_index = 0;
    return first->item.get();
}

ListItem* LinList::move_to_last() {
    current = last;
    if (last == nullptr) return nullptr;
    current_index = item_count - 1;
    return last->item.get();
}

// Stepping past the end drops the cursor, so a further call returns null again instead of wrapping
// round; a new pass needs move_to_first, move_to_last or get.
ListItem* LinList::move_to_next() {
    if (current == nullptr) return nullptr;
    current = current->next;
    if (current == nullptr) {
        current_index = -1;
        return nullptr;
    }
    current_index++;
    return current->item.get();
}

ListItem* LinList::move_to_prev() {
    if (current == nullptr) return nullptr;
    current = current->prev;
    if (current == nullptr) {
        current_index = -1;
        return nullptr;
    }
    current_index--;
    return current->item.get();
}

void LinList::print() const {
    for (const ListNode* node = first; node != nullptr; node = node->next) {
        const ListItem* item = node->item.get();
        // Items of fewer than two dimensions print their coordinates and zeros for the rest.
        float v[4] = {0, 0, 0, 0};
        // At most four floats are printed, so an item of more than two dimensions shows just its
        // first two.
        int n = 2 * item->dimension < 4 ? 2 * item->dimension : 4;
        for (int i = 0; i < n; i++) v[i] = item->mbr[i];
        std::printf("%d %f %f %f %f\n", item->id, v[0], v[1], v[2], v[3]);
    }
}

void LinList::check() const {
    if (first == nullptr) {
        if (last != nullptr) error("LinList::check: first == NULL, last != NULL", false);
        if (item_count != 0) error("LinList::check: first == NULL, anz != 0", false);
        return;
    }
    if (first->prev != nullptr) {
        error("LinList::check: Listenkopf.prev ungleich NULL", false);
        return;
    }
    char text[256];
    int counted = 1;
    const ListNode* walked = first;
    for (const ListNode* node = first->next; node != nullptr; node = node->next) {
        if (node->prev != walked) {
            error("LinList::check: Rueckwaertsverkettung fehlerhaft", false);
            return;
        }
        counted++;
        // Stopping as soon as the count is exceeded reports the mismatch without walking the
        // remainder.
        if (counted > item_count) {
            std::snprintf(text, sizeof text, "LinList::check: anz (%d != %d) passt nicht", counted, item_count);
            error(text, false);
            return;
        }
        walked = node;
    }
    if (walked != last) {
        error("LinList::check: last ungleich Listenende", false);
    } else if (counted != item_count) {
        std::snprintf(text, sizeof text, "LinList::check: anz (%d != %d) passt nicht", counted, item_count);
        error(text, false);
    }
}

OrderedLinList::~OrderedLinList() = default;

// Assumes the list is already ordered in the direction of ascending. The search stops at the first
// equal id, so a new item goes in front of its duplicates: adding 5 to 3, 5, 8 places it between 3
// and the old 5.
void OrderedLinList::sorted_insert(ListItem* item) {
    ListNode* node = make_node();
    node->item.reset(item);
    current = nullptr;
    current_index = -1;
    item_count++;
    if (first == nullptr) {
        first = last = node;
        return;
    }
    ListNode* at = first;
    while (at != nullptr) {
        int id = at->item->id;
        if (ascending ? id >= item->id : id <= item->id) break;
        at = at->next;
    }
    if (at == nullptr) {
        node->prev = last;
        last->next = node;
        last = node;
    } else {
        node->next = at;
        node->prev = at->prev;
        if (at->prev != nullptr) {
            at->prev->next = node;
        } else {
            first = node;
        }
        at->prev = node;
    }
}

// A bubble sort that repeats passes until one makes no exchange, so an ordered list costs one pass
// and a reversed one a quadratic number of comparisons. Equal ids are not exchanged and keep their
// relative order.
void OrderedLinList::sort(bool ascending_order) {
    ascending = ascending_order;
    current = nullptr;
    current_index = -1;
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (ListNode* node = first == nullptr ? nullptr : first->next; node != nullptr; node = node->next) {
            int before = node->prev->item->id;
            int here = node->item->id;
            if (ascending ? before > here : before < here) {
                // The items change places while the nodes stay linked as they were, so first, last
                // and the links need no repair.
                std::swap(node->prev->item, node->item);
                exchanged = true;
            }
        }
    }
}

}  // namespace quillon
