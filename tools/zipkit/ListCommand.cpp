#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Format.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct ListOptions {
    std::string archive;
    bool names = false;
};

int runList(const ListOptions& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    int status = exitSuccess;
    if (options.names) {
        for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            std::printf("%s\n", archive.getName(it).c_str());
        }
        return status;
    }
    std::printf("%12s %12s  %-16s  %s\n", "Size", "Compressed", "Modified", "Name");
    unsigned long long size = 0;
    unsigned long long compressed = 0;
    unsigned count = 0;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::EntryInfo info;
        const ErrorCode error = archive.stat(it, info);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + archive.getName(it), error);
            status = exitFailure;
            continue;
        }
        std::printf("%12llu %12llu  %-16s  %s\n", static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.compressedSize), localTime(info.modified).c_str(),
                    info.name.c_str());
        size += info.size;
        compressed += info.compressedSize;
        ++count;
    }
    std::printf("%12llu %12llu  %-16s  %u %s\n", size, compressed, "", count, count == 1 ? "entry" : "entries");
    const std::string comment = archive.getArchiveComment();
    if (!comment.empty()) {
        std::printf("Comment: %s\n", comment.c_str());
    }
    return status;
}

} // namespace

Subcommand registerList(CLI::App& app) {
    auto options = std::make_shared<ListOptions>();
    CLI::App* parser = app.add_subcommand("list", "List the entries with sizes and times, then the archive comment");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    parser->add_flag("--names", options->names, "Only the names, one per line");
    return {parser, [options] { return runList(*options); }};
}

} // namespace zipkit
