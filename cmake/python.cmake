# The Python module `quillon` (python/), built with pybind11.
#
# QUILLON_PYTHON_EXECUTABLE names the interpreter the module is built for; by default
# it is the first of the `python3` on the PATH and /usr/bin/python3 that can import
# NumPy, so a pyenv or virtualenv python3 without NumPy is passed over for the system's.
# QUILLON_BUILD_PYTHON is ON when pybind11 and such an interpreter are found, unless
# given. An instrumented module loads into the uninstrumented interpreter only with the
# sanitizer runtimes preloaded, which python/CMakeLists.txt arranges for GCC's; so a
# sanitizer build with another compiler leaves the module OFF by default. The pytest
# suite in python/tests is registered with CTest when the interpreter has pytest.
set(QUILLON_PYTHON_EXECUTABLE "" CACHE FILEPATH
  "Python interpreter for the module (empty: the first python3 that imports numpy)")

set(_quillon_python "${QUILLON_PYTHON_EXECUTABLE}")
if(NOT _quillon_python)
  find_program(QUILLON_PATH_PYTHON3 python3)
  foreach(candidate ${QUILLON_PATH_PYTHON3} /usr/bin/python3)
    if(NOT _quillon_python AND EXISTS "${candidate}")
      execute_process(COMMAND "${candidate}" -c "import numpy"
        RESULT_VARIABLE numpy_missing OUTPUT_QUIET ERROR_QUIET)
      if(numpy_missing EQUAL 0)
        set(_quillon_python "${candidate}")
      endif()
    endif()
  endforeach()
endif()

set(_quillon_python_found OFF)
if(_quillon_python)
  set(Python_EXECUTABLE "${_quillon_python}")
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.18)
    find_package(Python 3.7 COMPONENTS Interpreter Development.Module QUIET)
  else()
    find_package(Python 3.7 COMPONENTS Interpreter Development QUIET)
  endif()
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
    if(pybind11_FOUND)
      set(_quillon_python_found ON)
    endif()
  endif()
endif()

if(NOT DEFINED QUILLON_BUILD_PYTHON)
  if(_quillon_python_found AND (NOT QUILLON_SANITIZE OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
    set(QUILLON_BUILD_PYTHON ON)
  else()
    set(QUILLON_BUILD_PYTHON OFF)
  endif()
endif()

if(QUILLON_BUILD_PYTHON)
  if(NOT _quillon_python_found)
    message(FATAL_ERROR "QUILLON_BUILD_PYTHON needs pybind11 (apt-get install pybind11-dev python3-dev) "
      "and a Python interpreter with NumPy (python3-numpy)")
  endif()
  message(STATUS "Python module for ${Python_EXECUTABLE} (Python ${Python_VERSION})")
  add_subdirectory(python)
else()
  message(STATUS "Python module not built (QUILLON_BUILD_PYTHON is OFF)")
endif()
