/*
 * Turns a command's declared positionals and options into checked writes to the caller's
 * variables, and builds its help text from the same declarations. Each declaration stores a Slot
 * whose setter holds a reference to the target and returns an empty string on success or the
 * reason it refused the text. parse() walks argv, picks the slot, hands it the text and reports a
 * refusal through usage_error(). Declarations therefore come before parse(), and the targets must
 * outlive it. Targets set before a bad argument keep their new values.
 */
#include "cli/arg_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "records/float_chars.h"

namespace quillon {

// The whole text must be the number: "12x", " 12" and "+12" all fail, as does a value too large
// for long long. Both bounds are inclusive, and value is left untouched on failure.
bool parse_integer(const std::string& text, long long lo, long long hi, long long& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    long long v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || text.empty() || v < lo || v > hi) return false;
    value = v;
    return true;
}

// Same contract as parse_integer; the isfinite test also turns away an infinity or NaN that
// converted without an error.
bool parse_finite(const std::string& text, double& value) {
    const char* first = text.data();
    const char* last = first + text.size();
    double v = 0.0;
    auto r = float_from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || text.empty() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

namespace {

// Folds ASCII letters only, whatever the locale, and takes negative char values, which
// std::tolower does not.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optimal string alignment distance, ignoring case: insertions, deletions, changes and
// swaps of neighbours, each counting one.
std::size_t slip_distance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row and
    // column 0 compare with an empty prefix, which costs its length in insertions or deletions.
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; i++) d[i][0] = i;
    for (std::size_t j = 0; j <= m; j++) d[0][j] = j;
    for (std::size_t i = 1; i <= n; i++) {
        for (std::size_t j = 1; j <= m; j++) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters match crosswise, so one swap on top of the prefixes before
            // them may be cheaper. "hlep" against "help" costs 1 this way instead of 2 for two
            // changes.
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

std::string range_text(long long lo, long long hi) {
    return "an integer in " + std::to_string(lo) + " .. " + std::to_string(hi) + " is needed";
}

}  // namespace

// Prefers a candidate that differs only in case, then the only candidate that word abbreviates,
// then the nearest within two slips. Returns an empty string if none is close enough; on equal
// distances the earlier candidate stays.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // One more than the largest distance accepted, so a candidate needs at most two slips to be
    // taken at all.
    std::size_t best_distance = 3;
    std::size_t extensions = 0;
    std::string extension;
    // Slips count only in what follows a leading "--" both share.
    std::size_t skip = 0;
    while (skip < word.size() && word[skip] == '-') skip++;
    for (const std::string& c : candidates) {
        // An abbreviation needs two characters after the dashes: "--he" can stand for "--help",
        // but "--h" cannot. Unlike the distance, this comparison respects case.
        if (c.size() > word.size() && word.size() > skip + 1 && c.compare(0, word.size(), word) == 0) {
            extensions++;
            extension = c;
        }
        const std::size_t dist = slip_distance(word, c);
        if (dist < best_distance) {
            best_distance = dist;
            best = c;
        }
    }
    if (best_distance == 0) return best;  // the same but for case
    // Comes before the slip limits because a short beginning can be many insertions away:
    // "--thres" is 4 from "--threshold". With several extensions the word is ambiguous and only
    // the distance decides.
    if (extensions == 1) return extension;
    // Two slips in a word of five letters leave too little of it.
    const std::size_t letters = word.size() > skip ? word.size() - skip : 0;
    // Two slips need at least six characters after the dashes, one slip at least two. If no
    // candidate came within reach, best is still empty and is returned as such.
    if (best_distance == 2 && letters < 6) return std::string();
    if (best_distance == 1 && letters < 2) return std::string();
    return best;
}

ArgParser::ArgParser(std::string command, std::string summary)
    : command_(std::move(command)), summary_(std::move(summary)) {}

