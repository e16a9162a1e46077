// The strict reader of text records and the argument parser's conversions, in process:
// what a line may hold, what is refused, and with which words.
#include "records/record_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/arg_parser.h"

namespace quillon {
namespace {

struct Read {
    std::vector<std::vector<float>> records;  // id first, then the values
    std::string problem;                      // empty after a clean end
    long long line = 0;
};

Read read_all(const std::string& text, std::vector<int> counts, InputFormat format = InputFormat()) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    RecordReader reader(f, "r.txt", counts, "see the table", format);
    Read out;
    for (;;) {
        RecordReader::Status st = reader.next();
        if (st == RecordReader::END) break;
        if (st == RecordReader::MALFORMED) {
            out.problem = reader.problem();
            break;
        }
        std::vector<float> r{static_cast<float>(reader.id())};
        r.insert(r.end(), reader.values(), reader.values() + reader.value_count());
        out.records.push_back(r);
    }
    out.line = reader.line();
    std::fclose(f);
    return out;
}

TEST(RecordReader, AcceptsOneRecordPerLine) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int> counts;
        std::vector<std::vector<float>> records;
    } cases[] = {
        {"plain", "1 0.5 2\n2 3 4\n", {2}, {{1, 0.5f, 2}, {2, 3, 4}}},
        {"no final line end", "1 0.5 2\n2 3 4", {2}, {{1, 0.5f, 2}, {2, 3, 4}}},
        {"blank lines, tabs, CRLF", "\n  \n1\t0.5  2\r\n\r\n2 3 4\n\n", {2}, {{1, 0.5f, 2}, {2, 3, 4}}},
        {"signs and exponents", "-7 +1.5 -2e3\n+8 1E-2 -0\n", {2}, {{-7, 1.5f, -2000}, {8, 0.01f, -0.0f}}},
        {"largest identifiers", "2147483647 1\n-2147483648 2\n", {1}, {{2147483647.0f, 1}, {-2147483648.0f, 2}}},
        {"the first record sets the count", "1 1 2 3\n2 4 5 6\n", {}, {{1, 1, 2, 3}, {2, 4, 5, 6}}},
        {"either of two counts", "1 1 2\n2 3 4\n", {2, 4}, {{1, 1, 2}, {2, 3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = read_all(c.text, c.counts);
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.records, c.records);
    }
}

TEST(RecordReader, RefusesWithFileLineAndReason) {
    struct Case {
        std::string text;
        std::vector<int> counts;
        std::string problem;
    } cases[] = {
        {"1 2 3\n\n4.0 5 6\n", {2}, "r.txt, line 3: the identifier '4.0' is not an integer"},
        {"x 2 3\n", {2}, "r.txt, line 1: the identifier 'x' is not an integer (--header skips a header line)"},
        {"1 2 3\n1,2,3\n", {2}, "r.txt, line 2: the identifier '1,2,3' is not an integer (--format csv reads comma-separated fields)"},
        {"2147483648 2 3\n", {2}, "r.txt, line 1: the identifier '2147483648' does not fit 32 bits"},
        {"1 2 3x\n", {2}, "r.txt, line 1: value 2, '3x', is not a number"},
        {"1 2 0x10\n", {2}, "r.txt, line 1: value 2, '0x10', is not a number"},
        {"1 inf 3\n", {2}, "r.txt, line 1: value 1, 'inf', is not a finite float"},
        {"1 -1e39 3\n", {2}, "r.txt, line 1: value 1, '-1e39', is not a finite float"},
        {"1 2 3 4\n", {2}, "r.txt, line 1: 3 numbers after the identifier; see the table"},
        {"1 2\n", {2}, "r.txt, line 1: 1 number after the identifier; see the table"},
        {"1 2 3\n2 3\n", {}, "r.txt, line 2: 1 number after the identifier, but the records above hold 2"},
        {"1 2 3\n2 3 4 5 6\n", {2, 4}, "r.txt, line 2: 4 numbers after the identifier, but the records above hold 2"},
        {"7\n", {}, "r.txt, line 1: an identifier without numbers"},
        {std::string("1 2\0 3\n", 7), {2}, "r.txt, line 1: a zero byte: this is not a text file"},
        {"", {2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Read r = read_all(c.text, c.counts);
        EXPECT_EQ(r.problem, c.problem);
    }
    // An empty file ends at once; the reader says why for the modes that refuse it.
    std::FILE* f = std::tmpfile();
    RecordReader reader(f, "e.txt");
    EXPECT_EQ(reader.next(), RecordReader::END);
    EXPECT_EQ(reader.problem(), "e.txt: no records (the file is empty)");
    std::fclose(f);
}

TEST(RecordReader, LongLinesAndBytesConsumed) {
    std::string line = "9";
    for (int i = 0; i < 2000; i++) line += " " + std::to_string(i);
    Read r = read_all(line + "\n" + line + "\n", {2000});
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.records[1][2000], 1999.0f);
    std::FILE* f = std::tmpfile();
    std::fputs("1 2\n\n3 4\n", f);
    std::rewind(f);
    RecordReader reader(f, "b.txt", {1});
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.bytes(), 4);
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.bytes(), 9);
    EXPECT_EQ(reader.line(), 3);
    std::fclose(f);
}

