/*
 * Creates the module's Python exception classes and turns the library's C++ Error into instances
 * of them. register_errors fills the static class pointers and installs the translator; until it
 * has run the pointers are null, so nothing here that raises a Python exception may be called
 * before it. An Error that leaves a bound function reaches raise through the translator, which
 * picks a class by kind, rewrites the message and sets the interpreter's pending error. The two
 * file functions set that error themselves and then throw error_already_set, so that the C++
 * callers unwind.
 */
#include "python/errors.h"

#include <cerrno>
#include <cstring>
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

// The null cls fields, and builtin where a kind has one, are filled in by register_errors, since
// the classes can be made only in a running interpreter.
KindClass kind_classes[] = {
    {ErrorKind::bad_argument, "ArgumentError", nullptr,
     "An argument the index cannot take: a wrong dimension or shape, a bad box, an unknown name, a change "
     "to a read-only or closed tree. Nothing was changed.",
     nullptr},
    {ErrorKind::corrupt_file, "CorruptFileError", nullptr,
     "A stored file is not what it claims to be: a damaged header, node block or length, or a malformed "
     "data-set record.",
     nullptr},
    {ErrorKind::io_failure, "FileError", nullptr,
     "A file that cannot be opened, read, written or positioned (an OSError: errno, strerror and filename "
     "are set where known). A missing file raises its subclass that is also a FileNotFoundError, an "
     "existing one FileExistsError, a refused permission PermissionError, a folder IsADirectoryError.",
     nullptr},
    {ErrorKind::capacity, "CapacityError", nullptr,
     "A bounded structure is full: a search heap (give a larger heap), its overflow list.", nullptr},
    {ErrorKind::inconsistent, "InternalError", nullptr,
     "The index found its own state broken, or an earlier operation on this tree failed part way.", nullptr},
};

// FileError's subclasses by errno.
struct OsClass {
    const char* name;
    PyObject* builtin;
    PyObject* cls;
};
// register_errors and raise_file_error address these rows by position, so reordering them changes
// which errno gives which class.
OsClass os_classes[4] = {{"FileNotFoundError", nullptr, nullptr},
                         {"FileExistsError", nullptr, nullptr},
                         {"PermissionError", nullptr, nullptr},
                         {"IsADirectoryError", nullptr, nullptr}};

PyObject* error_class = nullptr;
PyObject* file_error_class = nullptr;

// Null bases make the class derive from Exception. Callers keep the result as a raw pointer, so
// its reference is never given back and the class survives even if the module's attribute is
// deleted.
PyObject* new_class(py::module_& m, const char* name, const char* doc, PyObject* bases, bool visible = true) {
    const std::string qualified = std::string("quillon.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    Py_INCREF(cls);
    if (visible) m.add_object(name, py::handle(cls));
    return cls;
}

PyObject* class_for(ErrorKind kind) {
    for (const KindClass& k : kind_classes)
        if (k.kind == kind) return k.cls;
    // A kind without a row in the table still raises, as the base class.
    return error_class;
}

// The library's messages that are not in English, and what they say.
struct Translation {
    const char* german;
    const char* english;
};
// Looked up as substrings of the message, in this order; the first hit decides.
const Translation kTranslations[] = {
    {"Schreibfehler", "the file cannot be created or written"},
    {"Blocks zu kurz", "the block length is shorter than a block file's prefix"},
    {"inkonsistent", "a list of the index is inconsistent"},
};

// The message without the program's line ends; English, with the whole original
// given back in detail where it is German.
std::string message_of(const Error& e, std::string& detail) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (const Translation& t : kTranslations)
        if (text.find(t.german) != std::string::npos) {
            detail = text;
            // The library may follow its German line with an English one of its own.
            const std::size_t line_end = text.find('\n');
            // Trailing line ends are already gone, so a line end found here has text after it:
            // "Schreibfehler\nx\n" gives "x", while "Schreibfehler\n" gives the table's sentence.
            return line_end != std::string::npos ? text.substr(line_end + 1) : t.english;
        }
    // detail is left as the caller passed it, empty, which set_attributes turns into None.
    return text;
}

void set_attributes(py::object& exception, ErrorKind kind, const std::string& detail) {
    exception.attr("kind") = kind_name(kind);
    exception.attr("detail") = detail.empty() ? py::object(py::none()) : py::object(py::str(detail));
}