// Positionals are filled in the order they are declared. This form accepts any text, even an empty
// one.
ArgParser& ArgParser::positional(const char* name, std::string& target, const char* help) {
    positionals_.push_back(Slot{name, "", help, [&target](const std::string& t) {
                                    target = t;
                                    return std::string();
                                }});
    return *this;
}

// The range check precedes the cast to int, so lo and hi must themselves fit an int for the cast
// to keep the value.
ArgParser& ArgParser::positional(const char* name, int& target, long long lo, long long hi, const char* help) {
    positionals_.push_back(Slot{name, "", help, [&target, lo, hi](const std::string& t) {
                                    long long v = 0;
                                    if (!parse_integer(t, lo, hi, v)) return range_text(lo, hi);
                                    target = static_cast<int>(v);
                                    return std::string();
                                }});
    return *this;
}

// Every kind of option is added through here, at the end of options_, which lets required() and
// the arity setting reach the newest one through back().
ArgParser& ArgParser::add_option(const char* name, const char* metavar, const char* help, Setter set) {
    options_.push_back(Slot{name, metavar, help, std::move(set)});
    return *this;
}

// The empty metavar is what marks a flag: parse() then consumes no value and calls the setter with
// an empty string. The setter only ever turns the target on.
ArgParser& ArgParser::flag(const char* name, bool& target, const char* help) {
    return add_option(name, "", help, [&target](const std::string&) {
        target = true;
        return std::string();
    });
}

ArgParser& ArgParser::option(const char* name, const char* metavar, std::string& target, const char* help) {
    return add_option(name, metavar, help, [&target](const std::string& t) {
        // Reached by "--name=" or by an empty argument after the name.
        if (t.empty()) return std::string("an empty value is not allowed");
        target = t;
        return std::string();
    });
}

ArgParser& ArgParser::option(const char* name, const char* metavar, int& target, long long lo, long long hi,
                             const char* help) {
    return add_option(name, metavar, help, [&target, lo, hi](const std::string& t) {
        long long v = 0;
        if (!parse_integer(t, lo, hi, v)) return range_text(lo, hi);
        target = static_cast<int>(v);
        return std::string();
    });
}

ArgParser& ArgParser::option(const char* name, const char* metavar, long long& target, long long lo, long long hi,
                             const char* help) {
    return add_option(name, metavar, help, [&target, lo, hi](const std::string& t) {
        long long v = 0;
        if (!parse_integer(t, lo, hi, v)) return range_text(lo, hi);
        target = v;
        return std::string();
    });
}

// Kept apart from parse_integer, whose long long cannot hold the upper half of the range.
// from_chars refuses a minus sign for an unsigned type, so "-1" is an error and does not wrap
// around.
ArgParser& ArgParser::option(const char* name, const char* metavar, std::uint64_t& target, const char* help) {
    return add_option(name, metavar, help, [&target](const std::string& t) {
        const char* last = t.data() + t.size();
        std::uint64_t v = 0;
        auto r = std::from_chars(t.data(), last, v);
        if (t.empty() || r.ec != std::errc() || r.ptr != last)
            return std::string("an unsigned 64-bit integer is needed");
        target = v;
        return std::string();
    });
}

ArgParser& ArgParser::option(const char* name, const char* metavar, double& target, const char* help) {
    return add_option(name, metavar, help, [&target](const std::string& t) {
        double v = 0.0;
        if (!parse_finite(t, v)) return std::string("a finite number is needed");
        target = v;
        return std::string();
    });
}

ArgParser& ArgParser::option(const char* name, const char* metavar, std::vector<double>& target, int count,
                             const char* help) {
    add_option(name, metavar, help, [&target, count](const std::string& t) {
        // The values arrive separated by '\n' (one argument each) or by ','.
        std::vector<double> values;
        // The parts are gathered in a local vector, so target keeps its old contents if a later
        // part is bad or the count is wrong. An empty part, as in "1,,2", is refused by
        // parse_finite.
        std::size_t start = 0;
        for (;;) {
            std::size_t sep = t.find_first_of(",\n", start);
            double v = 0.0;
            std::string part = t.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            if (!parse_finite(part, v)) return "'" + part + "' is not a finite number";
            values.push_back(v);
            if (sep == std::string::npos) break;
            start = sep + 1;
        }
        if (static_cast<int>(values.size()) != count) return std::to_string(count) + " numbers are needed";
        target = values;
        return std::string();
    });
    // After a bare name parse() takes this many arguments and joins them with '\n'. With a count
    // of 4, "--name 1 2 3 4" and "--name=1,2,3,4" give the same vector.
    options_.back().arity = count;
    return *this;
}