// A field quoted in a message cannot drive the terminal: control bytes and bytes that
// are no UTF-8 are shown as \xNN; UTF-8 text stays readable; a long field is cut.
TEST(RecordReader, QuotedFieldsAreShownSafely) {
    const struct {
        const char* name;
        std::string text;
        std::string problem;
    } cases[] = {
        {"an escape sequence", "1\x1b[2J 2 3\n", "r.txt, line 1: the identifier '1\\x1b[2J' is not an integer"},
        {"a bell and a delete in a value", "1 2\a\x7f 3\n", "r.txt, line 1: value 1, '2\\x07\\x7f', is not a number"},
        {"UTF-8 text", "1 2 3\nH\xc3\xb6he 2 3\n", "r.txt, line 2: the identifier 'H\xc3\xb6he' is not an integer"},
        {"bytes that are no UTF-8", "1 \xc3\x28\x9b 3\n", "r.txt, line 1: value 1, '\\xc3(\\x9b', is not a number"},
        {"a long field", "1 " + std::string(50, 'x') + " 3\n",
         "r.txt, line 1: value 1, '" + std::string(40, 'x') + "...', is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_all(c.text, {2}).problem, c.problem);
    }
}

// The field layouts, the header line and comments: what each accepts and refuses.
TEST(RecordReader, FieldLayoutsHeaderAndComments) {
    const InputFormat ws{TextFormat::whitespace, false}, csv{TextFormat::csv, false}, tsv{TextFormat::tsv, false};
    const InputFormat detect{TextFormat::detect, false}, header{TextFormat::detect, true};
    struct Case {
        const char* name;
        std::string text;
        InputFormat format;
        std::vector<std::vector<float>> records;
        std::string problem;
        TextFormat detected;
    } cases[] = {
        {"csv, blanks around fields, CRLF", "1,0.5,2\r\n2 , 3 ,\t4\n", csv, {{1, 0.5f, 2}, {2, 3, 4}}, "", TextFormat::csv},
        {"csv after a byte-order mark", "\xEF\xBB\xBF" "1,0.5,2\n", detect, {{1, 0.5f, 2}}, "", TextFormat::csv},
        {"csv, quoted fields", "\"1\", \"0.5\",2\n", csv, {{1, 0.5f, 2}}, "", TextFormat::csv},
        {"csv, a lone quote", "1,\"0.5,2\n", csv, {}, "r.txt, line 1: value 1, '\"0.5', is not a number", TextFormat::csv},
        {"tsv", "1\t0.5\t2\n2\t 3 \t4", tsv, {{1, 0.5f, 2}, {2, 3, 4}}, "", TextFormat::tsv},
        {"detected csv", "1,0.5,2\n", detect, {{1, 0.5f, 2}}, "", TextFormat::csv},
        {"detected whitespace, tabs as blanks", "1\t0.5  2\n", detect, {{1, 0.5f, 2}}, "", TextFormat::whitespace},
        {"header and comments", "id,lo,hi\n# a comment\n  #another\n1,0.5,2\n\n#\n2,3,4\n", header,
         {{1, 0.5f, 2}, {2, 3, 4}}, "", TextFormat::csv},
        {"the header line is skipped whatever it holds", "1 2 3\n4 5 6\n", header, {{4, 5, 6}}, "",
         TextFormat::whitespace},
        {"csv empty value", "1,,2\n", csv, {}, "r.txt, line 1: value 1 is empty", TextFormat::csv},
        {"csv trailing comma", "1,2,3,\n", csv, {}, "r.txt, line 1: value 3 is empty", TextFormat::csv},
        {"csv empty identifier", " ,2,3\n", csv, {}, "r.txt, line 1: the identifier is empty", TextFormat::csv},
        {"tsv empty value", "1\t\t2\n", tsv, {}, "r.txt, line 1: value 1 is empty", TextFormat::tsv},
        {"csv field with a blank inside", "1,2 3,4\n", csv, {}, "r.txt, line 1: value 1, '2 3', is not a number",
         TextFormat::csv},
        {"told whitespace, given commas", "1,2,3\n", ws, {},
         "r.txt, line 1: the identifier '1,2,3' is not an integer (--format csv reads comma-separated fields)",
         TextFormat::whitespace},
        {"a header without --header", "id lo hi\n1 2 3\n", detect, {},
         "r.txt, line 1: the identifier 'id' is not an integer (--header skips a header line)",
         TextFormat::whitespace},
        {"detected at the first record, kept after", "1 2 3\n2,3,4\n", detect, {{1, 2, 3}},
         "r.txt, line 2: the identifier '2,3,4' is not an integer (--format csv reads comma-separated fields)",
         TextFormat::whitespace},
        {"a comment mid-line is no comment", "1 2 3 # note\n", detect, {},
         "r.txt, line 1: value 3, '#', is not a number", TextFormat::whitespace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Read r = read_all(c.text, {2}, c.format);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.records, c.records);
    }
    for (const Case& c : cases) {
        std::FILE* f = std::tmpfile();
        std::fputs(c.text.c_str(), f);
        std::rewind(f);
        RecordReader reader(f, "r.txt", {2}, "", c.format);
        reader.next();
        EXPECT_EQ(reader.format(), c.detected) << c.name;
        std::fclose(f);
    }
    // Nothing but a header and comments: no records, and the reason says why.
    Read only = read_all("id x y\n# nothing\n", {2}, header);
    EXPECT_EQ(only.records.size(), 0u);
    std::FILE* f = std::tmpfile();
    std::fputs("id x y\n# nothing\n", f);
    std::rewind(f);
    RecordReader reader(f, "h.txt", {2}, "", header);
    EXPECT_EQ(reader.next(), RecordReader::END);
    EXPECT_EQ(reader.problem(), "h.txt: no records (only comments or a header line)");
    std::fclose(f);
}

// A line may hold up to the bound; one byte more is refused at once, line end or not.
TEST(RecordReader, LinesAreBoundedAtOneMebibyte) {
    const std::size_t bound = RecordReader::kMaxLineBytes;
    const std::string record = "1 2 3";
    const std::string longest = record + std::string(bound - record.size(), ' ');
    Read fits = read_all(longest + "\n" + longest, {2});
    EXPECT_EQ(fits.problem, "");
    EXPECT_EQ(fits.records.size(), 2u);
    const std::string refusal = "r.txt, line 2: longer than 1048576 bytes; a record line holds at most 1 MiB";
    for (const std::string& tail : {std::string("\n"), std::string(), std::string(3 * bound, '7')}) {
        Read r = read_all("1 2 3\n" + longest + " " + tail, {2});
        EXPECT_EQ(r.problem, refusal) << tail.size();
        EXPECT_EQ(r.records.size(), 1u);
    }
}

// The first record read again after its count was settled, as build does.
TEST(RecordReader, GivesTheFirstRecordAgain) {
    std::FILE* f = std::tmpfile();
    std::fputs("5 1 2 3 4\n6 5 6 7 8\n7 1 2\n", f);
    std::rewind(f);
    RecordReader reader(f, "a.txt");
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    reader.expect({4}, "four");
    reader.read_again();
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.id(), 5);
    EXPECT_EQ(reader.values()[3], 4.0f);
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.id(), 6);
    EXPECT_EQ(reader.records(), 2);
    EXPECT_EQ(reader.next(), RecordReader::MALFORMED);
    EXPECT_EQ(reader.problem(), "a.txt, line 3: 2 numbers after the identifier; four");
    std::fclose(f);
}

