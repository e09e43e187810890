#pragma once

// The one way an archive keeps the reason for its last failure. A step that
// can fail returns an Outcome: its code and, when the step itself found the
// reason, that reason. The public member that ran the step records the
// outcome once; an outcome without a reason is described by the error libzip
// recorded on the archive, when that error is the one behind the code.

#include <optional>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "ErrorReason.h"

namespace Zip::detail {

struct Outcome {
    ErrorCode code;
    std::optional<ErrorReason> reason;

    // A failure whose reason is this library's own finding.
    static Outcome because(ErrorCode code, std::string text) {
        ErrorReason reason;
        reason.ownText = std::move(text);
        return Outcome{code, std::move(reason)};
    }
    bool failed() const { return code != ErrorCode::NoError; }
};

class FailureRecord {
public:
    // Keeps the reason for a failed outcome: its own, else libzip's error on
    // za (null: none) where that is the error behind the code, else none.
    // libzip's error on za is cleared, so it never stands for a later one.
    // A success changes nothing. Returns the outcome's code.
    ErrorCode record(const Outcome& outcome, zip_t* za);
    ErrorCode record(ErrorCode code, zip_t* za) { return record(Outcome{code, std::nullopt}, za); }

    const ErrorReason& last() const { return last_; }

private:
    ErrorReason last_;
};

} // namespace Zip::detail
