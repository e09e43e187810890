/*
 * Tries to give back an archive through its journal, in two passes over one journal view. The
 * first has libzip open the view and count its entries, which decides whether this way works at
 * all; the second streams the view's raw bytes to the sink. A failure before the second pass
 * answers false with nothing written; from then on the answer is true and result carries the
 * outcome.
 */
#include "JournalRecovery.h"

#include <memory>
#include <new>
#include <utility>

#include <zip.h>

#include "AppendJournal.h"
#include "ArchiveOpen.h"

namespace Zip::detail {

namespace {

struct FreedSource {
    zip_source_t* source;
    ~FreedSource() {
        if (source != nullptr) {
            zip_source_free(source);
        }
    }
};

// The entries of the archive view describes, or -1 when libzip refuses it.
zip_int64_t entriesOf(const std::shared_ptr<const JournalView>& view) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = journalViewSource(view, &error);
    zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (za == nullptr) {
        // libzip takes over the source only when the open succeeds, so after a refusal it is still
        // ours to free; otherwise zip_discard releases it.
        if (source != nullptr) {
            zip_source_free(source);
        }
        return -1;
    }
    const zip_int64_t count = zip_get_num_entries(za, 0);
    zip_discard(za);
    return count;
}

// Hands the bytes of the archive view describes to sink.
ErrorCode copyView(const std::shared_ptr<const JournalView>& view, const RecoverySink& sink) {
    const FreedSource copied{journalViewSource(view, nullptr)};
    if (copied.source == nullptr) {
        return ErrorCode::OutOfMemory;
    }
    if (zip_source_open(copied.source) != 0) {
        return ErrorCode::ReadError;
    }
    ErrorCode result = ErrorCode::NoError;
    char piece[65536];
    zip_int64_t n;
    while ((n = zip_source_read(copied.source, piece, sizeof piece)) > 0) {
        if (!sink(piece, static_cast<std::size_t>(n))) {
            result = ErrorCode::WriteError;
            break;
        }
    }
    // A refusing sink breaks out with n above 0, so its WriteError is not overwritten here.
    if (n < 0) {
        result = ErrorCode::ReadError;
    }
    zip_source_close(copied.source);
    return result;
}

} // namespace

bool recoverThroughJournal(const std::string& path, const RecoverySink& sink, RecoveryReport& report,
                           ErrorCode& result) {
    JournalFinding journal;
    RecoveryReport found;
    try {
        journal = findJournal(followLinks(path));
        const zip_int64_t entries = journal.view != nullptr ? entriesOf(journal.view) : -1;
        // -1 stands for a missing journal as well as a refused view; an archive of 0 entries still
        // counts as found.
        if (entries < 0) {
            return false;
        }
        found.journal = journal.journal;
        found.recovered = static_cast<std::uint64_t>(entries);
        found.listedEntries = found.recovered;
        // An offset of 1000 with 200 saved bytes gives 1200.
        found.inputSize = journal.view->offset + journal.view->saved.size();
    } catch (const std::bad_alloc&) {
        // For the path's copies and the journal's name: recovery from the
        // local headers needs less.
        return false;
    }
    report = std::move(found);
    result = copyView(journal.view, sink);
    return true;
}

} // namespace Zip::detail