// The parser's whole-argument conversions: the number is the whole text or nothing.
TEST(ArgParser, ConversionsAreStrict) {
    long long i = 0;
    double d = 0;
    struct IntCase {
        const char* text;
        bool ok;
        long long value;
    } ints[] = {{"12", true, 12}, {"-3", true, -3}, {"12x", false, 0}, {"", false, 0}, {" 1", false, 0},
                {"1.0", false, 0}, {"99999999999999999999", false, 0}, {"13", false, 0}, {"-6", false, 0}};
    for (const IntCase& c : ints) {
        i = 0;
        EXPECT_EQ(parse_integer(c.text, -5, 12, i), c.ok) << c.text;
        EXPECT_EQ(i, c.value) << c.text;
    }
    EXPECT_TRUE(parse_finite("2.5e3", d));
    EXPECT_EQ(d, 2500.0);
    for (const char* bad : {"nan", "inf", "1e999", "2,5", "", "1.5 "}) EXPECT_FALSE(parse_finite(bad, d)) << bad;
}

// Declared arguments, parsed: values after the option or after '=', negative numbers as
// values, flags, several values, required options, and the refusals' first lines.
TEST(ArgParser, ParsesWhatWasDeclared) {
    struct Bound {
        std::string name;
        int count = 3;
        bool flag = false;
        double x = 0;
        std::vector<double> box;
        std::string word = "a";
    };
    auto parse = [](std::vector<std::string> args, Bound& b, std::string& err) {
        ArgParser p("quillon demo", "A demo.");
        p.positional("NAME", b.name, "a name")
            .option("--count", "N", b.count, 0, 100, "a count")
            .required()
            .flag("--flag", b.flag, "a flag")
            .option("--x", "X", b.x, "a number")
            .option("--box", "A B", b.box, 2, "two numbers")
            .choice("--word", "W", b.word, {"a", "b"}, "a word");
        args.insert(args.begin(), "demo");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        ::testing::internal::CaptureStderr();
        int status = -1;
        bool run = p.parse(static_cast<int>(argv.size()), argv.data(), status);
        err = ::testing::internal::GetCapturedStderr();
        return run ? -1 : status;
    };
    Bound b;
    std::string err;
    EXPECT_EQ(parse({"--x", "-2.5", "n", "--count=7", "--flag", "--box", "1", "-4", "--word=b"}, b, err), -1) << err;
    EXPECT_EQ(b.name, "n");
    EXPECT_EQ(b.count, 7);
    EXPECT_TRUE(b.flag);
    EXPECT_EQ(b.x, -2.5);
    EXPECT_EQ(b.box, (std::vector<double>{1, -4}));
    EXPECT_EQ(b.word, "b");
    struct Bad {
        std::vector<std::string> args;
        const char* first_line;
    } bad[] = {
        {{"n"}, "quillon demo: option --count is required"},
        {{"--count", "1"}, "quillon demo: missing argument NAME"},
        {{"n", "m", "--count", "1"}, "quillon demo: unexpected argument 'm'"},
        {{"n", "--count", "101"}, "quillon demo: invalid value '101' for --count: an integer in 0 .. 100 is needed"},
        {{"n", "--count"}, "quillon demo: option --count needs a value N"},
        {{"n", "--count", "1", "--flag=yes"}, "quillon demo: option --flag takes no value"},
        {{"n", "--count", "1", "--box", "1"}, "quillon demo: option --box needs the values A B"},
        {{"n", "--count", "1", "--box=1,x"}, "quillon demo: invalid value '1,x' for --box: 'x' is not a finite number"},
        {{"n", "--count", "1", "--word", "c"}, "quillon demo: invalid value 'c' for --word: one of a, b is needed"},
        {{"n", "--count", "1", "--cont", "1"}, "quillon demo: unknown option '--cont'; did you mean --count?"},
        {{"n", "--count", "1", "--zzz"}, "quillon demo: unknown option '--zzz'"},
    };
    for (const Bad& c : bad) {
        Bound fresh;
        EXPECT_EQ(parse(c.args, fresh, err), EXIT_BAD_USAGE) << c.first_line;
        EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
        // One line, then only the synopsis: not the whole help.
        EXPECT_EQ(err.substr(err.find('\n') + 1),
                  "usage: quillon demo NAME --count N [--flag] [--x X] [--box A B] [--word W]\n"
                  "       quillon demo --help\n");
    }
}

