/*
 * Reads a JSON text into a tree of JsonValue by recursive descent. One cursor moves forward
 * through the text: value() looks at the next byte and hands over to the function for that kind,
 * and arrays and objects call value() again for their children. A function that fails records a
 * message with the byte position and returns false, and its callers pass the false up without
 * touching the message. The caller of parse_json gets that message, or an empty string on success.
 */
#include "modes/json_value.h"

#include <cmath>
#include <cstdlib>

namespace quillon {
namespace tool {

// Searches in document order, so of duplicate names the first wins: in {"a":1,"a":2} "a" gives 1.
// The pointer leads into this value's own members and lasts only as long as they are unchanged.
const JsonValue* JsonValue::find(const std::string& name) const {
    if (kind != object) return nullptr;
    for (const auto& m : members)
        if (m.first == name) return &m.second;
    return nullptr;
}

// Goes by the value, not the spelling, so 3.0 and 1e3 are integers too. The bound is 2^53: from
// there on a double no longer tells neighbours apart, as 2^53 + 1 is read as 2^53, so 2^53 itself
// is already refused.
bool JsonValue::is_integer() const {
    return kind == number && std::floor(value) == value && std::fabs(value) < 9007199254740992.0;
}

namespace {

// Bounds the recursion, and with it the stack a deeply nested text can use. The message in value()
// spells the number out and must change with it.
constexpr int kMaxDepth = 64;

// Serves one parse of one text. It keeps a reference to the text, which must outlive it.
class Parser {
public:
    explicit Parser(const std::string& text) : s(text) {}

    // A complete value is not enough: only white space may follow it, so "1 2" fails at byte 2.
    std::string run(JsonValue& out) {
        if (!value(out, 0)) return problem;
        skip_space();
        if (pos != s.size()) return at("unexpected text after the document");
        return std::string();
    }

private:
    const std::string& s;
    // Never goes past s.size(); the calls of s.compare(pos, ...) rely on this, as they throw for a
    // larger position.
    std::size_t pos = 0;
    std::string problem;

    bool fail(const std::string& what) {
        // The position is where the cursor stands at the failure, which can lie behind the start
        // of the faulty token.
        problem = at(what);
        return false;
    }
    std::string at(const std::string& what) const { return "at byte " + std::to_string(pos) + ": " + what; }

    void skip_space() {
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) pos++;
    }

    bool literal(const char* word) {
        std::size_t n = 0;
        while (word[n] != '\0') n++;
        // Near the end of the text compare sees fewer than n bytes and finds them unequal, so a
        // cut-off "tru" fails without a length check.
        if (s.compare(pos, n, word) != 0) return fail("expected a value");
        pos += n;
        return true;
    }

    bool value(JsonValue& out, int depth) {
        // The document itself has depth 0 and each container adds one, so 65 nested brackets are
        // accepted and the 66th, at depth 64 + 1, is refused.
        if (depth > kMaxDepth) return fail("nested deeper than 64 levels");
        skip_space();
        if (pos >= s.size()) return fail("expected a value, found the end");
        const char c = s[pos];
        if (c == '{') return object(out, depth);
        if (c == '[') return array(out, depth);
        if (c == '"') {
            out.kind = JsonValue::text;
            return string(out.string);
        }
        if (c == 't' || c == 'f') {
            out.kind = JsonValue::boolean;
            out.flag = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            out.kind = JsonValue::null_value;
            return literal("null");
        }
        // Any other byte is tried as a number; if no digit is found there, the message is the
        // general "expected a value".
        return number(out);
    }

    bool number(JsonValue& out) {
        const std::size_t start = pos;
        if (pos < s.size() && s[pos] == '-') pos++;
        // Passes over a run of digits and tells whether there was at least one, which is required
        // before the point, after it and in the exponent.
        auto digits = [&] {
            const std::size_t from = pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
            return pos > from;
        };
        if (!digits()) return fail("expected a value");
        if (pos < s.size() && s[pos] == '.') {
            pos++;
            if (!digits()) return fail("expected digits after '.'");
        }
        if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
            pos++;
            if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) pos++;
            if (!digits()) return fail("expected digits in the exponent");
        }
        out.kind = JsonValue::number;
        // strtod gets only the text scanned above, so other forms that it knows, such as "inf" or
        // hexadecimal, do not get in.
        out.value = std::strtod(s.substr(start, pos - start).c_str(), nullptr);
        // 1e999 overflows to infinity and is refused here; a number too small for a double is not
        // an error.
        if (!std::isfinite(out.value)) return fail("a number out of range");
        return true;
    }

    // Encodes one code point in one to four bytes, six bits in each byte after the first: 0x20AC
    // becomes E2 82 AC.
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool hex4(unsigned& code) {
        if (pos + 4 > s.size()) return fail("a short \\u escape");
        code = 0;
        for (int i = 0; i < 4; i++) {
            const char h = s[pos++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
            else return fail("a bad \\u escape");
        }
        return true;
    }

    bool string(std::string& out) {
        pos++;  // the opening quote
        out.clear();
        for (;;) {
            if (pos >= s.size()) return fail("a string without its closing quote");
            const char c = s[pos++];
            if (c == '"') return true;
            // The cast keeps bytes of UTF-8 sequences, negative where char is signed, from being
            // taken for control characters; they are copied unchanged.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos >= s.size()) return fail("a string without its closing quote");
            const char e = s[pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xD800 && code < 0xDC00 && s.compare(pos, 2, "\\u") == 0) {
                        pos += 2;
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return fail("a broken surrogate pair");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return fail("an unknown escape in a string");
            }
        }
    }

    bool array(JsonValue& out, int depth) {
        out.kind = JsonValue::array;
        pos++;
        skip_space();
        if (pos < s.size() && s[pos] == ']') {
            pos++;
            return true;
        }
        for (;;) {
            // The element is made first and filled in place, which saves copying a subtree. The
            // reference stays valid, as parsing a child adds only to the child's own vectors.
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1)) return false;
            skip_space();
            if (pos < s.size() && s[pos] == ',') {
                pos++;
                // After a comma another value is due, so "[1,]" fails at the bracket with
                // "expected a value".
                continue;
            }
            if (pos < s.size() && s[pos] == ']') {
                pos++;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool object(JsonValue& out, int depth) {
        out.kind = JsonValue::object;
        pos++;
        skip_space();
        if (pos < s.size() && s[pos] == '}') {
            pos++;
            return true;
        }
        for (;;) {
            skip_space();
            // Also reached after a comma, so a trailing comma as in {"a":1,} is refused here.
            if (pos >= s.size() || s[pos] != '"') return fail("expected a member name");
            std::string name;
            if (!string(name)) return false;
            skip_space();
            if (pos >= s.size() || s[pos] != ':') return fail("expected ':'");
            pos++;
            // Members are kept in document order and duplicates are not rejected; find() settles
            // which one counts.
            out.members.emplace_back(name, JsonValue());
            if (!value(out.members.back().second, depth + 1)) return false;
            skip_space();
            if (pos < s.size() && s[pos] == ',') {
                pos++;
                continue;
            }
            if (pos < s.size() && s[pos] == '}') {
                pos++;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }
};

}  // namespace

std::string parse_json(const std::string& text, JsonValue& out) {
    // Clears what an earlier parse left behind, since the parser only appends to items and
    // members. After a failure out may hold the part read so far, so the returned message has to
    // be checked first.
    out = JsonValue();
    return Parser(text).run(out);
}

}  // namespace tool
}  // namespace quillon