ArgParser& ArgParser::choice(const char* name, const char* metavar, std::string& target,
                             std::vector<std::string> words, const char* help) {
    // The words are copied into the setter, so the caller's list may be a temporary. A match is
    // exact, case included.
    return add_option(name, metavar, help, [&target, words](const std::string& t) {
        std::string list;
        for (const std::string& w : words) {
            if (w == t) {
                target = t;
                return std::string();
            }
            list += (list.empty() ? "" : ", ") + w;
        }
        return "one of " + list + " is needed";
    });
}

// Acts on the option declared last, so it must directly follow that declaration; before any option
// it does nothing. Positionals need no such mark, since parse() demands all of them.
ArgParser& ArgParser::required() {
    if (!options_.empty()) options_.back().is_required = true;
    return *this;
}

ArgParser& ArgParser::epilog(std::string text) {
    epilog_ = std::move(text);
    return *this;
}

// Exact, case-sensitive match; of two options with one name the first wins. The pointer refers
// into options_, so adding another option may invalidate it.
ArgParser::Slot* ArgParser::find_option(const std::string& name) {
    for (Slot& s : options_)
        if (s.name == name) return &s;
    return nullptr;
}

// False for a name that was never declared as well as for an option that was not on the command
// line.
bool ArgParser::given(const char* name) const {
    for (const Slot& s : options_)
        if (s.name == name) return s.seen;
    return false;
}

int ArgParser::usage_error(const std::string& message) const {
    // Output already written to stdout should appear ahead of the error when both streams go to
    // the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n%s", command_.c_str(), message.c_str(), synopsis().c_str());
    return EXIT_BAD_USAGE;
}

// True means the command may go on; false means it should end with status, which is EXIT_DONE
// after help and EXIT_BAD_USAGE after an error.
bool ArgParser::parse(int argc, char** argv, int& status, std::FILE* help_out) {
    // Help is looked for in a pass of its own, so it wins over errors anywhere on the line and no
    // target is touched. It wins even where the word would have been an option's value.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage().c_str(), help_out);
            status = EXIT_DONE;
            return false;
        }
    }
    // Set once here for all the error returns below; only the end of the function replaces it.
    status = EXIT_BAD_USAGE;
    std::size_t next_positional = 0;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // "-" and negative numbers are values, not options.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.') {
            if (next_positional == positionals_.size()) {
                usage_error("unexpected argument '" + arg + "'");
                return false;
            }
            Slot& p = positionals_[next_positional++];
            std::string why = p.set(arg);
            if (!why.empty()) {
                usage_error("invalid " + p.name + " '" + arg + "': " + why);
                return false;
            }
            continue;
        }
        // "--size=4" splits at the first '=' into "--size" and "4", so a value may contain '='
        // itself. A single-dash name is not split, and with npos the substr below takes the whole
        // argument.
        const std::size_t eq = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, eq);
        Slot* s = find_option(name);
        if (s == nullptr) {
            // "--help" is handled by the first pass and is not in options_, so it is added by hand
            // to be suggested for "--hlep".
            std::vector<std::string> names{"--help"};
            for (const Slot& o : options_) names.push_back(o.name);
            const std::string meant = closest_word(name, names);
            usage_error("unknown option '" + name + "'" + (meant.empty() ? "" : "; did you mean " + meant + "?"));
            return false;
        }
        std::string value;
        if (s->metavar.empty()) {
            if (eq != std::string::npos) {
                usage_error("option " + name + " takes no value");
                return false;
            }
        } else if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (i + s->arity < argc) {
            // Values are taken without looking at their first character, so "-1" or even another
            // option's name can be one. Advancing i here keeps the outer loop from reading them
            // again.
            for (int k = 0; k < s->arity; k++) value += (k > 0 ? "\n" : "") + std::string(argv[++i]);
        } else {
            usage_error("option " + name + " needs " + (s->arity > 1 ? "the values " : "a value ") + s->metavar);
            return false;
        }
        std::string why = s->set(value);
        if (!why.empty()) {
            std::string shown = value;
            std::replace(shown.begin(), shown.end(), '\n', ' ');
            usage_error("invalid value '" + shown + "' for " + name + ": " + why);
            return false;
        }
        // Set only after the setter has accepted the value. A repeated option runs its setter
        // again, so the last one given stands.
        s->seen = true;
    }
    if (next_positional < positionals_.size()) {
        usage_error("missing argument " + positionals_[next_positional].name);
        return false;
    }
    // Checked after the whole line has been read, so required options may come in any order.
    for (const Slot& s : options_) {
        if (s.is_required && !s.seen) {
            usage_error("option " + s.name + " is required");
            return false;
        }
    }
    status = EXIT_DONE;
    return true;
}

