/*
 * Turns arguments from Python into the floats, ints and doubles that the C++ side works with, and
 * stored boxes back into NumPy arrays. Points and single boxes first try a quick walk over a list
 * or tuple of exact floats and ints; when that declines, NumPy converts them, and dtype, shape and
 * values are checked in that order. Boxes are then moved from the caller's order into low, high
 * pairs per dimension, and a low above its high is refused. Bad input ends in an error that
 * carries the argument's name and, for arrays, the place of the offending number. No state is kept
 * between calls.
 */
#include "python/array_args.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "python/errors.h"
#include "quillon/options.h"

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

// Written as Python prints a shape tuple: "(3,)" for one dimension, "(2, 4)" for two and "()" for
// a single number.
std::string shape_of(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Nine significant digits are enough to tell two different float32 values apart, so a message such
// as "low > high" does not show the same text twice. The longest double in this format, like
// -1.23456789e+308, fits the buffer easily.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// "name[3]" or "name[2, 3]": where a value stands in the caller's argument.
std::string at(const char* name, std::size_t row, std::size_t col, bool matrix) {
    return std::string(name) + "[" + (matrix ? std::to_string(row) + ", " : std::string()) + std::to_string(col) +
           "]";
}

// The argument as an array of a real dtype, unconverted (so that a value too large
// for float32 can still be named).
py::array real_array(py::handle value, const char* name) {
    py::array a = py::array::ensure(value);
    if (!a) argument_error(std::string(name) + " must be numbers (a sequence or a NumPy array)");
    const char kind = a.dtype().kind();
    // Booleans, complex numbers, text and objects are refused here, before a cast could turn them
    // into floats. An empty array passes whatever its dtype, since it has no value to misread; the
    // shape checks of the callers decide whether it is acceptable.
    if (a.size() > 0 && kind != 'f' && kind != 'i' && kind != 'u')
        argument_error(std::string(name) + " must be real numbers, not " +
                       py::str(a.dtype()).cast<std::string>());
    return a;
}

// The values as float32 in C order, the first one that is not finite or lies beyond
// float32 refused by its place in the caller's argument. Wider floats are checked
// before they are narrowed, so that no value is silently made infinite.
[[noreturn]] void refuse_value(const std::string& where, double v) {
    if (std::isfinite(v)) argument_error(where + " = " + number_text(v) + " lies beyond the float32 range");
    // NaN is spelled out by hand because printf may write it with a sign on some platforms; an
    // infinity goes through number_text and keeps its sign.
    argument_error(where + " is " + (std::isnan(v) ? "nan" : number_text(v)) + ", not a finite number");
}

FloatArray finite_floats(const py::array& source, const char* name, bool matrix) {
    // Zero marks a source that is not two-dimensional, and also keeps the division in refuse from
    // seeing a zero divisor.
    const std::size_t cols = source.ndim() == 2 ? static_cast<std::size_t>(source.shape(1)) : 0;
    // Turns a flat C-order index back into the caller's place: with 4 columns, index 6 is row 1,
    // column 2, so the message says "name[1, 2]".
    auto refuse = [&](std::size_t i, double v) {
        const std::size_t row = cols ? i / cols : 0, col = cols ? i % cols : i;
        refuse_value(at(name, row, col, matrix), v);
    };
    if (source.dtype().kind() == 'f' && source.dtype().itemsize() > 4) {
        // C order makes the flat index of the loop agree with the row and column arithmetic in
        // refuse, also when the source is a transposed or strided view.
        auto wide = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(source);
        if (!wide) throw py::error_already_set();
        std::vector<py::ssize_t> shape(source.shape(), source.shape() + source.ndim());
        FloatArray out(shape);
        const double* v = wide.data();
        float* f = out.mutable_data();
        const std::size_t n = static_cast<std::size_t>(wide.size());
        for (std::size_t i = 0; i < n; i++) {
            // The comparison is negated so that NaN, which compares false with everything, is
            // refused together with infinities and values that are too large.
            if (!(std::fabs(v[i]) <= std::numeric_limits<float>::max())) refuse(i, v[i]);
            f[i] = static_cast<float>(v[i]);
        }
        return out;
    }
    // Half and single floats and integers come this way. Narrowing cannot overflow here: the
    // largest 64-bit integer is about 1.8e19, far below the float32 limit of about 3.4e38. So the
    // check after the conversion finds just the NaNs and infinities that the caller passed.
    FloatArray out = FloatArray::ensure(source);
    if (!out) throw py::error_already_set();
    const float* f = out.data();
    const std::size_t n = static_cast<std::size_t>(out.size());
    for (std::size_t i = 0; i < n; i++)
        if (!std::isfinite(f[i])) refuse(i, f[i]);
    return out;
}

}  // namespace

