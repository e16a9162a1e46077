// A partitioned index's batch of queries in the order of a Z curve over the covers of
// its partitions, so that each task gets queries near each other and reads the same
// nodes one query after another. One pass with the interpreter lock released, where the
// same steps in NumPy made a dozen arrays the batch's size on the client, whose time
// is the batch's own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "python/errors.h"

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

constexpr int kPlain = py::array::c_style | py::array::forcecast;
using Rows = py::array_t<float, kPlain>;

// The value with bit b of `value` (of `bits` bits) moved to bit b * stride.
std::uint32_t spread(std::uint32_t value, int bits, int stride) {
    std::uint32_t out = 0;
    for (int b = 0; b < bits; b++) out |= ((value >> b) & 1u) << (b * stride);
    return out;
}

// queries: n x 2d boxes (low0, high0, low1, high1, ...) when boxes, else n x d points;
// covers: p x 2d in the same order. The grid has 2^16 cells, 16 / d bits a dimension
// (at least 1, the first 16 dimensions), over the covers' bounds; a query's cell is its
// centre's, and queries of one cell keep their order (a stable sort of the cell
// numbers).
py::array_t<std::int64_t> z_order(const Rows& queries, const Rows& covers, bool boxes) {
    if (queries.ndim() != 2 || covers.ndim() != 2 || covers.shape(1) % 2 != 0 || covers.shape(1) == 0)
        argument_error("ordering needs queries and covers as 2-d arrays of 2d columns for the covers");
    const std::size_t d = static_cast<std::size_t>(covers.shape(1) / 2);
    if (static_cast<std::size_t>(queries.shape(1)) != (boxes ? 2 * d : d))
        argument_error("ordering needs " + std::to_string(boxes ? 2 * d : d) + " columns of queries, not " +
                       std::to_string(queries.shape(1)));
    if (covers.shape(0) == 0) argument_error("ordering needs at least one cover");
    const std::size_t n = static_cast<std::size_t>(queries.shape(0));
    const std::size_t p = static_cast<std::size_t>(covers.shape(0));
    const int bits = std::max(1, 16 / static_cast<int>(d));
    const std::size_t used = std::min<std::size_t>(d, 16);
    const double cells = static_cast<double>(1u << bits);
    const double top = cells - 1;
    py::array_t<std::int64_t> order(static_cast<py::ssize_t>(n));
    std::int64_t* out = order.mutable_data();
    const float* q = queries.data();
    const float* c = covers.data();
    {
        py::gil_scoped_release unlocked;
        std::vector<double> low(used), scale(used);
        for (std::size_t i = 0; i < used; i++) {
            float lo = c[2 * i], hi = c[2 * i + 1];
            for (std::size_t j = 1; j < p; j++) {
                lo = std::min(lo, c[j * 2 * d + 2 * i]);
                hi = std::max(hi, c[j * 2 * d + 2 * i + 1]);
            }
            low[i] = lo;
            double span = static_cast<double>(hi) - low[i];
            if (span <= 0) span = 1.0;
            scale[i] = cells / span;
        }
        std::vector<std::uint16_t> table((std::size_t(1) << bits) * used);
        for (std::size_t i = 0; i < used; i++)
            for (std::uint32_t v = 0; v < (1u << bits); v++)
                table[i * (std::size_t(1) << bits) + v] =
                    static_cast<std::uint16_t>(spread(v, bits, static_cast<int>(used)) << (used - 1 - i));
        std::vector<std::uint16_t> key(n);
        const std::size_t columns = boxes ? 2 * d : d;
        for (std::size_t r = 0; r < n; r++) {
            const float* row = q + r * columns;
            std::uint16_t k = 0;
            for (std::size_t i = 0; i < used; i++) {
                const double centre = boxes ? (static_cast<double>(row[2 * i]) + row[2 * i + 1]) * 0.5
                                            : (static_cast<double>(row[i]) + row[i]) * 0.5;
                // Clipped to the grid, then the fraction dropped.
                const double at = (centre - low[i]) * scale[i];
                const double x = at >= 0 ? std::min(at, top) : 0.0;
                k |= table[i * (std::size_t(1) << bits) + static_cast<std::uint32_t>(x)];
            }
            key[r] = k;
        }
        std::vector<std::uint32_t> start(65537, 0);
        for (std::size_t r = 0; r < n; r++) start[key[r] + 1u]++;
        for (std::size_t k = 0; k < 65536; k++) start[k + 1] += start[k];
        for (std::size_t r = 0; r < n; r++) out[start[key[r]]++] = static_cast<std::int64_t>(r);
    }
    return order;
}

}  // namespace

void bind_batch_order(py::module_& m) {
    m.def("_z_order", &z_order, py::arg("queries"), py::arg("covers"), py::arg("boxes"),
          R"doc(The rows of queries (n x 2d boxes, low0, high0, ..., when boxes, else n x d
points) in the order of a Z curve of 2^16 cells over the bounds of covers (p x 2d, at
least one), by each query's centre; queries of one cell keep their order.)doc");
}

}  // namespace python
}  // namespace quillon
