#include "python/errors.h"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

// Owned references, kept for the interpreter's lifetime (never released: the
// translator may run until the very end).
PyObject* error_class = nullptr;
PyObject* argument_error_class = nullptr;
PyObject* file_error_class = nullptr;

PyObject* new_class(py::module_& m, const char* name, const char* doc, PyObject* bases) {
    const std::string qualified = std::string("quillon.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    Py_INCREF(cls);
    m.add_object(name, py::handle(cls));
    return cls;
}

PyObject* bases(PyObject* first, PyObject* second) {
    PyObject* tuple = PyTuple_Pack(2, first, second);
    if (tuple == nullptr) throw py::error_already_set();
    return tuple;
}

}  // namespace

void register_errors(py::module_& m) {
    error_class = new_class(m, "Error", "A failure reported by the index.", nullptr);
    PyObject* value_bases = bases(error_class, PyExc_ValueError);
    argument_error_class = new_class(m, "ArgumentError",
                                     "An argument the index cannot take: a wrong dimension, shape, name "
                                     "or value. Nothing was changed.",
                                     value_bases);
    Py_DECREF(value_bases);
    PyObject* os_bases = bases(error_class, PyExc_OSError);
    file_error_class = new_class(m, "FileError", "A file that cannot be opened, read or written.", os_bases);
    Py_DECREF(os_bases);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::error_already_set&) {
            throw;  // a Python error already: the next translator restores it
        } catch (const py::builtin_exception&) {
            throw;
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(argument_error_class, e.what());
        } catch (const std::runtime_error& e) {
            PyErr_SetString(file_error_class, e.what());
        }
    });
}

}  // namespace python
}  // namespace quillon