// Spells out the caller's order for error messages. In two dimensions it gives "minx, miny, maxx,
// maxy" when interleaved and "lowx, highx, lowy, highy" otherwise; above three dimensions the axes
// are numbered from 0.
std::string BoxOrder::layout() const {
    const char* axes = "xyz";
    auto axis = [&](int i) { return d <= 3 ? std::string(1, axes[i]) : std::to_string(i); };
    std::string s;
    for (int i = 0; i < d; i++) {
        if (interleaved) s += (i ? ", min" : "min") + axis(i);
        else s += (i ? ", low" : "low") + axis(i) + ", high" + axis(i);
    }
    if (interleaved)
        for (int i = 0; i < d; i++) s += ", max" + axis(i);
    return s;
}

// Reads a short list or tuple without building a NumPy array. False means "not handled here", not
// "wrong": the caller must then take the array route, which either converts the value or words the
// error. By then out may already hold some leading values, so it must not be used after false. A
// number outside the float32 range is refused at once.
bool plain_numbers(py::handle value, std::size_t length, const char* name, float* out) {
    PyObject* o = value.ptr();
    const bool list = PyList_Check(o);
    if (!list && !PyTuple_Check(o)) return false;
    if (static_cast<std::size_t>(list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o)) != length) return false;
    for (std::size_t i = 0; i < length; i++) {
        PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
        double v = 0.0;
        // The exact type checks leave subclasses to NumPy: a bool is an int subclass and a NumPy
        // float64 a float subclass, and the array route applies its dtype rules to them.
        if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            // Integers a double holds exactly round as NumPy rounds them; larger ones go there.
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0 || x > (1LL << 53) || x < -(1LL << 53)) return false;
            v = static_cast<double>(x);
        } else {
            return false;
        }
        // The same test and the same wording as in finite_floats, so a bad number gives the same
        // message whichever route read it.
        if (!(std::fabs(v) <= std::numeric_limits<float>::max())) refuse_value(at(name, 0, i, false), v);
        out[i] = static_cast<float>(v);
    }
    return true;
}

FloatArray float_vector(py::handle value, std::size_t length, const char* name) {
    py::array source = real_array(value, name);
    if (source.ndim() != 1 || static_cast<std::size_t>(source.shape(0)) != length)
        argument_error(std::string(name) + " must hold " + std::to_string(length) + " numbers, not shape " +
                       shape_of(source));
    return finite_floats(source, name, false);
}

// Fills out with d floats; out must have room for them, as neither route can check that.
void read_point(py::handle value, std::size_t d, const char* name, float* out) {
    if (plain_numbers(value, d, name, out)) return;
    FloatArray a = float_vector(value, d, name);
    std::memcpy(out, a.data(), sizeof(float) * d);
}

namespace {

// The argument as n rows of cols numbers (one row of cols, or nothing, count as well);
// what says what a row is, for the message.
py::array rows_of(py::handle value, std::size_t cols, const char* name, const std::string& what) {
    py::array source = real_array(value, name);
    // A flat argument counts as one row when it has exactly cols numbers, and an empty one as no
    // rows, so [] becomes 0 x cols. Eight numbers for 4 columns are not split into two boxes but
    // refused below.
    if (source.ndim() == 1 && (static_cast<std::size_t>(source.shape(0)) == cols || source.shape(0) == 0))
        source = source.reshape({py::ssize_t(source.shape(0) == 0 ? 0 : 1), static_cast<py::ssize_t>(cols)});
    if (source.ndim() != 2 || static_cast<std::size_t>(source.shape(1)) != cols)
        argument_error(std::string(name) + " must be an n x " + std::to_string(cols) + " array" + what +
                       ", not shape " + shape_of(source));
    return source;
}

}  // namespace

// The shape is settled before the values are looked at, so that a bad value can be named by row
// and column.
FloatArray float_rows(py::handle value, std::size_t cols, const char* name) {
    return finite_floats(rows_of(value, cols, name, ""), name, true);
}

