#pragma once

// The one way an archive keeps the reason for its last failure. A step that
// can fail returns an Outcome: its code and, when the step itself found the
// reason, that reason. The public member that ran the step records the
// outcome once; an outcome without a reason is described by the error libzip
// recorded on the archive, when that error is the one behind the code. The
// record also keeps what the failure concerned (an entry, a file besides the
// archive), so it can give the whole message a person reads.

#include <optional>
#include <string>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "ErrorReason.h"

namespace Zip::detail {

struct Outcome {
    ErrorCode code;
    std::optional<ErrorReason> reason;
    // The entry and the file the failure concerns, where the step knows them
    // better than the call does (a close names the entry that failed it).
    std::string entry{};
    std::string file{};

    // A failure whose reason is this library's own finding.
    static Outcome because(ErrorCode code, std::string text) {
        ErrorReason reason;
        reason.ownText = std::move(text);
        return Outcome{code, std::move(reason), {}, {}};
    }
    // A failure libzip's numbers word (ZIP_ER_*, with errno's or zlib's
    // number), found by this library or by a libzip call whose error it was.
    static Outcome ofLibzip(int libzipError, int systemError = 0);
    static Outcome ofLibzip(const zip_error_t* error);
    bool failed() const { return code != ErrorCode::NoError; }
};

class FailureRecord {
public:
    // What the call under way concerns besides the archive: an entry, and a
    // file (a file buffer's, or the archive being opened), for as long as
    // the guard lives; a guard within another's call stands for its own.
    class Subject {
    public:
        Subject(FailureRecord& record, std::string entry, std::string file = std::string());
        ~Subject();
        Subject(const Subject&) = delete;
        Subject& operator=(const Subject&) = delete;

    private:
        FailureRecord& record;
        std::string entry;
        std::string file;
    };

    // Keeps the reason for a failed outcome: its own, else libzip's error on
    // za (null: none) where that is the error behind the code, else none.
    // libzip's error on za is cleared, so it never stands for a later one.
    // A success keeps the reason and clears the message. Returns the
    // outcome's code.
    ErrorCode record(const Outcome& outcome, zip_t* za);
    ErrorCode record(ErrorCode code, zip_t* za) { return record(Outcome{code, std::nullopt, {}, {}}, za); }

    const ErrorReason& last() const { return last_; }

    // The last recorded call's failure as a program prints it, its parts
    // joined by ": " (archive, entry, file, the code's text, the reason), or
    // "" when that call succeeded.
    std::string message(const std::string& archive) const;

private:
    ErrorReason last_;
    bool lastFailed_ = false;
    ErrorCode lastCode_;
    std::string lastEntry_;
    std::string lastFile_;
    std::string subjectEntry_;
    std::string subjectFile_;
};

// The check of an entry argument (ArchiveClosed, InvalidArgument for an
// index outside the table, EntryDeleted), with the reason of a refusal.
Outcome checkEntryArgument(zip_t* za, int index);

// The code's text without the system's or zlib's words for no error, which
// toString() ends in.
std::string codeText(ErrorCode code);

} // namespace Zip::detail
