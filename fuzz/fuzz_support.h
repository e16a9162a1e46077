// What every fuzz target shares: a private scratch folder that the code under test
// works in (so nothing it writes lands anywhere else), small fixture files rebuilt
// before each input, and the program's entry point callable in process.
//
// The folder is made once per process under TMPDIR (or /dev/shm when it exists, to
// keep file traffic off the disk), entered with chdir, and emptied before each input.
// Fixtures are kept as bytes and written back each time, so an input that changes or
// removes them never affects the next one. Not thread-safe; libFuzzer runs one input
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon {
namespace fuzz {

// Creates and enters the scratch folder (first call only); returns its path.
const std::string& scratch_folder();
// Removes everything in the scratch folder, then writes the fixtures back.
void reset_scratch();
// A file that reset_scratch() restores before every input, named relative to the folder.
void add_fixture(const std::string& name, std::string bytes);
void write_file(const std::string& name, const std::uint8_t* data, std::size_t size);
void write_file(const std::string& name, const std::string& text);
std::string read_file(const std::string& name);

// The program `quillon` with these arguments (argv[0] is supplied); its exit status.
// Standard input reads the file of that name (empty name: nothing). Failures of the
// index are caught as the program does.
int run_program(const std::vector<std::string>& args, const std::string& input_file = std::string());
// Whether the text holds a number of more than max_digits digits (or one with an
// exponent): the targets that pass text on as sizes and counts skip such inputs, as a
// legitimately large run is slow, not faulty.
bool asks_for_large_numbers(const std::uint8_t* data, std::size_t size, std::size_t max_digits);

// Fixture trees for the targets, made with the library: a 2-d tree of `objects`
// objects in blocks of block_length bytes, returned as the file's bytes.
std::string make_tree_bytes(int block_length, int dimension, int objects);
// A data-set text of `objects` records of that dimension (identifiers from 1).
std::string make_data_set(int dimension, int objects);

}  // namespace fuzz
}  // namespace quillon
