// quillon::Error: the one exception the index throws.
//
// Nothing in the library ends the process: every failure, from a damaged block to a
// bad argument, is thrown as an Error. kind() says what went wrong; what() is the
// message exactly as the program prints it. The message is split by stream: almost
// every message goes to standard error; a few are printed on standard output (the
// search heap's capacity failures, and "Requested block %d is illegal.", whose line
// end then follows on standard error). what() is the whole text, standard-output part first.
#pragma once

#include <stdexcept>
#include <string>

namespace quillon {

enum class ErrorKind {
    corrupt_file,  // a stored file is not what it claims: its prefix, header, a node block, its length
    io_failure,    // a file cannot be opened, read, written or positioned
    bad_argument,  // the caller asked for something the operation cannot serve
    capacity,      // a bounded structure is full: the search heap, its overflow list, a node
    inconsistent,  // the library found its own state broken (lists, result slots, a deleted root)
};

class Error : public std::runtime_error {
public:
    // stderr_text is printed on standard error; stdout_text, if any, on standard output before it.
    Error(ErrorKind kind, const std::string& stderr_text, const std::string& stdout_text = std::string());

    ErrorKind kind() const noexcept { return kind_; }
    const std::string& stderr_text() const noexcept { return stderr_text_; }
    const std::string& stdout_text() const noexcept { return stdout_text_; }

private:
    ErrorKind kind_;
    std::string stderr_text_;
    std::string stdout_text_;
};

// The kind's name as a word ("corrupt_file", ...), for messages and tests.
const char* kind_name(ErrorKind kind);

}  // namespace quillon
