// The program `quillon`.
#include "cli/program.h"

int main(int argc, char** argv) { return quillon::run_program(argc, argv); }
