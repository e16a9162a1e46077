// The module's exception classes and the translation of library failures into them.
//
// quillon.Error is the base of every failure the index reports; one subclass per kind
// of quillon::Error, which also derives from the built-in exception a Python caller
// would expect where there is one (ValueError for a bad argument, OSError for a file
// that cannot be opened, read or written). FileError has four subclasses that are
// also FileNotFoundError, FileExistsError, PermissionError and IsADirectoryError,
// raised with errno, strerror and filename set as Python's own OSErrors have them.
// Every exception carries the kind's name in `kind`, and the library's own text in
// `detail` where the message says it in other words (its German storage messages).
// register_errors() creates the classes in the module and installs the translator;
// the classes live as long as the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quillon {

class Error;

namespace python {

void register_errors(pybind11::module_& m);

// Throws the library's bad-argument Error: the binding's own checks fail like the library's.
[[noreturn]] void argument_error(const std::string& text);

// Raises the FileError (or its subclass for errnum) "[Errno N] what: reason: 'path'";
// errnum 0 leaves errno None. Needs the interpreter lock.
[[noreturn]] void raise_file_error(int errnum, const std::string& what, const std::string& path,
                                   const std::string& detail = std::string());

// Raises a library failure of a file operation on path as FileError with that filename,
// any other failure as the translator would. Needs the interpreter lock.
[[noreturn]] void raise_for_file(const Error& e, const std::string& path);

}  // namespace python
}  // namespace quillon
