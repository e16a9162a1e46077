// Entry's circle test, on top of the geometry's distance primitives.
#include "geometry/distance.h"
#include "rtree/entry.h"

namespace quillon {

bool Entry::outside_radius(const float* p, float r) const { return mbr_outside_radius(dimension, mbr, p, r); }

}  // namespace quillon
