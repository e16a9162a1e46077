/*
 * Returns the version string this source was compiled with.
 */
#include "quillon/version.h"

namespace quillon {

const char* version() { return QUILLON_VERSION_STRING; }

}  // namespace quillon
