// The strict reader of text records and the argument parser's conversions, in process:
// what a line may hold, what is refused, and with which words.
#include "records/record_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/arg_parser.h"
#include "records/gathered_records.h"

namespace quillon {
namespace {

// The identifier is stored as a float so that a whole record compares as one vector. Beyond 24
// bits it is rounded: 2147483647 becomes 2147483648.0f, and the expected literal rounds the same
// way.
struct Read {
    std::vector<std::vector<float>> records;  // id first, then the values
    std::string problem;                      // empty after a clean end
    long long line = 0;
};

// Reads until the end or the first refusal, keeping the records that came before it. The reason is
// copied only on MALFORMED, so a clean end leaves problem empty whatever the reader itself would
// say. The stream is opened and closed here, after the last call on the reader.
Read read_all(const std::string& text, std::vector<int> counts, InputFormat format = InputFormat()) {
    std::FILE* f = std::tmpfile();
    // Written by length rather than as a C string, so that a text with a zero byte arrives whole.
    std::fwrite(text.data(), 1, text.size(), f);
    // The stream stands at its end after the write. C also demands a repositioning between writing
    // and reading the same stream.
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
        // The values are copied out before the next call to next(), as the loop reuses one reader
        // for all records.
        std::vector<float> r{static_cast<float>(reader.id())};
        r.insert(r.end(), reader.values(), reader.values() + reader.value_count());
        out.records.push_back(r);
    }
    out.line = reader.line();
    std::fclose(f);
    return out;
}

TEST(RecordReader, AcceptsOneRecordPerLine) {
    // counts lists how many values may follow the identifier; an empty list lets the first record
    // decide. Records are compared with ==, for which -0 equals 0, so the sign of a zero is not
    // examined here; the free layout's tests compare bits for that.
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
    // Nothing was written, so the stream already stands at its start and needs no rewind.
    RecordReader reader(f, "e.txt");
    EXPECT_EQ(reader.next(), RecordReader::END);
    // problem() also holds a reason at END when there was no record. The empty case in the table
    // above expects "" only because read_all does not copy the reason on that status.
    EXPECT_EQ(reader.problem(), "e.txt: no records (the file is empty)");
    std::fclose(f);
}

TEST(RecordReader, LongLinesAndBytesConsumed) {
    // The line holds the identifier 9 and the values 0 to 1999, each after a blank: 1 + 2000 +
    // 6890 digits make 8891 bytes. Reading it twice shows that a long line leaves the next one
    // intact.
    std::string line = "9";
    for (int i = 0; i < 2000; i++) line += " " + std::to_string(i);
    Read r = read_all(line + "\n" + line + "\n", {2000});
    ASSERT_EQ(r.records.size(), 2u);
    // Index 0 is the identifier, so index 2000 is the last value, 1999.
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
    // In the bytes that are no UTF-8, \xc3 opens a two-byte character but \x28 cannot continue it,
    // so \xc3 is shown as an escape and \x28 as the plain "(" it is. \x9b is a continuation byte
    // with nothing before it, so it is escaped as well. "H\xc3\xb6he" is well formed and passes
    // unchanged. The field of 50 letters is cut to its first 40, followed by three dots.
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
    // The second member asks for the first line to be skipped as a header.
    const InputFormat ws{TextFormat::whitespace, false}, csv{TextFormat::csv, false}, tsv{TextFormat::tsv, false};
    const InputFormat detect{TextFormat::detect, false}, header{TextFormat::detect, true};
    // detected is the layout the reader reports after its first call to next(). The byte-order
    // mark is a literal of its own because a hex escape runs on over every hex digit after it:
    // joined to the text, \xBF would swallow the 1. With a header the layout is taken from the
    // first record, not from the skipped line: "1 2 3" is passed over and "4 5 6" decides. Once
    // taken it stays, so a line with commas after "1 2 3" is refused rather than detected anew.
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
    // A second pass, since read_all does not hand out the layout. The status of next() is ignored
    // on purpose: the layout must be known even where the first record is refused, as with "id lo
    // hi". No text in this table has a zero byte, so fputs writes each one whole.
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
    // The same text again with a reader at hand, because read_all drops the reason given at END.
    // The wording differs from that of an empty file.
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
    // Blanks pad the record to exactly the bound, 5 + 1048571 = 1048576 bytes, and leave it a
    // valid record of two values.
    const std::string longest = record + std::string(bound - record.size(), ' ');
    // The first line has a line end and the second has none. Both fit, so the line end is not
    // counted against the bound.
    Read fits = read_all(longest + "\n" + longest, {2});
    EXPECT_EQ(fits.problem, "");
    EXPECT_EQ(fits.records.size(), 2u);
    // The number is spelled out, so a change of kMaxLineBytes fails here until the message is
    // changed with it.
    const std::string refusal = "r.txt, line 2: longer than 1048576 bytes; a record line holds at most 1 MiB";
    // The blank put before the tail is already the one byte too many. The tails end the line
    // there, end the file there, or run on for another 3 MiB without a line end; the refusal must
    // read the same in all three.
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
    // No counts are given, so the first record is accepted with the 4 values it has.
    RecordReader reader(f, "a.txt");
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    // The count is fixed first and the record is then asked for again. From here on a wrong count
    // is refused with the text "four", not with the wording about the records above.
    reader.expect({4}, "four");
    reader.read_again();
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.id(), 5);
    EXPECT_EQ(reader.values()[3], 4.0f);
    ASSERT_EQ(reader.next(), RecordReader::RECORD);
    EXPECT_EQ(reader.id(), 6);
    // Two, though next() returned a record three times: the one given again is counted once.
    EXPECT_EQ(reader.records(), 2);
    EXPECT_EQ(reader.next(), RecordReader::MALFORMED);
    EXPECT_EQ(reader.problem(), "a.txt, line 3: 2 numbers after the identifier; four");
    std::fclose(f);
}

