#include "AppendJournal.h"

#include <cerrno>

// Windows takes the full rewrite: an append in place needs a journal that
// can be removed while its writer still holds it locked.
namespace Zip::detail {

const bool InPlaceFile::available = false;

InPlaceFile::~InPlaceFile() = default;

bool InPlaceFile::readTail(const std::string&, std::uint64_t, std::string&) {
    errno = ENOSYS;
    return false;
}

bool InPlaceFile::begin(const std::string&, std::uint64_t, const std::string&, bool) {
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

void restoreInterruptedAppend(const std::string&) {}

} // namespace Zip::detail
