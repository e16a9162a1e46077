// LinList: the doubly linked list of ListItem copies of node entries, with a
// cursor for cheap sequential access by index; OrderedLinList adds ordering by id.
//
// A list owns its items; items returned by the reading operations stay owned by
// the list until erased or until the list is destroyed. Items and list nodes that a
// list lets go are kept as spares of the calling thread (up to a bound) and handed
// out again by make_list_item and insert, so filling lists of results allocates
// nothing once a thread has spares. Not thread-safe: one list, one thread.
#pragma once

#include <memory>

namespace quillon {

struct ListItem {
    explicit ListItem(int dimension);
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;

    int id = 0;
    int dimension;
    int level = 0;
    std::unique_ptr<float[]> mbr;  // 2 * dimension floats, or more in an item reused
    int mbr_floats;                // the length of mbr
};

// An item for 2 * dimension floats, a spare when the thread has one (its id and
// level 0, its coordinates unset), to be inserted into a list that then owns it.
ListItem* make_list_item(int dimension);

struct ListNode {
    std::unique_ptr<ListItem> item;
    ListNode* next = nullptr;
    ListNode* prev = nullptr;
};

class LinList {
public:
    LinList() = default;
    virtual ~LinList();
    LinList(const LinList&) = delete;
    LinList& operator=(const LinList&) = delete;

    // Takes the item over and puts it at the front; afterwards there is no current item.
    void insert(ListItem* item);
    // Destroys the current item; the one after it becomes current (none after the last).
    // False when there is no current item.
    bool erase_current();
    // Item number i, which becomes current; null when there is none.
    ListItem* get(int i);
    // The cursor moves to the first, last, next or previous item and returns it; null
    // (and no current item) when there is none.
    ListItem* move_to_first();
    ListItem* move_to_last();
    ListItem* move_to_next();
    ListItem* move_to_prev();
    int count() const { return item_count; }
    void print() const;
    void check() const;

protected:
    ListNode* first = nullptr;
    ListNode* last = nullptr;
    int item_count = 0;
    ListNode* current = nullptr;
    int current_index = -1;

    friend struct LinListTestAccess;
};

class OrderedLinList : public LinList {
public:
    OrderedLinList() = default;
    ~OrderedLinList() override;

    void sorted_insert(ListItem* item);
    // true: ascending ids, false: descending ids.
    void sort(bool ascending_order);

    bool ascending = true;
};

}  // namespace quillon
