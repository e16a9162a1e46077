// Conversion of the Python arguments of the module (sequences and NumPy arrays) into
// contiguous float32 and int32 data of checked shape and value.
//
// Numbers may come as any sequence or NumPy array of a real dtype (integers and floats
// of every width, either byte order) in any memory layout: they are copied into
// float32 in C order, never reinterpreted. Booleans, complex numbers, text and
// objects are refused, as are values that are not finite or lie beyond float32.
//
// Boxes come in the caller's order (BoxOrder): interleaved, min0, min1, ..., max0,
// max1, ... as Rtree and shapely's bounds write them; otherwise the tree files' order
// low0, high0, low1, high1, ... They are handed to the library in the latter, with
// every low at most its high.
//
// Every function needs the interpreter lock; the arrays returned own (or keep alive)
// their data, so raw pointers into them stay valid while the array lives, also with
// the lock released. A bad argument throws the bad-argument Error with a message that
// names the argument (and the row), says what is wrong, and what was expected.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

namespace quillon {
namespace python {

using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// How one tree's caller writes a box of d dimensions.
struct BoxOrder {
    int d = 0;
    bool interleaved = true;
    std::size_t width() const { return 2 * static_cast<std::size_t>(d); }
    // Where the library's coordinate c (low0, high0, ...) stands in the caller's box.
    std::size_t caller_index(std::size_t c) const {
        return interleaved ? (c % 2 == 0 ? c / 2 : static_cast<std::size_t>(d) + c / 2) : c;
    }
    // The layout in words, for messages: "minx, miny, maxx, maxy" and the like.
    std::string layout() const;
};

// Room for one box or point: inline up to 8 dimensions, so that reading one allocates
// nothing in the common case.
class BoxBuffer {
public:
    explicit BoxBuffer(std::size_t floats) : wide_(floats > kInline ? floats : 0) {}
    float* data() { return wide_.empty() ? inline_ : wide_.data(); }

private:
    static constexpr std::size_t kInline = 16;
    float inline_[kInline];
    std::vector<float> wide_;
};

// A list or tuple of exactly `length` Python floats and integers, read into out as
// float32 without NumPy (checked as the array path checks them); false, with nothing
// refused, for any other argument, which then takes the array path.
bool plain_numbers(pybind11::handle value, std::size_t length, const char* name, float* out);
// One vector of exactly `length` finite numbers.
FloatArray float_vector(pybind11::handle value, std::size_t length, const char* name);
// One point of d finite numbers into out (d floats).
void read_point(pybind11::handle value, std::size_t d, const char* name, float* out);
// An n x cols matrix of finite numbers; a single vector of cols numbers counts as one row.
FloatArray float_rows(pybind11::handle value, std::size_t cols, const char* name);

// One box in the caller's order, checked, into out (2d floats, the library's order).
void read_box(pybind11::handle value, const BoxOrder& order, const char* name, float* out);
// n boxes (an n x 2d array, or one box as one row), checked, in the library's order.
std::vector<float> read_boxes(pybind11::handle value, const BoxOrder& order, const char* name);
// The same for rows already converted to float32 (n x 2d, C order).
std::vector<float> check_boxes(const FloatArray& rows, const BoxOrder& order, const char* name);
// The library's boxes (n x 2d) in the caller's order, as a float32 array: n x 2d, or 2d.
pybind11::array_t<float> caller_boxes(const float* boxes, std::size_t n, const BoxOrder& order, bool matrix);

// A vector of n integers, each within the 32-bit range of stored identifiers.
std::vector<int> id_vector(pybind11::handle value, std::size_t n, const char* name);
// One integer within the 32-bit range.
int id_value(pybind11::handle value, const char* name);
// An integer argument (a size, a count) as the library's int: any Python or NumPy
// integer, not a bool; beyond 32 bits it is refused here, naming the argument, and
// within them the library checks the range it takes.
int int_value(pybind11::handle value, const char* name);
// A real number argument (Python's or NumPy's, not a bool).
double real_value(pybind11::handle value, const char* name);

// An int parameter of a bound function, read by int_value with its name, so that a
// value beyond 32 bits is an ArgumentError naming it rather than pybind11's TypeError
// for the whole call; the signature still says int. Name is the parameter's name.
template <const char* Name>
struct IntArg {
    int value = 0;
    operator int() const { return value; }
};
// A float parameter read by real_value the same way.
template <const char* Name>
struct RealArg {
    double value = 0.0;
    operator double() const { return value; }
};
inline constexpr char kDimName[] = "dim";
inline constexpr char kFillName[] = "fill";
inline constexpr char kBlockLengthName[] = "block_length";
inline constexpr char kCacheBlocksName[] = "cache_blocks";
// A count of results: an integer 1 .. kMaxNeighbours, as the program's knn --k takes.
int k_value(pybind11::handle value, const char* name = "k");

}  // namespace python
}  // namespace quillon

namespace pybind11 {
namespace detail {
template <const char* Name>
struct type_caster<quillon::python::IntArg<Name>> {
    PYBIND11_TYPE_CASTER(quillon::python::IntArg<Name>, const_name("int"));
    // Throws the bad-argument Error, which the module raises as ArgumentError.
    bool load(handle source, bool) {
        value.value = quillon::python::int_value(source, Name);
        return true;
    }
    static handle cast(const quillon::python::IntArg<Name>& v, return_value_policy, handle) {
        return PyLong_FromLong(v.value);
    }
};
template <const char* Name>
struct type_caster<quillon::python::RealArg<Name>> {
    PYBIND11_TYPE_CASTER(quillon::python::RealArg<Name>, const_name("float"));
    bool load(handle source, bool) {
        value.value = quillon::python::real_value(source, Name);
        return true;
    }
    static handle cast(const quillon::python::RealArg<Name>& v, return_value_policy, handle) {
        return PyFloat_FromDouble(v.value);
    }
};
}  // namespace detail
}  // namespace pybind11