// Returns with the exception pending in the interpreter; outside a translator the caller must
// still throw error_already_set, as raise_for_file does. The instance is built by hand so that its
// attributes are in place before it is raised.
void raise(const Error& e) {
    PyObject* cls = class_for(e.kind());
    std::string detail;
    const std::string text = message_of(e, detail);
    py::object exception = py::reinterpret_borrow<py::object>(cls)(text);
    set_attributes(exception, e.kind(), detail);
    PyErr_SetObject(cls, exception.ptr());
}

}  // namespace

// message_of strips the added line end again before the text reaches Python.
void argument_error(const std::string& text) { throw Error(ErrorKind::bad_argument, text + "\n"); }

void raise_file_error(int errnum, const std::string& what, const std::string& path, const std::string& detail) {
    PyObject* cls = file_error_class;
    // The subclass is picked by hand because OSError's constructor maps an errno to one only when
    // OSError itself is called. ENOTDIR, a path running through something that is not a folder,
    // counts as a missing file.
    if (errnum == ENOENT || errnum == ENOTDIR) cls = os_classes[0].cls;
    if (errnum == EEXIST) cls = os_classes[1].cls;
    if (errnum == EACCES || errnum == EPERM) cls = os_classes[2].cls;
    if (errnum == EISDIR) cls = os_classes[3].cls;
    py::object exception =
        errnum != 0 ? py::reinterpret_borrow<py::object>(cls)(errnum, what + ": " + std::strerror(errnum), path)
                    : py::reinterpret_borrow<py::object>(cls)(what + " " + path);
    // Given a single argument, OSError's constructor leaves filename None; the three-argument call
    // above fills errno, strerror and filename itself.
    if (errnum == 0) exception.attr("filename") = path;
    set_attributes(exception, ErrorKind::io_failure, detail);
    PyErr_SetObject(cls, exception.ptr());
    throw py::error_already_set();
}

void raise_for_file(const Error& e, const std::string& path) {
    if (e.kind() != ErrorKind::io_failure) {
        raise(e);
        // Takes over the error that raise has just left pending.
        throw py::error_already_set();
    }
    std::string detail;
    std::string text = message_of(e, detail);
    // No errno is passed on here, so this is the plain FileError, not one of its four subclasses.
    py::object exception = py::reinterpret_borrow<py::object>(file_error_class)(text);
    exception.attr("filename") = path;
    set_attributes(exception, e.kind(), detail);
    PyErr_SetObject(file_error_class, exception.ptr());
    throw py::error_already_set();
}

void register_errors(py::module_& m) {
    // Must come first: every class below has it among its ancestors.
    error_class = new_class(m, "Error", "A failure reported by the index; `kind` names its kind.", nullptr);
    for (KindClass& k : kind_classes) {
        if (k.kind == ErrorKind::bad_argument) k.builtin = PyExc_ValueError;
        if (k.kind == ErrorKind::io_failure) k.builtin = PyExc_OSError;
        py::tuple bases = k.builtin != nullptr ? py::make_tuple(py::handle(error_class), py::handle(k.builtin))
                                               : py::make_tuple(py::handle(error_class));
        k.cls = new_class(m, k.name, k.doc, bases.ptr());
        if (k.kind == ErrorKind::io_failure) file_error_class = k.cls;
    }
    // A failure without an errno reads as its message alone, though it names its file;
    // one with an errno as Python's own OSErrors: "[Errno 2] ...: 'path'".
    py::handle(file_error_class).attr("__str__") = py::cpp_function([](py::object self) -> py::object {
        // Without this, OSError's own text for an exception with a filename but no errno would be
        // "[Errno None] None: 'path'".
        if (self.attr("errno").is_none() && py::len(self.attr("args")) == 1) return py::str(self.attr("args")[py::int_(0)]);
        return py::handle(PyExc_OSError).attr("__str__")(self);
    }, py::is_method(py::handle(file_error_class)));
    os_classes[0].builtin = PyExc_FileNotFoundError;
    os_classes[1].builtin = PyExc_FileExistsError;
    os_classes[2].builtin = PyExc_PermissionError;
    os_classes[3].builtin = PyExc_IsADirectoryError;
    for (OsClass& o : os_classes) {
        py::tuple bases = py::make_tuple(py::handle(file_error_class), py::handle(o.builtin));
        // Reached as quillon.FileError subclasses; not module attributes, which would
        // shadow the built-in names for a star import.
        o.cls = new_class(m, o.name, "A FileError that is also the built-in exception of this name.", bases.ptr(),
                          false);
    }

    // The translator captures nothing and finds the classes through the static pointers. An
    // exception other than Error escapes the try, and pybind11 offers it to the next translator.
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
