#include "cli/cli.hpp"

int main(int argc, char** argv) { return vela::cli::run(argc, argv); }