namespace {

constexpr std::size_t kHelpColumn = 22;
constexpr std::size_t kSynopsisWidth = 88;

// "  NAME   help", continuation lines of help indented to the help column.
void describe(std::string& out, const std::string& left, const std::string& help) {
    std::string line = "  " + left;
    // Help starts on the same line only if two spaces fit before the column, which allows a left
    // part of up to 18 characters. A longer one pushes the help to the next line.
    line += line.size() + 2 <= kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "\n" + std::string(kHelpColumn, ' ');
    out += line;
    for (char c : help) {
        out += c;
        if (c == '\n') out += std::string(kHelpColumn, ' ');
    }
    out += '\n';
}

}  // namespace

std::string ArgParser::synopsis() const {
    // Wrapped below the width of a terminal, continued under the first argument.
    std::vector<std::string> words;
    for (const Slot& p : positionals_) words.push_back(p.name);
    for (const Slot& s : options_) {
        std::string o = s.metavar.empty() ? s.name : s.name + " " + s.metavar;
        words.push_back(s.is_required ? o : "[" + o + "]");
    }
    std::string text = "usage: " + command_;
    // The column of the first argument: "usage: demo" has 11 characters, so arguments start at 12.
    // Continuation lines get 11 spaces, and the space put before each word supplies the last.
    const std::size_t indent = text.size() + 1;
    std::size_t line_start = 0;
    for (const std::string& w : words) {
        // The 1 counts the space before the word. The second test holds only once the line carries
        // a word, so one too long for any line is printed anyway and leaves no blank line before
        // it.
        if (text.size() - line_start + 1 + w.size() > kSynopsisWidth && text.size() - line_start > indent) {
            line_start = text.size() + 1;
            text += "\n" + std::string(indent - 1, ' ');
        }
        text += " " + w;
    }
    text += "\n       " + command_ + " --help\n";
    return text;
}

std::string ArgParser::usage() const {
    std::string text = synopsis();
    if (!summary_.empty()) text += "\n" + summary_ + (summary_.back() == '\n' ? "" : "\n");
    if (!positionals_.empty() || !options_.empty()) text += "\n";
    for (const Slot& p : positionals_)
        if (!p.help.empty()) describe(text, p.name, p.help);
    // Options are listed even without help text, while positionals without it appear in the
    // synopsis alone.
    for (const Slot& s : options_) describe(text, s.metavar.empty() ? s.name : s.name + " " + s.metavar, s.help);
    if (!epilog_.empty()) text += "\n" + epilog_ + (epilog_.back() == '\n' ? "" : "\n");
    return text;
}

}  // namespace quillon
