#pragma once

#include <functional>

#include "Report.h"

namespace CLI {
class App;
}

namespace zipkit {

// A subcommand as the dispatch sees it: its parser, and what runs once that
// parser has taken the command line, answering the exit status.
struct Subcommand {
    CLI::App* parser;
    std::function<int()> run;
};

// Adds -q/--quiet and -v/--verbose, which set verbosity.
void addVerbosity(CLI::App& parser, Verbosity& verbosity);

// Adds -q/--quiet alone, which sets verbosity to Quiet and does what the
// description says, for a subcommand whose -v means another thing or that
// has none.
void addQuiet(CLI::App& parser, Verbosity& verbosity, const char* description);

// Adds --threads N, the threads doing what the description says; threads
// stays 0 (one per core) unless given.
void addThreads(CLI::App& parser, unsigned& threads, const char* description);

// Adds --rewrite: the archive is rewritten whole through a temporary file,
// never appended to in place, for one that others read while it changes.
void addRewrite(CLI::App& parser, bool& rewrite);

// Adds -O/--names-from CHARSET, the character set that names not stored as
// UTF-8 are read in (see readNamesFrom); a charset the system cannot convert
// from is wrong usage.
void addNamesFrom(CLI::App& parser, std::string& charset);

// Each subcommand lives in its own file with its own options; these add it to
// the tool's parser.
Subcommand registerList(CLI::App& app);
Subcommand registerCat(CLI::App& app);
Subcommand registerExtract(CLI::App& app);
Subcommand registerAdd(CLI::App& app);
Subcommand registerRemove(CLI::App& app);
Subcommand registerMove(CLI::App& app);
Subcommand registerComment(CLI::App& app);
Subcommand registerTest(CLI::App& app);
Subcommand registerRepair(CLI::App& app);

} // namespace zipkit