namespace {

// Reorders one box from the caller's order into out; returns the first dimension whose
// low exceeds its high, or -1. (The caller names the box only then: building its name
// for every row of a batch cost more than the check.)
int take_box(const float* in, const BoxOrder& order, float* out) {
    const std::size_t w = order.width();
    // c runs over the stored order, low then high of each dimension, and caller_index says where
    // that number stands in the caller's box. An interleaved box 0, 1, 5, 6 in two dimensions is
    // thus stored as 0, 5, 1, 6. The two buffers must not overlap, or numbers would be overwritten
    // before they are read.
    for (std::size_t c = 0; c < w; c++) out[c] = in[order.caller_index(c)];
    // Equal bounds pass, so points and flat boxes are allowed. A NaN would pass too, as it
    // compares false, which is why the values must have been through the finite check first.
    for (int i = 0; i < order.d; i++)
        if (out[2 * i] > out[2 * i + 1]) return i;
    return -1;
}

// The refusing form, for callers that already have the box's name at hand; out is filled before
// the check, so the message can quote both bounds from it.
void take_box(const float* in, const BoxOrder& order, const std::string& where, float* out) {
    const int i = take_box(in, order, out);
    if (i >= 0)
        argument_error(where + ": low exceeds high in dimension " + std::to_string(i) + " (" +
                       number_text(out[2 * i]) + " > " + number_text(out[2 * i + 1]) + ")");
}

}  // namespace

void read_box(py::handle value, const BoxOrder& order, const char* name, float* out) {
    // Holds the numbers in the caller's order; they cannot be read straight into out because
    // take_box needs separate source and target.
    BoxBuffer plain(order.width());
    if (plain_numbers(value, order.width(), name, plain.data())) {
        take_box(plain.data(), order, name, out);
        return;
    }
    py::array source = real_array(value, name);
    if (source.ndim() != 1 || static_cast<std::size_t>(source.shape(0)) != order.width())
        argument_error(std::string(name) + " must hold " + std::to_string(order.width()) + " numbers (" +
                       order.layout() + "), not shape " + shape_of(source));
    FloatArray a = finite_floats(source, name, false);
    take_box(a.data(), order, name, out);
}

// Expects rows as n x width in C order with finite values, as finite_floats returns them. A bad
// box is taken a second time by the naming form, which throws; the result is one flat run of boxes
// in stored order.
std::vector<float> check_boxes(const FloatArray& rows, const BoxOrder& order, const char* name) {
    const std::size_t w = order.width();
    const std::size_t n = static_cast<std::size_t>(rows.shape(0));
    std::vector<float> out(n * w);
    for (std::size_t r = 0; r < n; r++)
        if (take_box(rows.data() + r * w, order, out.data() + r * w) >= 0)
            take_box(rows.data() + r * w, order, std::string(name) + "[" + std::to_string(r) + "]",
                     out.data() + r * w);
    return out;
}

std::vector<float> read_boxes(py::handle value, const BoxOrder& order, const char* name) {
    py::array source = rows_of(value, order.width(), name, " of boxes (" + order.layout() + ")");
    return check_boxes(finite_floats(source, name, true), order, name);
}

// The inverse of take_box: the same caller_index now picks the place written to. Without matrix
// the result is a flat array with room for one box, so n must be 1 then.
py::array_t<float> caller_boxes(const float* boxes, std::size_t n, const BoxOrder& order, bool matrix) {
    const std::size_t w = order.width();
    py::array_t<float> a = matrix ? py::array_t<float>({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(w)})
                                  : py::array_t<float>(static_cast<py::ssize_t>(w));
    float* out = a.mutable_data();
    for (std::size_t r = 0; r < n; r++)
        for (std::size_t c = 0; c < w; c++) out[r * w + order.caller_index(c)] = boxes[r * w + c];
    return a;
}

