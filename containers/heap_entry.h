// HeapEntry: one element of the search heap, the resume point of a pending subtree.
//
// It carries the child block number, the level of the node the entry was found in,
// the entry's MBR and the ordering key. The MBR storage (2*d floats) is owned and
// exists only after init(d); an entry without storage has mbr == nullptr.
// Copy assignment follows the heap's slot rules: key, level and child are always
// copied, MBR floats only when the destination has storage. Copy construction makes
// an independent deep copy, so entries can live in standard containers safely.
#pragma once

namespace quillon {

class HeapEntry {
public:
    int dimension = 0;      // d; set by init
    int level = 0;          // level of the node the entry came from (0 = leaf level)
    int child = 0;          // child block number (object id for a leaf-level entry)
    float* mbr = nullptr;   // 2*d floats, owned; null until init
    float key = 0.0f;       // the ordering value

    HeapEntry() = default;
    ~HeapEntry();

    // Deep copies: the new entry gets storage exactly when the source has it.
    HeapEntry(const HeapEntry& other);
    HeapEntry(HeapEntry&& other) noexcept;

    // Copies key, level and child; copies the MBR only into existing storage.
    // There is deliberately no move assignment: a slot keeps its storage status.
    HeapEntry& operator=(const HeapEntry& other);

    // Gives the entry MBR storage for d dimensions (its contents are whatever it held).
    // Requires: d >= 0.
    void init(int d);

private:
    void release();
};

}  // namespace quillon
