// The library's version.
#pragma once

#define QUILLON_VERSION_MAJOR 1
#define QUILLON_VERSION_MINOR 1
#define QUILLON_VERSION_STRING "1.1"

namespace quillon {

// The version the library was built as (QUILLON_VERSION_STRING of its own build).
const char* version();

}  // namespace quillon