std::vector<int> id_vector(py::handle value, std::size_t n, const char* name) {
    py::array a = py::array::ensure(value);
    if (!a) argument_error(std::string(name) + " must be integers");
    // NumPy gives an empty list a float dtype, which the integer test below would refuse; no
    // identifiers for no boxes is valid.
    if (a.size() == 0 && n == 0) return {};
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') argument_error(std::string(name) + " must be integers");
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        argument_error(std::string(name) + " must hold " + std::to_string(n) +
                                    " identifiers, one per box, not shape " + shape_of(a));
    // Unsigned values above the signed range become negative here and are refused below.
    auto wide = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
    // Casting to int64 wraps large unsigned values: 2^64 - 5 would arrive in wide as -5 and pass
    // the range check below as an identifier. So 64-bit unsigned input is checked in its own type,
    // which also lets the message show the caller's number. Narrower unsigned types fit int64
    // unchanged.
    if (kind == 'u' && a.dtype().itemsize() >= 8) {
        auto unsigned_values = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        const std::uint64_t* u = unsigned_values.data();
        for (std::size_t i = 0; i < n; i++)
            if (u[i] > static_cast<std::uint64_t>(INT_MAX))
                argument_error(std::string(name) + "[" + std::to_string(i) + "] = " +
                                            std::to_string(u[i]) + " does not fit a 32-bit identifier");
    }
    const std::int64_t* v = wide.data();
    std::vector<int> ids(n);
    for (std::size_t i = 0; i < n; i++) {
        if (v[i] < INT_MIN || v[i] > INT_MAX)
            argument_error(std::string(name) + "[" + std::to_string(i) + "] = " +
                                        std::to_string(v[i]) + " does not fit a 32-bit identifier");
        ids[i] = static_cast<int>(v[i]);
    }
    return ids;
}

namespace {

// An integer argument as a long long; false when it is out of that range.
bool integer_of(py::handle value, const char* name, long long& out) {
    // A Python bool would pass as an integer, so it is refused by name. The index protocol accepts
    // NumPy integers as well as int but not floats, so 3.0 is an error rather than being cut to 3.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        argument_error(std::string(name) + " must be an integer, not " +
                       py::str(value.get_type().attr("__name__")).cast<std::string>());
    // PyNumber_Index returns a new reference, which owned takes over and releases on every way
    // out; null means that the object's own __index__ raised, and that error is passed on.
    py::object owned = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!owned) throw py::error_already_set();
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
    // On overflow the call itself returns -1, which looks like an ordinary value. Clamping to the
    // end of the range keeps the sign and size meaningful for k_value, which ignores the result
    // flag.
    if (overflow > 0) out = LLONG_MAX;
    if (overflow < 0) out = LLONG_MIN;
    return overflow == 0;
}

}  // namespace

// The message prints the Python object, not v, so a number too large for long long still appears
// in full.
int id_value(py::handle value, const char* name) {
    long long v = 0;
    if (!integer_of(value, name, v) || v < INT_MIN || v > INT_MAX)
        argument_error(std::string(name) + " = " + py::str(value).cast<std::string>() +
                       " does not fit a 32-bit identifier");
    return static_cast<int>(v);
}

int int_value(py::handle value, const char* name) {
    long long v = 0;
    if (!integer_of(value, name, v) || v < INT_MIN || v > INT_MAX)
        argument_error(std::string(name) + " = " + py::str(value).cast<std::string>() +
                       " lies beyond the 32-bit integer range");
    return static_cast<int>(v);
}

// NaN and infinities are returned as they are; a caller that needs a finite number must check for
// it.
double real_value(py::handle value, const char* name) {
    PyObject* o = value.ptr();
    if (PyBool_Check(o) || !PyNumber_Check(o))
        argument_error(std::string(name) + " must be a number, not " +
                       py::str(value.get_type().attr("__name__")).cast<std::string>());
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a legal value and the error signal, so the pending Python error decides. It is
    // cleared before argument_error reports the failure under the argument's name.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        argument_error(std::string(name) + " must be a real number, not " +
                       py::str(value.get_type().attr("__name__")).cast<std::string>());
    }
    return v;
}

int k_value(py::handle value, const char* name) {
    constexpr long long largest = kMaxNeighbours;
    long long k = 0;
    // The result can be ignored because an overflowing value comes back clamped: a huge k fails
    // the upper test and a hugely negative one the lower, each with its fitting message.
    integer_of(value, name, k);
    if (k < 1)
        argument_error(std::string(name) + " = " + py::str(value).cast<std::string>() +
                       ": a nearest-neighbour search needs at least 1");
    if (k > largest)
        argument_error(std::string(name) + " = " + py::str(value).cast<std::string>() +
                       " is beyond the largest a search takes (" + std::to_string(largest) + ")");
    return static_cast<int>(k);
}

}  // namespace python
}  // namespace quillon
