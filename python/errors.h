// The module's exception classes and the translation of library failures into them.
//
// quillon.Error is the base of every failure the index reports; one subclass per kind
// of quillon::Error, which also derives from the built-in exception a Python caller
// would expect where there is one (ValueError for a bad argument, OSError for a file
// that cannot be opened, read or written). Every exception carries the kind's name in
// its attribute `kind`. register_errors() creates the classes in the module and
// installs the translator; the classes live as long as the interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quillon {
namespace python {

void register_errors(pybind11::module_& m);

// Throws the library's bad-argument Error: the binding's own checks fail like the library's.
[[noreturn]] void argument_error(const std::string& text);

}  // namespace python
}  // namespace quillon
