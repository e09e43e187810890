// zipkit: list, read, extract and change zip archives from the command line.
// This file only wires the subcommands, each in its own file, to one parser.
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Version.h"

#include "Commands.h"
#include "Report.h"

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Opening an archive converts every entry's time; with TZ unset glibc
    // checks /etc/localtime at each conversion. The same zone, read once.
    setenv("TZ", ":/etc/localtime", 0);
#endif
    CLI::App app{"zipkit " ZIPKIT_VERSION_STRING ": list, read, extract and change zip archives", "zipkit"};
    app.set_version_flag("--version", "zipkit " ZIPKIT_VERSION_STRING);
    app.require_subcommand(1);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("zipkit: ") + error.what() + "\nRun 'zipkit --help' for more information.\n";
    });

    // The dispatch table, in the order --help lists the subcommands.
    const std::vector<zipkit::Subcommand> subcommands = {
        zipkit::registerList(app),   zipkit::registerCat(app),  zipkit::registerExtract(app),
        zipkit::registerAdd(app),    zipkit::registerRemove(app), zipkit::registerMove(app),
        zipkit::registerComment(app), zipkit::registerTest(app),
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? zipkit::exitSuccess : zipkit::exitUsage;
    }
    for (const zipkit::Subcommand& subcommand : subcommands) {
        if (subcommand.parser->parsed()) {
            return subcommand.run();
        }
    }
    return zipkit::exitUsage;
}