// What a user most likely meant: case slips, unique extensions, one or two typing
// slips in a word long enough for them, and nothing when no word is near.
TEST(ArgParser, ClosestWord) {
    const std::vector<std::string> options = {"--k", "--cache", "--commit-every", "--heap", "--help", "--version",
                                              "--max-distance"};
    struct Case {
        const char* word;
        const char* meant;
    } cases[] = {
        {"--K", "--k"},           {"--CACHE", "--cache"},     {"--versoin", "--version"},  {"--cahce", "--cache"},
        {"--comm", "--commit-every"}, {"--max-dist", "--max-distance"}, {"--hep", "--heap"}, {"--he", ""},
        {"--x", ""},              {"--cacheing", ""},         {"--hello", ""},             {"--maxdistance", "--max-distance"},
        {"--verison", "--version"}, {"--kk", "--k"},
    };
    for (const Case& c : cases) EXPECT_EQ(closest_word(c.word, options), c.meant) << c.word;
    const std::vector<std::string> modes = {"build", "insert", "range", "knn", "check", "stats", "shell"};
    EXPECT_EQ(closest_word("biuld", modes), "build");
    EXPECT_EQ(closest_word("Range", modes), "range");
    EXPECT_EQ(closest_word("ins", modes), "insert");
    EXPECT_EQ(closest_word("stat", modes), "stats");
    EXPECT_EQ(closest_word("frobnicate", modes), "");
}

}  // namespace
}  // namespace quillon
