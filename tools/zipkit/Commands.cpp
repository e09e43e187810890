/*
 * Adds options that subcommands can share, so that they are spelled and checked alike. The
 * functions bind references to the caller's variables, which CLI11 fills in a later parse, so
 * those variables must still exist then. Unfit values are refused by validators, before a
 * subcommand runs.
 */
#include "Commands.h"

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

namespace zipkit {

void addVerbosity(CLI::App& parser, Verbosity& verbosity) {
    CLI::Option* quiet = parser.add_flag_callback(
        "-q,--quiet", [&verbosity] { verbosity = Verbosity::Quiet; }, "No progress line and no notes");
    CLI::Option* verbose = parser.add_flag_callback(
        "-v,--verbose", [&verbosity] { verbosity = Verbosity::Verbose; }, "Name each entry on standard output");
    // Both flags set the same variable, so the parser refuses the pair instead of letting one
    // override the other.
    quiet->excludes(verbose);
}

void addQuiet(CLI::App& parser, Verbosity& verbosity, const char* description) {
    parser.add_flag_callback("-q,--quiet", [&verbosity] { verbosity = Verbosity::Quiet; }, description);
}

void addThreads(CLI::App& parser, unsigned& threads, const char* description) {
    // CLI11's PositiveNumber would answer with a range up to DBL_MAX.
    const CLI::Validator wholeAndNotZero(
        [](const std::string& value) {
            // The value 08 passes both tests; 2.5 and -1 fail on digits, 00 fails on zero, and an
            // empty value fails on digits. An empty answer is CLI11's sign for a valid value.
            const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            const bool zero = value.find_first_not_of('0') == std::string::npos;
            return digits && !zero ? std::string() : std::string("the number of threads is a whole number, 1 or more");
        },
        "");
    parser.add_option("--threads", threads, description)->type_name("N")->check(wholeAndNotZero);
}

void addRewrite(CLI::App& parser, bool& rewrite) {
    parser.add_flag("--rewrite", rewrite,
                    "Rewrite the whole archive through a temporary file rather than append in place, so that "
                    "programs reading it meanwhile see the old archive until the new one takes its place");
}

void addNamesFrom(CLI::App& parser, std::string& charset) {
    const CLI::Validator known(
        [](const std::string& value) {
            // Checked during the parse, so an unsupported set is refused before an archive is
            // opened.
            return Zip::Archive::isNameCharsetSupported(value) ? std::string()
                                                               : value + ": the system converts no names from it";
        },
        "");
    parser
        .add_option("-O,--names-from", charset,
                    "Read names not stored as UTF-8 in this character set (CP437, CP866, SHIFT_JIS, GBK ...)")
        ->type_name("CHARSET")
        ->check(known);
}

} // namespace zipkit
