#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

#include "zip/Recovery.h"

#include "Commands.h"
#include "Entries.h"
#include "Recover.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::ErrorCode;
using Zip::RecoveryReport;

struct RepairOptions {
    std::string archive;
    std::string output;
    Verbosity verbosity = Verbosity::Normal;
};

// Zip::recover copies the archive the journal of an unfinished append gives;
// a journal left alone is told of first.
ErrorCode recoverTo(const RepairOptions& options, const Zip::RecoverySink& sink, RecoveryReport& recovery) {
    readsThroughJournal(options.archive);
    const std::string* input = options.archive == "-" ? &standardInputBytes() : nullptr;
    return input != nullptr ? Zip::recoverFromMemory(input->data(), input->size(), sink, recovery)
                            : Zip::recover(options.archive, sink, recovery);
}

// What was lost fails the command; a whole recovery is noted.
int reportRecovery(const RepairOptions& options, const std::string& output, const RecoveryReport& recovery) {
    reportLosses(options.archive, recovery);
    if (recovery.lostAnything()) {
        return exitFailure;
    }
    if (!recovery.journal.empty()) {
        // Said whatever the verbosity, as every command says it of such a file.
        report(output, recovery.summary() + "; " + options.archive + " is left as it is until its next change");
        return exitSuccess;
    }
    note(options.verbosity, output, recovery.summary());
    return exitSuccess;
}

// The rebuilt archive on standard output, as "-o -" asks. A failed write is
// reported once, when standard output is flushed, before any summary.
int repairToStandardOutput(const RepairOptions& options) {
    if (refuseTerminalOutput()) {
        return exitFailure;
    }
    useBinaryStandardOutput();
    const auto toStandardOutput = [](const char* bytes, std::size_t size) {
        return std::fwrite(bytes, 1, size, stdout) == size;
    };
    RecoveryReport recovery;
    const ErrorCode error = recoverTo(options, toStandardOutput, recovery);
    if (standardOutputFailed() || error == ErrorCode::WriteError) {
        return exitFailure;
    }
    if (error != ErrorCode::NoError) {
        report(options.archive, describeRecoveryFailure(error));
        return exitFailure;
    }
    return reportRecovery(options, "standard output", recovery);
}

// Writes the archive rebuilt from the damaged one's local headers to a new
// file; the damaged one is only read. An output that exists is refused, so
// the damaged archive cannot be written over by any name.
int repairToFile(const RepairOptions& options) {
    const std::filesystem::path output = std::filesystem::u8path(options.output);
    std::error_code ignored;
    if (std::filesystem::exists(std::filesystem::symlink_status(output, ignored))) {
        report(options.output, "exists already; the repaired archive goes to a new file");
        return exitFailure;
    }
    std::ofstream file(output, std::ios::binary);
    if (!file) {
        report(options.output, describe(ErrorCode::OpenFailed, ""));
        return exitFailure;
    }
    const auto toFile = [&file](const char* bytes, std::size_t size) {
        file.write(bytes, static_cast<std::streamsize>(size));
        return static_cast<bool>(file);
    };
    RecoveryReport recovery;
    ErrorCode error = recoverTo(options, toFile, recovery);
    file.close();
    if (error == ErrorCode::NoError && !file) {
        error = ErrorCode::WriteError;
    }
    if (error != ErrorCode::NoError) {
        std::filesystem::remove(output, ignored);
        const bool writing = error == ErrorCode::WriteError;
        report(writing ? options.output : options.archive,
               writing ? describe(error, "") : describeRecoveryFailure(error));
        return exitFailure;
    }
    return reportRecovery(options, options.output, recovery);
}

} // namespace

Subcommand registerRepair(CLI::App& app) {
    auto options = std::make_shared<RepairOptions>();
    CLI::App* parser = app.add_subcommand(
        "repair", "Write a new archive rebuilt from a damaged one's local headers, as zip -FF does");
    parser->add_option("archive", options->archive, "The damaged zip archive, only read")->required();
    parser->add_option("-o,--output", options->output, "The new archive, which must not exist; - for standard output")
        ->required();
    parser->add_flag_callback(
        "-q,--quiet", [options] { options->verbosity = Verbosity::Quiet; }, "No summary when nothing was lost");
    return {parser,
            [options] { return options->output == "-" ? repairToStandardOutput(*options) : repairToFile(*options); }};
}

} // namespace zipkit
