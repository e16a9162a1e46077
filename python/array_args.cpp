#include "python/array_args.h"

#include <climits>
#include <cstdint>
#include <string>

#include "python/errors.h"

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

std::string shape_of(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); i++) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

FloatArray as_floats(py::handle value, const char* name) {
    FloatArray a = FloatArray::ensure(value);
    if (!a) argument_error(std::string(name) + " must be numbers (a sequence or a NumPy array)");
    return a;
}

}  // namespace

FloatArray float_vector(py::handle value, std::size_t length, const char* name) {
    FloatArray a = as_floats(value, name);
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != length)
        argument_error(std::string(name) + " must hold " + std::to_string(length) +
                                    " numbers, not shape " + shape_of(a));
    return a;
}

FloatArray float_rows(py::handle value, std::size_t cols, const char* name) {
    FloatArray a = as_floats(value, name);
    if (a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == cols)
        return a.reshape({py::ssize_t(1), static_cast<py::ssize_t>(cols)});
    if (a.ndim() != 2 || static_cast<std::size_t>(a.shape(1)) != cols)
        argument_error(std::string(name) + " must be an n x " + std::to_string(cols) +
                                    " array, not shape " + shape_of(a));
    return a;
}

std::vector<int> id_vector(py::handle value, std::size_t n, const char* name) {
    py::array a = py::array::ensure(value);
    if (!a) argument_error(std::string(name) + " must be integers");
    if (a.size() == 0 && n == 0) return {};
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u') argument_error(std::string(name) + " must be integers");
    if (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
        argument_error(std::string(name) + " must hold " + std::to_string(n) +
                                    " identifiers, one per box, not shape " + shape_of(a));
    // Unsigned values above the signed range become negative here and are refused below.
    auto wide = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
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

int id_value(py::handle value, const char* name) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        argument_error(std::string(name) + " must be an integer");
    }
    py::object owned = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(owned.ptr(), &overflow);
    if (overflow != 0 || v < INT_MIN || v > INT_MAX)
        argument_error(std::string(name) + " = " + py::str(owned).cast<std::string>() +
                                    " does not fit a 32-bit identifier");
    return static_cast<int>(v);
}

}  // namespace python
}  // namespace quillon
