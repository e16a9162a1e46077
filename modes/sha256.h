// SHA-256 of a file, as hex text: the checksum the manifest of a partitioned index
// records for each partition file.
#pragma once

#include <string>

namespace quillon {
namespace tool {

// The lower-case hex SHA-256 of the file's bytes; false (reason set to the system's
// reason) when it cannot be read.
bool file_sha256(const std::string& path, std::string& hex, std::string& reason);

}  // namespace tool
}  // namespace quillon
