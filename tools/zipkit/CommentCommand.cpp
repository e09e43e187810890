/*
 * Prints, sets or removes the comment of one entry, or of the archive when no entry is named. One
 * run serves all three: it opens the archive, taking the lock only for a change, and looks the
 * entry up. It then either prints and returns, or makes the change and closes the archive, which
 * writes it.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "Report.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

struct CommentOptions {
    std::string archive;
    std::vector<std::string> entry;
    std::string text;
    bool set = false;
    bool remove = false;
    bool rewrite = false;
    std::string namesFrom;
};

// Sets or removes the entry's comment, or the archive's when ofEntry is false.
ErrorCode changeComment(Archive& archive, const ArchiveIterator& it, bool ofEntry, const CommentOptions& options) {
    // Testing remove first drops no text, since the parser refuses --set and --remove together.
    if (options.remove) {
        return ofEntry ? archive.removeComment(it) : archive.removeArchiveComment();
    }
    return ofEntry ? archive.setComment(it, options.text) : archive.setArchiveComment(options.text);
}

int runComment(const CommentOptions& options) {
    readNamesFrom(options.namesFrom);
    // Declared before archive, so it is destroyed after it and the lock outlasts the last use of
    // the archive.
    ArchiveLock lock;
    Archive archive;
    archive.setAppendInPlace(!options.rewrite);
    const bool changes = options.set || options.remove;
    if (!(changes ? openArchiveToChange(lock, archive, options.archive, false)
                  : openArchive(archive, options.archive, false))) {
        return exitFailure;
    }
    const bool ofEntry = !options.entry.empty();
    const std::string what = options.archive + (ofEntry ? ": " + options.entry.front() : "");
    const ArchiveIterator it = ofEntry ? findEntry(archive, options.archive, options.entry.front()) : archive.end();
    // The lookup may have met names that do not convert, so this has to follow findEntry; the run
    // then ends before printing or changing a comment.
    if (namesFailed()) {
        return exitFailure;
    }
    if (ofEntry && !it.isValid()) {
        report(what, ErrorCode(ErrorCode::NoSuchFile));
        return exitFailure;
    }
    if (!changes) {
        const std::string comment = ofEntry ? archive.getComment(it) : archive.getArchiveComment();
        // An empty comment prints nothing, not even a line end, and still counts as success.
        if (!comment.empty()) {
            std::printf("%s\n", printableLines(comment).c_str());
        }
        return exitSuccess;
    }
    const ErrorCode error = changeComment(archive, it, ofEntry, options);
    if (error != ErrorCode::NoError) {
        report(what, archive, error);
        return exitFailure;
    }
    return closeArchive(archive, options.archive, lock);
}

} // namespace

Subcommand registerComment(CLI::App& app) {
    auto options = std::make_shared<CommentOptions>();
    CLI::App* parser = app.add_subcommand("comment", "Print, set or remove the archive's or an entry's comment");
    parser->add_option("archive", options->archive, "The zip archive")->required();
    // expected(0, 1) keeps the vector at no name or one, which is why runComment reads only its
    // front.
    parser->add_option("entry", options->entry, "Entry name (default: the archive)")->expected(0, 1);
    CLI::Option* set = parser->add_option("--set", options->text, "Set the comment to TEXT");
    CLI::Option* remove = parser->add_flag("--remove", options->remove, "Remove the comment");
    addNamesFrom(*parser, options->namesFrom);
    set->excludes(remove);
    addRewrite(*parser, options->rewrite);
    // An empty text is a comment to set too, so whether --set was given counts.
    return {parser, [options, set] {
                // The count is read here rather than at registration, because the command line is
                // parsed in between.
                options->set = set->count() > 0;
                return runComment(*options);
            }};
}

} // namespace zipkit
