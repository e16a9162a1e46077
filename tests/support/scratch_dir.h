// Scratch folders for tests that work on files: each made fresh with mkdtemp in the
// temporary folder, so parallel test processes and build directories never meet, and
// removed with everything in it at the end. ScratchDir lives as long as its scope;
// ScratchDirTest is the fixture whose folder lives from SetUp to TearDown.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quillon {
namespace testing_support {

// A new folder named prefix + six random characters, or "" when none could be made.
std::string make_scratch_dir(const std::string& prefix);

// Removes the folder and all in it; the owner's rights on the folder are given back
// first (a test may have taken them). Whether it is gone.
bool remove_scratch_dir(const std::string& dir);

class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "quillon_");  // aborts when no folder can be made
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ScratchDirTest : public ::testing::Test {
protected:
    // Named after the test suite. A fixture that sets up more calls this first and
    // stops when it fails (HasFatalFailure).
    void SetUp() override;
    void TearDown() override;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

}  // namespace testing_support
}  // namespace quillon
