#include "AppendJournal.h"

#include <cerrno>

// Windows takes the full rewrite: an append in place needs a journal that
// can be removed while its writer still holds it locked. No journal is
// honoured there either: readers read the file as it is.
namespace Zip::detail {

const bool InPlaceFile::available = false;

JournalView::~JournalView() = default;

JournalFinding findJournal(const std::string&) {
    return {};
}

zip_source_t* journalViewSource(const std::shared_ptr<const JournalView>&, zip_error_t* error) {
    zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
    return nullptr;
}

bool anotherWriterHolds(const std::string&) {
    return false;
}

Restore restoreFromJournal(const std::string&, const JournalView&, bool, std::string& reason) {
    reason = "journals are not read on this system";
    return Restore::Failed;
}

InPlaceFile::~InPlaceFile() = default;

bool InPlaceFile::readTail(const std::string&, std::uint64_t, std::string&) {
    errno = ENOSYS;
    return false;
}

bool InPlaceFile::begin(const std::string&, std::uint64_t, const std::string&, bool, bool& heldByAnother) {
    heldByAnother = false;
    errno = ENOSYS;
    return false;
}

bool InPlaceFile::write(const char*, std::size_t) {
    errno = ENOSYS;
    return false;
}

bool InPlaceFile::seek(std::int64_t, int, std::int64_t&) {
    errno = ENOSYS;
    return false;
}

bool InPlaceFile::commit(std::int64_t, bool, bool& applied) {
    applied = false;
    errno = ENOSYS;
    return false;
}

void InPlaceFile::rollback(bool) {}

void InPlaceFile::letGo() {}

void InPlaceFile::touchJournal() {}

} // namespace Zip::detail
