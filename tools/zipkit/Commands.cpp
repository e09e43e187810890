#include "Commands.h"

#include <CLI/CLI.hpp>

namespace zipkit {

void addVerbosity(CLI::App& parser, Verbosity& verbosity) {
    CLI::Option* quiet = parser.add_flag_callback(
        "-q,--quiet", [&verbosity] { verbosity = Verbosity::Quiet; }, "No progress line and no notes");
    CLI::Option* verbose = parser.add_flag_callback(
        "-v,--verbose", [&verbosity] { verbosity = Verbosity::Verbose; }, "Name each entry on standard output");
    quiet->excludes(verbose);
}

void addThreads(CLI::App& parser, unsigned& threads, const char* description) {
    parser.add_option("--threads", threads, description)->type_name("N")->check(CLI::PositiveNumber);
}

} // namespace zipkit
