/*
 * Runs the program in process inside a temporary folder whose contents are rebuilt from bytes held
 * in memory. Targets register fixtures while their statics are initialised; reset_scratch() then
 * empties the folder and writes them back, and run_program() redirects standard input and calls
 * the program's entry point. File names are relative, so the working directory is shared state:
 * scratch_folder() has to run before anything that writes by name, make_tree_bytes() included.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <quillon/quillon.h>

#include "cli/program.h"

namespace quillon {
namespace fuzz {

namespace fs = std::filesystem;

namespace {

// Built on first use, so the targets' static initialisers can add fixtures whatever order the
// translation units are initialised in.
std::map<std::string, std::string>& fixtures() {
    static std::map<std::string, std::string> files;
    return files;
}

}  // namespace

const std::string& scratch_folder() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string* folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
        std::string templ = base + "/quillon-fuzz-XXXXXX";
        // mkdtemp overwrites the six X's in templ, so the string names the real folder only after
        // this call and chdir must come second.
        if (::mkdtemp(&templ[0]) == nullptr || ::chdir(templ.c_str()) != 0) {
            std::perror("quillon fuzz: scratch folder");
            std::abort();
        }
        // The folder goes when the process ends normally; a crashed run leaves it to be looked at.
        std::atexit([] {
            // With an error_code a failed removal is ignored; an exception leaving an exit handler
            // would terminate the process.
            std::error_code ec;
            fs::remove_all(*folder, ec);
        });
        return new std::string(templ);
    }();
    return *folder;
}

void write_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) {
        std::perror(name.c_str());
        std::abort();
    }
    // For an empty input data may be null; the open above has already created or truncated the
    // file.
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void write_file(const std::string& name, const std::string& text) {
    write_file(name, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string read_file(const std::string& name) {
    std::string bytes;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

void add_fixture(const std::string& name, std::string bytes) { fixtures()[name] = std::move(bytes); }

void reset_scratch() {
    const std::string& folder = scratch_folder();
    if (::chdir(folder.c_str()) != 0) std::abort();  // an input may have left us elsewhere
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
    for (const auto& f : fixtures()) {
        fs::path p(f.first);
        if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
        write_file(f.first, f.second);
    }
}

int run_program(const std::vector<std::string>& args, const std::string& input_file) {
    // Reopening drops unread input and the end-of-file flag of the previous run, so each run reads
    // its file from the first byte.
    if (std::freopen(input_file.empty() ? "/dev/null" : input_file.c_str(), "r", stdin) == nullptr) std::abort();
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back("quillon");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, since growing the vector could move the
    // strings and leave argv dangling.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int status = quillon::run_program(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    return status;
}

bool asks_for_large_numbers(const std::uint8_t* data, std::size_t size, std::size_t max_digits) {
    // Counts consecutive digits. With max_digits 4, "12345" is caught at its fifth digit and "1e9"
    // at the e, while "1234 5678" passes because the space resets the run.
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; i++) {
        const char c = static_cast<char>(data[i]);
        if (c >= '0' && c <= '9') {
            if (++run > max_digits) return true;
            continue;
        }
        if (run > 0 && (c == 'e' || c == 'E')) return true;
        run = 0;
    }
    return false;
}

std::string make_tree_bytes(int block_length, int dimension, int objects) {
    const std::string name = "fixture-tree-being-made";
    {
        Options options;
        options.block_length = block_length;
        std::unique_ptr<Index> index = Index::create(name, dimension, options);
        std::vector<float> box(2 * static_cast<std::size_t>(dimension));
        for (int i = 1; i <= objects; i++) {
            for (int k = 0; k < dimension; k++) {
                // Fixed arithmetic gives the same tree every time: object 30 in two dimensions
                // gets 110 to 112 and 730 to 732. Every seventh object has no extent.
                const float lo = static_cast<float>((i * (37 + 54 * k)) % 1000);
                box[2 * k] = lo;
                box[2 * k + 1] = lo + static_cast<float>(i % 7);
            }
            index->insert(i, box);
        }
        // Closed before read_file() below, so the bytes come from a file the index has finished
        // with.
        index->close();
    }
    std::string bytes = read_file(name);
    std::remove(name.c_str());
    return bytes;
}

std::string make_data_set(int dimension, int objects) {
    std::string text;
    for (int i = 1; i <= objects; i++) {
        text += std::to_string(i);
        for (int k = 0; k < dimension; k++) {
            // Record 21 in two dimensions reads "21 113 114 722 723"; every fifth record is a
            // point.
            const int lo = (i * (53 + 29 * k)) % 1000;
            text += ' ' + std::to_string(lo) + ' ' + std::to_string(lo + i % 5);
        }
        text += '\n';
    }
    return text;
}

}  // namespace fuzz
}  // namespace quillon
