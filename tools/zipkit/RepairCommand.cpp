/*
 * Streams what can be recovered from a damaged archive, given as a file or on standard input, into
 * a newly created file. The output is closed before the result is judged, since buffered bytes may
 * fail to reach the disk only then. A failed recovery deletes the output. One that lost entries
 * keeps it but exits with failure, and a complete one prints a summary unless quiet.
 */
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

// Writes the archive rebuilt from the damaged one's local headers to a new
// file; the damaged one is only read. An output that exists is refused, so
// the damaged archive cannot be written over by any name.
int runRepair(const RepairOptions& options) {
    const std::filesystem::path output = std::filesystem::u8path(options.output);
    std::error_code ignored;
    // symlink_status does not follow links, so a link whose target is missing also counts as
    // existing; opening it for writing would create the target.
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
        // False once a write has failed, which tells the recovery that the bytes were not taken.
        return static_cast<bool>(file);
    };
    RecoveryReport recovery;
    const std::string* input = options.archive == "-" ? &standardInputBytes() : nullptr;
    ErrorCode error = input != nullptr ? Zip::recoverFromMemory(input->data(), input->size(), toFile, recovery)
                                       : Zip::recover(options.archive, toFile, recovery);
    file.close();
    // An error from the recovery itself is kept; the stream's state matters only when there was
    // none.
    if (error == ErrorCode::NoError && !file) {
        error = ErrorCode::WriteError;
    }
    if (error != ErrorCode::NoError) {
        // The file is closed by now, which Windows wants before a file is deleted. A failure to
        // delete is ignored, so the message below is about the recovery.
        std::filesystem::remove(output, ignored);
        // A write error concerns the new file, any other error the damaged archive, so the message
        // names the one at fault.
        const bool writing = error == ErrorCode::WriteError;
        report(writing ? options.output : options.archive,
               error == ErrorCode::NotZipArchive ? "no entry found to recover" : describe(error, ""));
        return exitFailure;
    }
    reportLosses(options.archive, recovery);
    if (recovery.lostAnything()) {
        return exitFailure;
    }
    note(options.verbosity, options.output, recovery.summary());
    return exitSuccess;
}

} // namespace

Subcommand registerRepair(CLI::App& app) {
    auto options = std::make_shared<RepairOptions>();
    CLI::App* parser = app.add_subcommand(
        "repair", "Write a new archive rebuilt from a damaged one's local headers, as zip -FF does");
    parser->add_option("archive", options->archive, "The damaged zip archive, only read")->required();
    parser->add_option("-o,--output", options->output, "The new archive; it must not exist")->required();
    // This callback holds its own share of the options, as does the one returned below.
    parser->add_flag_callback(
        "-q,--quiet", [options] { options->verbosity = Verbosity::Quiet; }, "No summary when nothing was lost");
    return {parser, [options] { return runRepair(*options); }};
}

} // namespace zipkit
