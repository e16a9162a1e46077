// The module's exception classes and the translation of library failures into them.
//
// quillon.Error is the base of every failure the index reports; its subclasses name
// the kind of failure and also derive from the built-in exception a Python caller
// would expect (ValueError for a bad argument, OSError for a file that cannot be
// read or written). register_errors() creates the classes in the module and installs
// the translator; the classes live as long as the interpreter.
#pragma once

#include <pybind11/pybind11.h>

namespace quillon {
namespace python {

void register_errors(pybind11::module_& m);

}  // namespace python
}  // namespace quillon
