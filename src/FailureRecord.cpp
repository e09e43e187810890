/*
 * Keeps an archive's last failure and builds its message. A Subject guard sets the entry and file
 * for the call under way, record() copies them with the code and reason while the guard lives, and
 * message() joins the copies later, when the guard and libzip's error may be gone.
 */
#include "FailureRecord.h"

#include <utility>

#include "Libzip.h"
#include "LibzipQuirks.h"
#include "PrintableText.h"

namespace Zip::detail {

FailureRecord::Subject::Subject(FailureRecord& record, std::string entry, std::string file)
    : record(record), entry(std::move(entry)), file(std::move(file)) {
    // From here the guard holds the previous subject, which its destructor swaps back, so nested
    // guards must end in reverse order.
    std::swap(this->entry, record.subjectEntry_);
    std::swap(this->file, record.subjectFile_);
}

FailureRecord::Subject::~Subject() {
    std::swap(entry, record.subjectEntry_);
    std::swap(file, record.subjectFile_);
}

Outcome Outcome::ofLibzip(int libzipError, int systemError) {
    ErrorReason reason;
    reason.libzipError = libzipError;
    reason.systemError = systemError;
    return Outcome{failure(libzipError), reason, {}, {}};
}

Outcome Outcome::ofLibzip(const zip_error_t* error) {
    const ErrorReason reason = reasonOf(error);
    return ofLibzip(reason.libzipError, reason.systemError);
}

ErrorCode FailureRecord::record(const Outcome& outcome, zip_t* za) {
    if (!outcome.failed()) {
        lastFailed_ = false;
        return outcome.code;
    }
    last_ = outcome.reason.value_or(ErrorReason{});
    if (za != nullptr) {
        const ErrorReason recorded = reasonOf(zip_get_error(za));
        // The outcome's own reason wins; libzip's error counts only if it maps to the same code,
        // so an unrelated one isn't blamed.
        if (!outcome.reason && recorded.libzipError != ZIP_ER_OK && failure(recorded.libzipError) == outcome.code) {
            last_ = recorded;
        }
        zip_error_clear(za);
    }
    lastFailed_ = true;
    lastCode_ = outcome.code;
    lastEntry_ = outcome.entry.empty() ? subjectEntry_ : outcome.entry;
    lastFile_ = outcome.file.empty() ? subjectFile_ : outcome.file;
    return outcome.code;
}

std::string FailureRecord::message(const std::string& archive) const {
    if (!lastFailed_) {
        return std::string();
    }
    std::string text;
    // Empty parts leave no separator: a removed entry b.txt in a.zip gives "a.zip: b.txt: Entry
    // has been deleted: the entry was removed".
    for (const std::string& part : {archive, lastEntry_, lastFile_, codeText(lastCode_), reasonText(last_)}) {
        if (!part.empty()) {
            text += (text.empty() ? "" : ": ") + printable(part);
        }
    }
    return text;
}

Outcome checkEntryArgument(zip_t* za, int index) {
    const ErrorCode checked = checkLiveEntry(za, index);
    switch (checked) {
    case ErrorCode::InvalidArgument:
        return Outcome::because(checked, index < 0 ? "no such entry" : "no entry at index " + std::to_string(index));
    case ErrorCode::EntryDeleted:
        return Outcome::because(checked, "the entry was removed");
    default:
        // Success and the remaining codes carry no reason, so for a failure record() may take
        // libzip's.
        return Outcome{checked, std::nullopt, {}, {}};
    }
}

} // namespace Zip::detail
