// MBR arithmetic and the comparators by which insertion and split sort entries.
//
// An MBR of dimension d is 2*d floats: low0, high0, low1, high1, ... Intervals are
// closed, so touching rectangles intersect. All arithmetic is single precision.
// Nothing here keeps state or allocates, except intersection_mbr's result.
#pragma once

#include <memory>

namespace quillon {

float area(int d, const float* mbr);
float margin(int d, const float* mbr);
inline bool in_interval(float x, float low, float high) { return low <= x && x <= high; }
bool point_in_mbr(const float* point, const float* mbr, int d);
bool mbrs_intersect(int d, const float* r1, const float* r2);
// The intersection of two MBRs, or null when they are disjoint.
std::unique_ptr<float[]> intersection_mbr(int d, const float* r1, const float* r2);
// Volume of the intersection of two MBRs (0 when disjoint or touching).
float overlap(int d, const float* r1, const float* r2);
// out (2*d floats, caller storage) = the smallest MBR covering r1 and r2.
void enlarge(int d, float* out, const float* r1, const float* r2);

// The record sorted during split and forced reinsertion.
struct SortRecord {
    int key_dim;           // the axis for the bound comparators; the dimension for the centre one
    const float* mbr;      // the entry's MBR, not owned
    const float* center;   // the overflowing node's centre (centre comparator only)
    int index;             // the entry's slot before sorting
};

// Three-way comparators (-1, 0, 1) for ascending order.
int sort_by_low(const SortRecord& x, const SortRecord& y);
int sort_by_high(const SortRecord& x, const SortRecord& y);
int sort_by_center_distance(const SortRecord& x, const SortRecord& y);
int sort_by_value(float x, float y);

// The squared centre distance used by sort_by_center_distance, exposed so a sort
// can compute each record's key once.
float center_distance_sq(const SortRecord& r, int n);

}  // namespace quillon
