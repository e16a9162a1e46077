// Conversion of the Python arguments of the module (sequences and NumPy arrays) into
// contiguous float32 and int32 data of checked shape.
//
// Every function needs the interpreter lock; the arrays returned own (or keep alive)
// their data, so raw pointers into them stay valid while the array lives, also with
// the lock released. A wrong type or shape throws the bad-argument Error with a
// message that names the argument and says what was expected.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace quillon {
namespace python {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// One vector of exactly `length` numbers.
FloatArray float_vector(pybind11::handle value, std::size_t length, const char* name);
// An n x cols matrix of numbers; a single vector of cols numbers counts as one row.
FloatArray float_rows(pybind11::handle value, std::size_t cols, const char* name);
// A vector of n integers, each within the 32-bit range of stored identifiers.
std::vector<int> id_vector(pybind11::handle value, std::size_t n, const char* name);
// One integer within the 32-bit range.
int id_value(pybind11::handle value, const char* name);

}  // namespace python
}  // namespace quillon
