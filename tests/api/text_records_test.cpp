// A text file of records read into memory through the front door: every record in file
// order, at most a limit, and the refusals with their kind and words.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quillon/index.h"
#include "support/expect_error.h"
#include "support/scratch_dir.h"
#include "support/text_files.h"

namespace quillon {
namespace {

using testing_support::ScratchDir;
using testing_support::throws_error;
using testing_support::write_file;

TEST(TextRecords, ReadsEveryRecordOrTheFirstFew) {
    ScratchDir dir;
    // The layout does not matter: records may share a line or spread over several.
    write_file(dir.file("d.txt"), "1 0.5 2 -3 4e1\n2 1 2\n3 4 7 8 9 10 11\n");
    const TextRecords all = read_text_records(dir.file("d.txt"), 4);
    EXPECT_EQ(all.values_per_record, 4);
    EXPECT_EQ(all.ids, (std::vector<int>{1, 2, 7}));
    EXPECT_EQ(all.values, (std::vector<float>{0.5f, 2, -3, 40, 1, 2, 3, 4, 8, 9, 10, 11}));
    EXPECT_EQ(std::vector<float>(all.at(1), all.at(1) + 4), (std::vector<float>{1, 2, 3, 4}));
    const TextRecords first = read_text_records(dir.file("d.txt"), 4, 2);
    EXPECT_EQ(first.count(), 2);
    EXPECT_EQ(first.ids, (std::vector<int>{1, 2}));
}

TEST(TextRecords, RefusalsNameTheFileAndTheRecord) {
    ScratchDir dir;
    write_file(dir.file("bad.txt"), "1 0 1 0 1\n2 0 1 12abc 1\n");
    write_file(dir.file("short.txt"), "1 0 1 0 1\n2 0 1\n");
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
    struct Case {
        std::string path;
        int values;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {dir.file("bad.txt"), 4, ErrorKind::corrupt_file,
         "^malformed record 2 in data file .*bad\\.txt: a coordinate is not a number\n$"},
        {dir.file("short.txt"), 4, ErrorKind::corrupt_file,
         "^malformed record 2 in data file .*short\\.txt: the record is cut short by the end of the file\n$"},
        {dir.file("none.txt"), 4, ErrorKind::io_failure,
         "^cannot open data file .*none\\.txt: No such file or directory\n$"},
        {dir.file("folder"), 4, ErrorKind::io_failure, "^cannot open data file .*folder: Is a directory\n$"},
        {dir.file("bad.txt"), 0, ErrorKind::bad_argument,
         "^a record holds at least 1 value after its identifier, not 0\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(throws_error([&] { read_text_records(c.path, c.values); }, c.kind, c.message));
    }
}

}  // namespace
}  // namespace quillon