// ---- The free layout: C's formatted input, every accepted field bit for bit ----

std::FILE* text_file(const std::string& text) {
    // Writes by length, so zero bytes survive, and leaves the stream at its start. The caller
    // closes it.
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

// Comparing bits tells -0 from 0 and lets a NaN match itself, both of which == on floats gets the
// other way round. memcpy is the defined way to look at the bytes of a float.
std::uint32_t bits_of(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// What fscanf makes of a field standing alone: whether "%d" or " %f" takes it whole,
// and what it stores.
struct Scanned {
    bool whole = false;
    int id = 0;
    float value = 0;
};

Scanned fscanf_field(const std::string& field, bool as_id) {
    std::FILE* f = text_file(field + "\n");
    Scanned s;
    // %n is reached only after the number was taken, so -1 stays on a failure and can equal no
    // length. It does not add to the returned count, hence got == 1. For "1.5.3" fscanf takes
    // "1.5" and used is 3 against a length of 5: not whole.
    int used = -1;
    const int got = as_id ? std::fscanf(f, "%d%n", &s.id, &used) : std::fscanf(f, " %f%n", &s.value, &used);
    s.whole = got == 1 && used == static_cast<int>(field.size());
    std::fclose(f);
    return s;
}

// The free layout's reading of the same field, as the one value of a record or as its
// identifier.
Scanned free_field(const std::string& field, bool as_id, std::string& problem) {
    // The field under test is paired with a plain 0 or 1, so a refusal can only come from the
    // field itself.
    std::FILE* f = text_file(as_id ? field + " 0\n" : "1 " + field + "\n");
    RecordReader reader(f, "d.txt", {1}, "", InputFormat{TextFormat::free, false});
    Scanned s;
    s.whole = reader.next() == RecordReader::RECORD;
    // The values are looked at only after a record. On a refusal the members keep their zeros, and
    // the caller gets the reason through problem.
    if (s.whole) {
        s.id = reader.id();
        s.value = reader.values()[0];
    }
    problem = reader.problem();
    std::fclose(f);
    return s;
}

// fscanf is the judge, so the list has no column of expected values. 16777217 is 2^24 + 1, halfway
// between the floats 16777216 and 16777218, and must go to the even one, 16777216. The decimals
// marked as halfway catch a reading that goes through a double: it rounds twice and can end on the
// wrong neighbour. Values such as 1e39 and inf, refused by the line layouts as not finite, must be
// taken here with the bits fscanf stores.
TEST(RecordReaderFreeLayout, ValuesAreFscanfsBitForBit) {
    // Every field fscanf takes whole is taken with the same bits; the rest is refused.
    const char* values[] = {
        "1.5", "-0", "+2.25", "007.5", "0.000", "1e10", "1E-5", "+1e+2", ".5", "5.", "-.5",
        "3.4028235e38", "-3.4028235e38", "3.4028236e38", "1e39", "-1e39", "1e-40", "1e-45", "1e-50", "-1e-50",
        "0x1.8p1", "0X10", "-0x1p-3", "0x1p200", "inf", "-Infinity", "INF", "nan", "NAN", "-nan",
        "16777217", "0.1", "1e22", "123456789012345678901234567890", "0." "00000000000000000000000001",
        // decimals whose double lies exactly halfway between two floats
        "2162991131626768e-20", "5181626941656007e3", "913304963053414e4",
        // not one number whole: fscanf would take a start and shift the rest
        "1.5.3", "12abc", "1,5", "0x", "nan(1)", "infx",
        "", ".", "-", "+", "+-1", "--1", "e5", "x",
    };
    // An exponent without digits: glibc's fscanf stores the number before it, where C's
    // rules make the field a matching failure. The reader refuses it.
    const char* exponent_without_digits[] = {"1e", "1e+", "0x1p"};
    for (const char* text : values) {
        SCOPED_TRACE(std::string("value '") + text + "'");
        if (*text == '\0') continue;  // an empty field is no field: covered by the record tests
        const Scanned c = fscanf_field(text, false);
        std::string problem;
        const Scanned ours = free_field(text, false, problem);
        EXPECT_EQ(ours.whole, c.whole);
        // Bits are compared only where both took the field. If just one did, the line above has
        // already failed, and the other's value is a mere zero.
        if (ours.whole && c.whole) {
            EXPECT_EQ(bits_of(ours.value), bits_of(c.value));
        }
        if (!ours.whole) {
            EXPECT_EQ(problem, "a coordinate is not a number");
        }
    }
    // The first expectation pins what glibc does, the second the reader's stricter answer. With
    // another C library the first may fail without any change in the reader.
    for (const char* text : exponent_without_digits) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(fscanf_field(text, false).whole);
        std::string problem;
        EXPECT_FALSE(free_field(text, false, problem).whole);
        EXPECT_EQ(problem, "a coordinate is not a number");
    }
    // Identifiers: fscanf's "%d" cuts what does not fit 32 bits; the reader refuses it.
    struct Id {
        const char* text;
        bool fits;  // false: refused though fscanf takes it
    } ids[] = {
        {"0", true}, {"-0", true}, {"+5", true}, {"007", true}, {"2147483647", true}, {"-2147483648", true},
        {"2147483648", false}, {"-2147483649", false}, {"4294967297", false}, {"99999999999999999999", false},
        {"1.5", true}, {"12abc", true}, {"0x10", true}, {"-", true}, {"+", true}, {"--1", true}, {"x", true},
    };
    for (const Id& id : ids) {
        SCOPED_TRACE(std::string("identifier '") + id.text + "'");
        const Scanned c = fscanf_field(id.text, true);
        std::string problem;
        const Scanned ours = free_field(id.text, true, problem);
        // Taken only if fscanf takes the whole field and the number fits. When it is refused, fits
        // also decides which of the two reasons is expected.
        EXPECT_EQ(ours.whole, c.whole && id.fits);
        if (ours.whole) {
            EXPECT_EQ(ours.id, c.id);
        } else {
            EXPECT_EQ(problem, id.fits ? "the identifier is not a number" : "the identifier does not fit 32 bits");
        }
    }
}

// Plain decimals of every length and exponent, as the data-set writers print them: the
// free layout, the whitespace lines and fscanf agree on every bit.
TEST(RecordReaderFreeLayout, RandomDecimalsReadAsFscanfReadsThem) {
    // The seed is fixed and the standard defines this generator's sequence, so each run tests the
    // same 20000 fields and a failure can be repeated.
    std::mt19937 random(11);
    std::string text;
    std::vector<std::string> fields;
    for (int i = 0; i < 20000; i++) {
        std::string digits;
        // From 1 to 20 digits, so some fields have more than the 17 that settle a double.
        const int n = 1 + static_cast<int>(random() % 20);
        for (int k = 0; k < n; k++) digits += static_cast<char>('0' + random() % 10);
        // The point may go before the first digit or after the last, giving fields such as ".5"
        // and "5.".
        if (random() % 2) digits.insert(random() % (digits.size() + 1), ".");
        if (digits == ".") digits = "0";
        // The exponent runs from -30 to 30. Together with up to 20 digits this goes past a float's
        // range at both ends.
        if (random() % 3 == 0) digits += "e" + std::to_string(static_cast<int>(random() % 61) - 30);
        // The sign comes last, so that the point cannot end up in front of it.
        if (random() % 2) digits = "-" + digits;
        fields.push_back(digits);
        text += std::to_string(i) + " " + digits + "\n";
    }
    // Each way of reading has its own stream over the same text and takes one record per round. A
    // reader that took too much or too little would show a wrong identifier in the next round.
    std::FILE* c = text_file(text);
    std::FILE* f = text_file(text);
    std::FILE* l = text_file(text);
    RecordReader free_reader(f, "d.txt", {1}, "", InputFormat{TextFormat::free, false});
    RecordReader lines(l, "d.txt", {1}, "", InputFormat{TextFormat::whitespace, false});
    for (const std::string& field : fields) {
        SCOPED_TRACE(field);
        int id = 0;
        float expected = 0;
        ASSERT_EQ(std::fscanf(c, "%d", &id), 1);
        ASSERT_EQ(std::fscanf(c, " %f", &expected), 1);
        ASSERT_EQ(free_reader.next(), RecordReader::RECORD);
        EXPECT_EQ(free_reader.id(), id);
        EXPECT_EQ(bits_of(free_reader.values()[0]), bits_of(expected));
        // The lines refuse what overflows or underflows; all else reads alike.
        const RecordReader::Status st = lines.next();
        // True if there is no digit but 0 before the exponent, so the value is a real zero and not
        // an underflow. In "0.00e12" the first nonzero digit is at 5 and the e at 4, so it is
        // true; in "50e3" they are at 0 and 2, so it is false. Without an exponent find('e') gives
        // npos, which only a field of zeros alone can reach.
        const bool zero_digits = field.find_first_of("123456789") >= field.find('e');
        // isnormal is false for zeros, subnormals and infinities. Real zeros are let back in, and
        // nothing is asked of the lines for the rest. Their reader was still moved on above, so it
        // stays in step, and it must go on with the next line after a refusal.
        if (std::isnormal(expected) || zero_digits) {
            ASSERT_EQ(st, RecordReader::RECORD) << lines.problem();
            EXPECT_EQ(bits_of(lines.values()[0]), bits_of(expected));
        }
    }
    EXPECT_EQ(free_reader.next(), RecordReader::END);
    std::fclose(c);
    std::fclose(f);
    std::fclose(l);
}

// Records and their fields are separated by any white space; a refusal is the reason
// alone, the record being the one after records().
TEST(RecordReaderFreeLayout, RecordsSpreadOverLinesAndRefusals) {
    // Line ends mean nothing in this layout, so only the count of 2 tells where a record stops: "1
    // 0.5 2 2 3 4" splits after the third number. For the same reason a record that is too short
    // is noticed only at the end of the file. The text with the zero byte has the length 15 so
    // that the bytes after it are written too.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::vector<float>> records;
        std::string problem;  // empty after a clean end
    } cases[] = {
        {"one per line", "1 0.5 2\n2 3 4\n", {{1, 0.5f, 2}, {2, 3, 4}}, ""},
        {"several on a line, none at the end", "1 0.5 2 2 3 4", {{1, 0.5f, 2}, {2, 3, 4}}, ""},
        {"spread over lines, every kind of space", "1\n0.5\r\n\t2\v\f2 3\n\n4\n\n", {{1, 0.5f, 2}, {2, 3, 4}}, ""},
        {"empty", "", {}, ""},
        {"white space only", " \n\t\n", {}, ""},
        {"cut short", "1 0.5 2\n2 3\n", {{1, 0.5f, 2}}, "the record is cut short by the end of the file"},
        {"a word for a value", "1 0.5 2\n2 x 4\n", {{1, 0.5f, 2}}, "a coordinate is not a number"},
        {"two numbers run together", "1 0.5 2\n2 1.5.3 4\n", {{1, 0.5f, 2}}, "a coordinate is not a number"},
        {"a word for an identifier", "seven 1 2\n", {}, "the identifier is not a number"},
        {"an identifier beyond 32 bits", "4294967297 1 2\n", {}, "the identifier does not fit 32 bits"},
        {"a zero byte", std::string("1 0.5 2\n2 3\0 4\n", 15), {{1, 0.5f, 2}}, "a coordinate is not a number"},
        {"a comment is no comment", "# 1 2\n", {}, "the identifier is not a number"},
        {"a field beyond 1 MiB", "1 2 " + std::string(RecordReader::kMaxLineBytes + 1, '7'), {},
         "a field is longer than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = text_file(c.text);
        RecordReader reader(f, "d.txt", {2}, "", InputFormat{TextFormat::free, false});
        std::vector<std::vector<float>> records;
        RecordReader::Status st;
        // st is declared outside the loop because the status that ended it is checked below.
        while ((st = reader.next()) == RecordReader::RECORD) {
            records.push_back({static_cast<float>(reader.id()), reader.values()[0], reader.values()[1]});
        }
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(st, c.problem.empty() ? RecordReader::END : RecordReader::MALFORMED);
        // At a clean end the reason is empty even for a file without records, where the line
        // layouts would report that there are none.
        EXPECT_EQ(reader.problem(), c.problem);
        EXPECT_EQ(reader.records(), static_cast<long long>(c.records.size()));
        // A refused text, or an end of file inside a record, is not a failure to read.
        EXPECT_FALSE(reader.read_failed());
        std::fclose(f);
    }
}

// Opened by path, the reader names the file's trouble by its errno; a folder is a file
// that cannot be opened, not an empty data set.
TEST(RecordReaderFreeLayout, OpensItsFileByPath) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/quillon_reader_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string data = std::string(folder) + "/d.txt";
    std::FILE* f = std::fopen(data.c_str(), "w");
    std::fputs("1 2 3\n", f);
    std::fclose(f);
    // On Linux fopen opens a folder for reading without complaint, and only a read fails, with
    // EISDIR. The expected error for the folder therefore takes more than a look at what fopen
    // returned.
    struct Case {
        std::string path;
        int error;
    } cases[] = {{data, 0}, {std::string(folder) + "/none.txt", ENOENT}, {folder, EISDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordReader reader(c.path, {2}, "", InputFormat{TextFormat::free, false});
        EXPECT_EQ(reader.open_error(), c.error);
        // A file that could not be opened gives END, just as an empty one does, so a caller has to
        // ask open_error() to tell them apart.
        EXPECT_EQ(reader.next(), c.error == 0 ? RecordReader::RECORD : RecordReader::END);
        EXPECT_EQ(reader.file_size(), c.error == 0 ? 6 : 0);
    }
    // rmdir removes only an empty folder, so the file goes first.
    std::remove(data.c_str());
    ::rmdir(folder);
}

// Gathered for a packing: every record in file order, across the point where the arrays
// are sized from the file's length, and from a stream with no length as well.
TEST(GatheredRecords, HoldEveryRecordInFileOrder) {
    std::string text;
    std::vector<int> ids;
    std::vector<float> values;
    // The values are whole numbers or multiples of 0.25, which six decimals print exactly, so the
    // gathered floats can be compared with ==. Identifiers go up in steps of 7 and cannot be
    // mistaken for positions. The first record takes 20 bytes and the last one 30, so a size
    // estimated from the early ones falls short.
    for (int i = 0; i < 3000; i++) {
        // later records longer than the first ones, so the sized arrays still grow
        const float v = i < 1000 ? static_cast<float>(i % 10) : static_cast<float>(i) * 1.25f;
        text += std::to_string(i * 7) + " " + std::to_string(v) + " " + std::to_string(v + 1) + "\n";
        ids.push_back(i * 7);
        values.push_back(v);
        values.push_back(v + 1);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The text is about 82 kB, more than the 64 KiB a Linux pipe holds by default, so writing all
    // of it before reading would block forever. Hence a thread. It closes its end when done,
    // without which the reader would wait for more and never see the end.
    std::thread writer([&] {
        for (std::size_t at = 0; at < text.size();) {
            // write may take only part of what it is offered, so the position moves on by what was
            // really taken.
            const ssize_t put = ::write(fds[1], text.data() + at, text.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        ::close(fds[1]);
    });
    // The stream made by fdopen takes over the reading end, and the fclose in the loop closes it.
    std::FILE* files[] = {text_file(text), ::fdopen(fds[0], "r")};
    for (std::FILE* f : files) {
        RecordReader reader(f, "d.txt", {2}, "", InputFormat{TextFormat::free, false});
        // Only the first stream has a length to size the arrays from; the pipe reports none.
        EXPECT_EQ(reader.file_size() > 0, f == files[0]);
        GatheredRecords gathered;
        while (reader.next() == RecordReader::RECORD) gathered.add(reader);
        EXPECT_EQ(gathered.count(), 3000);
        EXPECT_EQ(gathered.ids, ids);
        EXPECT_EQ(gathered.values, values);
        std::fclose(f);
    }
    // The thread uses text and fds by reference, so it must end before they go. Destroying a
    // std::thread that was not joined would end the program.
    writer.join();
}

// The parser's whole-argument conversions: the number is the whole text or nothing.
TEST(ArgParser, ConversionsAreStrict) {
    long long i = 0;
    double d = 0;
    // The bounds in the call are -5 and 12, both included: 12 passes, while 13 and -6 are whole
    // numbers that are refused for their range. " 1" is refused although strtoll would skip the
    // blank.
    struct IntCase {
        const char* text;
        bool ok;
        long long value;
    } ints[] = {{"12", true, 12}, {"-3", true, -3}, {"12x", false, 0}, {"", false, 0}, {" 1", false, 0},
                {"1.0", false, 0}, {"99999999999999999999", false, 0}, {"13", false, 0}, {"-6", false, 0}};
    for (const IntCase& c : ints) {
        // Set back before each case, so the expected 0 after a refusal shows that the target was
        // left untouched.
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
    // The variables the parser writes to. The starting values are those an option keeps when it is
    // not given, such as "a" for --word.
    struct Bound {
        std::string name;
        int count = 3;
        bool flag = false;
        double x = 0;
        std::vector<double> box;
        std::string word = "a";
    };
    // Gives -1 if the program should go on, otherwise the exit status the parser chose. err gets
    // what was printed to stderr in either case.
    auto parse = [](std::vector<std::string> args, Bound& b, std::string& err) {
        ArgParser p("quillon demo", "A demo.");
        p.positional("NAME", b.name, "a name")
            .option("--count", "N", b.count, 0, 100, "a count")
            .required()
            .flag("--flag", b.flag, "a flag")
            .option("--x", "X", b.x, "a number")
            .option("--box", "A B", b.box, 2, "two numbers")
            .choice("--word", "W", b.word, {"a", "b"}, "a word");
        // The parser expects a program name in argv[0]. It has to be put in before the pointers
        // are taken below, since growing the vector would move the strings they point into.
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
    // "-2.5" and "-4" begin with a dash yet are values, because the options before them still need
    // some. The positional argument may stand between options.
    EXPECT_EQ(parse({"--x", "-2.5", "n", "--count=7", "--flag", "--box", "1", "-4", "--word=b"}, b, err), -1) << err;
    EXPECT_EQ(b.name, "n");
    EXPECT_EQ(b.count, 7);
    EXPECT_TRUE(b.flag);
    EXPECT_EQ(b.x, -2.5);
    EXPECT_EQ(b.box, (std::vector<double>{1, -4}));
    EXPECT_EQ(b.word, "b");
    // Several values may also come joined by a comma after '=', as in --box=1,x, where the message
    // names the whole text and then the part at fault.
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
        // New variables for each case, so nothing that one command line sets before it is refused
        // reaches the next.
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
    // The list holds near neighbours on purpose. "--he" begins both --heap and --help, so nothing
    // is suggested. "--hep" is one letter short of either, and the one listed first is expected.
    // "--hello" is two slips from --help, too many for so short a word, while "--versoin" with two
    // letters swapped still finds --version. A doubled letter in "--kk" is forgiven, but "--x"
    // shares no letter with --k and gets no answer.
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
    // The same search over words without dashes: "ins" is the start of insert alone, and "biuld"
    // has two letters swapped.
    const std::vector<std::string> modes = {"build", "insert", "range", "knn", "check", "stats", "shell"};
    EXPECT_EQ(closest_word("biuld", modes), "build");
    EXPECT_EQ(closest_word("Range", modes), "range");
    EXPECT_EQ(closest_word("ins", modes), "insert");
    EXPECT_EQ(closest_word("stat", modes), "stats");
    EXPECT_EQ(closest_word("frobnicate", modes), "");
}

}  // namespace
}  // namespace quillon
