// zipkit: list, read, extract and change zip archives from the command line.
// This file only wires the subcommands, each in its own file, to one parser.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Version.h"

#include "CommandLine.h"
#include "Commands.h"
#include "Escape.h"
#include "MethodNames.h"
#include "Report.h"

namespace {

std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The subcommand a mistyped word most likely meant: one it begins, or one
// within two edits; "" when none is that near.
std::string nearestSubcommand(const std::vector<zipkit::Subcommand>& subcommands, const std::string& word) {
    std::string nearest;
    std::size_t best = 3;
    for (const zipkit::Subcommand& subcommand : subcommands) {
        const std::string& name = subcommand.parser->get_name();
        const std::size_t distance = name.compare(0, word.size(), word) == 0 ? 0 : editDistance(word, name);
        if (distance < best) {
            best = distance;
            nearest = name;
        }
    }
    return nearest;
}

// The first word that is no option names the subcommand (the tool's own
// options take no values). Unknown, it is reported here with a suggestion.
bool knownSubcommand(const std::vector<zipkit::Subcommand>& subcommands, const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word.empty() || word[0] == '-') {
            continue;
        }
        for (const zipkit::Subcommand& subcommand : subcommands) {
            if (subcommand.parser->check_name(word)) {
                return true;
            }
        }
        const std::string nearest = nearestSubcommand(subcommands, word);
        zipkit::report(word, nearest.empty() ? "no such subcommand" : "no such subcommand; did you mean " + nearest + "?");
        std::fprintf(stderr, "Run 'zipkit --help' for the list.\n");
        return false;
    }
    return true;
}

// The version, and what the linked libzip can write.
std::string versionText() {
    std::string text = "zipkit " ZIPKIT_VERSION_STRING "\nwrites methods:";
    for (const char* name : zipkit::compressionNames()) {
        text += std::string(" ") + name;
    }
    text += "\nwrites encryptions:";
    for (const char* name : zipkit::encryptionNames()) {
        text += std::string(" ") + name;
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    zipkit::holdStandardStreams();
#if !defined(_WIN32)
    // Opening an archive converts every entry's time; with TZ unset glibc
    // checks /etc/localtime at each conversion. The same zone, read once.
    setenv("TZ", ":/etc/localtime", 0);
#endif
    CLI::App app{"zipkit " ZIPKIT_VERSION_STRING ": list, read, extract and change zip archives", "zipkit"};
    app.set_version_flag("--version", versionText());
    app.require_subcommand(1);
    app.failure_message([](const CLI::App* parser, const CLI::Error& error) {
        const std::vector<CLI::App*> parsed = parser->get_subcommands();
        const std::string help = parsed.empty() ? "zipkit --help" : "zipkit " + parsed.front()->get_name() + " --help";
        // The parser's text may quote an argument, such as a file name a shell pattern gave.
        return "zipkit: " + zipkit::printable(error.what()) + "\nRun '" + help + "' for more information.\n";
    });

    // The dispatch table, in the order --help lists the subcommands.
    const std::vector<zipkit::Subcommand> subcommands = {
        zipkit::registerList(app),   zipkit::registerCat(app),    zipkit::registerExtract(app),
        zipkit::registerAdd(app),    zipkit::registerRemove(app), zipkit::registerMove(app),
        zipkit::registerComment(app), zipkit::registerTest(app), zipkit::registerRepair(app),
    };
    std::vector<std::string> arguments;
    std::string reason;
    if (!zipkit::utf8Arguments(argc, argv, arguments, reason)) {
        zipkit::report("arguments", reason);
        return zipkit::exitUsage;
    }
    if (!knownSubcommand(subcommands, arguments)) {
        return zipkit::exitUsage;
    }

    std::vector<const char*> words;
    for (const std::string& argument : arguments) {
        words.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(words.size()), words.data());
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? zipkit::exitSuccess : zipkit::exitUsage;
    }
    for (const zipkit::Subcommand& subcommand : subcommands) {
        if (subcommand.parser->parsed()) {
            return zipkit::finishStandardOutput(subcommand.run());
        }
    }
    return zipkit::exitUsage;
}
