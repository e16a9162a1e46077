// Where the report lines go: standard output unless set, another stream, or nowhere.
#include "common/report_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "storage/block_file.h"

namespace quillon {
namespace {

// Puts the setting back as it was, whatever the test did.
struct RestoreReportStream {
    std::FILE* saved = report_stream();
    ~RestoreReportStream() { set_report_stream(saved); }
};

// A new block file of that name, closed at once; its version line is the one report line.
void open_block_file(const std::string& name) {
    const std::string path = ::testing::TempDir() + "report_lines_" + name;
    std::remove(path.c_str());
    { BlockFile f(path.c_str(), 256); }
    std::remove(path.c_str());
}

std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
}

TEST(ReportLinesTest, GoNowhereByDefaultElseWhereTheSettingOrAScopeSays) {
    RestoreReportStream restore;
    EXPECT_EQ(report_stream(), nullptr);
    ::testing::internal::CaptureStdout();
    open_block_file("quiet");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::FILE* elsewhere = std::tmpfile();
    ASSERT_NE(elsewhere, nullptr);
    ::testing::internal::CaptureStdout();
    set_report_stream(elsewhere);
    open_block_file("a");
    set_report_stream(nullptr);
    open_block_file("b");
    report_line("%d lines\n", 3);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(contents(elsewhere), "BlockFile Version 1.0\n");
    std::fclose(elsewhere);

    ::testing::internal::CaptureStdout();
    set_report_stream(stdout);
    open_block_file("c");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "BlockFile Version 1.0\n");

    // A scope overrides the setting for this thread while it lives, nested scopes included.
    std::FILE* scoped = std::tmpfile();
    ASSERT_NE(scoped, nullptr);
    ::testing::internal::CaptureStdout();
    {
        ReportScope outer(scoped);
        open_block_file("d");
        {
            ReportScope inner(nullptr);
            open_block_file("e");
        }
        report_line("back to the outer scope\n");
    }
    report_line("back to the setting\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back to the setting\n");
    EXPECT_EQ(contents(scoped), "BlockFile Version 1.0\nback to the outer scope\n");
    std::fclose(scoped);
}

}  // namespace
}  // namespace quillon
