// The command-line parser of every mode of the program.
//
// A mode declares its positional arguments and options once, each bound to a variable
// that holds its default; the declarations make the usage text, so adding an option is
// one line:
//
//     ArgParser args("quillon insert", "Inserts every record of DATA into TREE.");
//     args.positional("TREE", tree_path, "the stored tree")
//         .option("--cache", "N", cache_blocks, 0, kMaxCacheBlocks, "page cache of N blocks (default 250)")
//         .flag("--verbose", verbose, "a summary line on standard error");
//     int status;
//     if (!args.parse(argc, argv, status)) return status;
//
// Options are "--name value" or "--name=value", anywhere among the positional arguments;
// "--help" (or "-h") prints the usage on standard output and parse() gives status 0; a
// wrong argument is named on standard error above the synopsis (an unknown option with
// the one it most likely meant) and parse() gives status 2.
// Numbers are read strictly: the whole argument is the number or it is refused. The
// parser owns only its declarations; the bound variables belong to the caller and must
// outlive parse(). Not thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

// Exit statuses shared by every mode of the program: done, failed, bad usage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

class ArgParser {
public:
    // command: what a user types, for example "quillon build"; summary: the paragraph of
    // the usage text that says what the mode does.
    ArgParser(std::string command, std::string summary);

    ArgParser& positional(const char* name, std::string& target, const char* help);
    // An integer positional argument in lo .. hi.
    ArgParser& positional(const char* name, int& target, long long lo, long long hi, const char* help);

    ArgParser& flag(const char* name, bool& target, const char* help);
    ArgParser& option(const char* name, const char* metavar, std::string& target, const char* help);
    ArgParser& option(const char* name, const char* metavar, int& target, long long lo, long long hi,
                      const char* help);
    ArgParser& option(const char* name, const char* metavar, long long& target, long long lo, long long hi,
                      const char* help);
    ArgParser& option(const char* name, const char* metavar, std::uint64_t& target, const char* help);
    // A finite number.
    ArgParser& option(const char* name, const char* metavar, double& target, const char* help);
    // count finite numbers after the option ("--window 0 10 0 10", or "--window=0,10,0,10").
    ArgParser& option(const char* name, const char* metavar, std::vector<double>& target, int count,
                      const char* help);
    // One of the given words.
    ArgParser& choice(const char* name, const char* metavar, std::string& target, std::vector<std::string> words,
                      const char* help);
    // Marks the option declared last as required.
    ArgParser& required();
    // Text printed after the option list (result columns, examples).
    ArgParser& epilog(std::string text);

    // Parses argv[1 ..] (argv[0] is the mode's name). True: run the mode. False: the mode
    // ends with status (0 after --help, 2 after a wrong argument, already reported).
    // The usage after --help goes to help_out.
    bool parse(int argc, char** argv, int& status, std::FILE* help_out = stdout);
    // Whether the option was given on the command line.
    bool given(const char* name) const;
    // The whole usage text.
    std::string usage() const;
    // The synopsis: "usage: quillon build DATA TREE [--dim D] ..." and the --help line.
    std::string synopsis() const;
    // "quillon build: <message>", the synopsis below it, on standard error; returns 2.
    // For problems between arguments that only the mode can see.
    int usage_error(const std::string& message) const;

private:
    // Stores the text into the bound variable; on a bad value returns why.
    using Setter = std::function<std::string(const std::string& text)>;
    struct Slot {
        std::string name;
        std::string metavar;  // empty for a flag
        std::string help;
        Setter set;
        int arity = 1;  // values after the option; 0 for a flag
        bool is_required = false;
        bool seen = false;
    };
    ArgParser& add_option(const char* name, const char* metavar, const char* help, Setter set);
    Slot* find_option(const std::string& name);

    std::string command_;
    std::string summary_;
    std::string epilog_;
    std::vector<Slot> positionals_;
    std::vector<Slot> options_;
};

// The word of candidates a user most likely meant by word: the same but for case, a
// unique extension of it, or one within two typing slips (a letter wrong, missing,
// added, or two swapped) when the word is long enough for that to mean something.
// Empty when none is close.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates);

// Strict conversions of whole arguments, shared with the record reader's rules.
// False when the text is not exactly one number of the type (or lies outside lo .. hi).
bool parse_integer(const std::string& text, long long lo, long long hi, long long& value);
bool parse_finite(const std::string& text, double& value);

}  // namespace quillon
