/*
 * Failure to make a folder travels as an empty path, and the two users treat it differently:
 * ScratchDir aborts the process, while the fixture fails its test. Removal differs too: the
 * ScratchDir destructor drops the result, and TearDown reports it.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillon {
namespace testing_support {

std::string make_scratch_dir(const std::string& prefix) {
    std::string templ = ::testing::TempDir() + prefix + "XXXXXX";
    if (::mkdtemp(&templ[0]) == nullptr) return "";
    return templ;
}

bool remove_scratch_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    // The error_code overloads do not throw, which the destructor relies on. Only remove_all's
    // error decides the result, so a folder already gone counts as removed.
    std::error_code ignored, ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ec);
    return !ec;
}

ScratchDir::ScratchDir(const std::string& prefix) : path_(make_scratch_dir(prefix)) {
    if (path_.empty()) {
        std::perror(("cannot make a scratch folder in " + ::testing::TempDir()).c_str());
        std::abort();
    }
}

ScratchDir::~ScratchDir() { remove_scratch_dir(path_); }

void ScratchDirTest::SetUp() {
    std::string prefix = "quillon_";
    // A suite name can hold a slash, which would point into a folder that does not exist:
    // Sizes/TreeTest becomes Sizes_TreeTest.
    for (const char* c = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(); *c; ++c)
        prefix += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    dir = make_scratch_dir(prefix + "_");
    ASSERT_FALSE(dir.empty()) << "cannot make a scratch folder in " << ::testing::TempDir();
}

void ScratchDirTest::TearDown() {
    // TearDown also runs after a fatal failure in SetUp, when there may be no folder to remove.
    if (dir.empty()) return;
    EXPECT_TRUE(remove_scratch_dir(dir)) << dir << " is left behind";
}

}  // namespace testing_support
}  // namespace quillon
