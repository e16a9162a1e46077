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

    // Takes the item over and puts it at the front.
    void insert(ListItem* item);
    bool erase();
    ListItem* get(int i);
    ListItem* get_first();
    ListItem* get_last();
    ListItem* get_next();
    ListItem* get_prev();
    int count() const { return anz; }
    void print() const;
    void check() const;

protected:
    ListNode* first = nullptr;
    ListNode* last = nullptr;
    int anz = 0;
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
