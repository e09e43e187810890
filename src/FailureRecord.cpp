#include "FailureRecord.h"

#include "Libzip.h"

namespace Zip::detail {

ErrorCode FailureRecord::record(const Outcome& outcome, zip_t* za) {
    if (!outcome.failed()) {
        return outcome.code;
    }
    last_ = outcome.reason.value_or(ErrorReason{});
    if (za != nullptr) {
        const ErrorReason recorded = reasonOf(zip_get_error(za));
        if (!outcome.reason && recorded.libzipError != ZIP_ER_OK && failure(recorded.libzipError) == outcome.code) {
            last_ = recorded;
        }
        zip_error_clear(za);
    }
    return outcome.code;
}

} // namespace Zip::detail
