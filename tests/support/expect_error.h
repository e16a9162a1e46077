// Expectations on the library's failures: the Error, its kind and its text.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/error.h"

namespace quillon {
namespace testing_support {

// Whether f() throws a quillon::Error of the kind whose standard-error text matches
// stderr_regex (POSIX extended, anchors included as written) and whose standard-output
// text is exactly stdout_text.
template <typename F>
::testing::AssertionResult throws_error(F&& f, ErrorKind kind, const std::string& stderr_regex,
                                        const std::string& stdout_text = std::string()) {
    try {
        f();
    } catch (const Error& e) {
        if (e.kind() != kind)
            return ::testing::AssertionFailure() << "kind " << kind_name(e.kind()) << ", expected " << kind_name(kind)
                                                 << " (" << e.what() << ")";
        if (!std::regex_search(e.stderr_text(), std::regex(stderr_regex, std::regex::extended)))
            return ::testing::AssertionFailure() << "standard-error text \"" << e.stderr_text()
                                                 << "\" does not match \"" << stderr_regex << "\"";
        if (e.stdout_text() != stdout_text)
            return ::testing::AssertionFailure() << "standard-output text \"" << e.stdout_text() << "\", expected \""
                                                 << stdout_text << "\"";
        if (std::string(e.what()) != e.stdout_text() + e.stderr_text())
            return ::testing::AssertionFailure() << "what() is not the whole text: " << e.what();
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no quillon::Error was thrown";
}

// What a call threw: its kind and whole text, or an empty text when it threw nothing;
// for comparing the refusals of two ways of doing the same thing.
struct Refusal {
    ErrorKind kind = ErrorKind::inconsistent;
    std::string text;
};

template <typename F>
Refusal refusal(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return Refusal{e.kind(), e.what()};
    }
    return Refusal{};
}

}  // namespace testing_support
}  // namespace quillon
