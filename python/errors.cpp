#include "python/errors.h"

#include <string>

#include "common/error.h"

namespace py = pybind11;

namespace quillon {
namespace python {

namespace {

struct KindClass {
    ErrorKind kind;
    const char* name;
    PyObject* builtin;  // the second base, or null
    const char* doc;
    PyObject* cls;      // owned for the interpreter's lifetime (the translator may run until its end)
};

KindClass kind_classes[] = {
    {ErrorKind::bad_argument, "ArgumentError", nullptr,
     "An argument the index cannot take: a wrong dimension or shape, a bad box, an unknown name, a change "
     "to a read-only or closed tree. Nothing was changed.",
     nullptr},
    {ErrorKind::corrupt_file, "CorruptFileError", nullptr,
     "A stored file is not what it claims to be: a damaged header, node block or length, or a malformed "
     "data-set record.",
     nullptr},
    {ErrorKind::io_failure, "FileError", nullptr, "A file that cannot be opened, read, written or positioned.",
     nullptr},
    {ErrorKind::capacity, "CapacityError", nullptr,
     "A bounded structure is full: a search heap (give a larger heap), its overflow list.", nullptr},
    {ErrorKind::inconsistent, "InternalError", nullptr,
     "The index found its own state broken, or an earlier operation on this tree failed part way.", nullptr},
};

PyObject* error_class = nullptr;

PyObject* new_class(py::module_& m, const char* name, const char* doc, PyObject* bases) {
    const std::string qualified = std::string("quillon.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    Py_INCREF(cls);
    m.add_object(name, py::handle(cls));
    return cls;
}

void raise(const Error& e) {
    PyObject* cls = error_class;
    for (const KindClass& k : kind_classes)
        if (k.kind == e.kind()) cls = k.cls;
    // The program ends its messages with a line end; a Python message does without.
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    py::object exception = py::reinterpret_borrow<py::object>(cls)(text);
    exception.attr("kind") = kind_name(e.kind());
    PyErr_SetObject(cls, exception.ptr());
}

}  // namespace

void argument_error(const std::string& text) { throw Error(ErrorKind::bad_argument, text + "\n"); }

void register_errors(py::module_& m) {
    error_class = new_class(m, "Error", "A failure reported by the index; `kind` names its kind.", nullptr);
    for (KindClass& k : kind_classes) {
        if (k.kind == ErrorKind::bad_argument) k.builtin = PyExc_ValueError;
        if (k.kind == ErrorKind::io_failure) k.builtin = PyExc_OSError;
        py::tuple bases = k.builtin != nullptr ? py::make_tuple(py::handle(error_class), py::handle(k.builtin))
                                               : py::make_tuple(py::handle(error_class));
        k.cls = new_class(m, k.name, k.doc, bases.ptr());
    }

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            raise(e);
        }
    });
}

}  // namespace python
}  // namespace quillon
