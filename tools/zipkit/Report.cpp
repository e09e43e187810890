#include "Report.h"

#include "Escape.h"
#include "Password.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zipkit {

namespace {

using Zip::ErrorCode;

// The wording for the errors that come with a reason of the system's or
// zlib's; the library's own texts end in the reason for error number 0.
const char* failureWithReason(ErrorCode error) {
    switch (error) {
    case ErrorCode::RenameFailed:
        return "can't rename temporary file";
    case ErrorCode::CloseFailed:
        return "can't close archive";
    case ErrorCode::SeekError:
        return "seek error";
    case ErrorCode::ReadError:
        return "read error";
    case ErrorCode::WriteError:
        return "write error";
    case ErrorCode::OpenFailed:
        return "can't open file";
    case ErrorCode::TempFileFailed:
        return "can't create temporary file";
    case ErrorCode::ZlibError:
        return "corrupt compressed data";
    case ErrorCode::RemoveFailed:
        return "can't remove file";
    // Null tells describe to use the library's own text.
    default:
        return nullptr;
    }
}

} // namespace

namespace {

// One per thread, so a capture leaves the reports of other threads alone. Null means standard
// error.
thread_local std::string* capturedReports = nullptr;

} // namespace

void report(const std::string& what, const std::string& reason) {
    // Either may hold an entry name or a link's target from the archive.
    const std::string line = "zipkit: " + printable(what) + ": " + printable(reason) + "\n";
    if (capturedReports != nullptr) {
        *capturedReports += line;
        return;
    }
    std::fputs(line.c_str(), stderr);
}

// The text must outlive the capture. Captures nest: the inner one takes the lines until it goes,
// then the outer one resumes, so they must end in reverse order on the thread that made them.
CapturedReports::CapturedReports(std::string& text) : previous(capturedReports) {
    capturedReports = &text;
}

CapturedReports::~CapturedReports() {
    capturedReports = previous;
}

void report(const std::string& what, ErrorCode error) {
    report(what, describe(error, ""));
}

std::string describe(ErrorCode error, const std::string& reason) {
    const char* failure = failureWithReason(error);
    // A WriteError with the reason "disk full" gives "write error: disk full", and without a
    // reason just "write error".
    if (failure == nullptr) {
        return reason.empty() ? error.toString() : error.toString() + ": " + reason;
    }
    return reason.empty() ? std::string(failure) : std::string(failure) + ": " + reason;
}

namespace {

// libzip's numbers for these, as Archive::getLibzipError gives them.
constexpr int noPassword = 26;
constexpr int wrongPassword = 27;

} // namespace

bool isWrongPassword(ErrorCode error, const Zip::Archive& archive) {
    return error == ErrorCode::CompressionNotSupported && archive.getLibzipError() == wrongPassword;
}

std::string describe(ErrorCode error, const Zip::Archive& archive) {
    if (error == ErrorCode::CompressionNotSupported && archive.getLibzipError() == noPassword) {
        // Asked for at a terminal already, the advice would send the user where they are.
        return passwordWasAsked()
                   ? "encrypted, and no password was given"
                   : "encrypted, and no password was given: set ZIPKIT_PASSWORD or run on a terminal to be asked";
    }
    if (isWrongPassword(error, archive)) {
        return "wrong password";
    }
    return describe(error, archive.getErrorReason());
}

void report(const std::string& what, const Zip::Archive& archive, ErrorCode error) {
    report(what, describe(error, archive));
}

void note(Verbosity verbosity, const std::string& what, const std::string& reason) {
    if (verbosity != Verbosity::Quiet) {
        report(what, reason);
    }
}

void holdStandardStreams() {
#if !defined(_WIN32)
    // If a standard descriptor is closed, the next file opened takes its number, and messages
    // meant for standard error could land in an archive. Going upwards keeps the descriptor being
    // filled the lowest free one.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open answers the lowest free number, which is this one; opened
            // for reading only, writes to it fail with EBADF.
            open("/dev/null", O_RDONLY);
        }
    }
#endif
}

void useBinaryStandardOutput() {
#if defined(_WIN32)
    // In text mode Windows would write each newline byte as CR LF, which damages binary data.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

void useBinaryStandardInput() {
#if defined(_WIN32)
    // In text mode Windows would turn CR LF into a newline and take a Ctrl-Z byte for the end of
    // the input.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
}

bool standardOutputIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

bool standardOutputFailed() {
    static bool reported = false;
    // Cleared so that a stale number is not given as the cause. When an earlier write failed and
    // this flush succeeds, it stays 0 and the message is the plain "write error".
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // A flush with nothing left to write succeeds even after an earlier write failed, but the
    // stream's error flag remembers that failure.
    if (flushed && !std::ferror(stdout)) {
        return false;
    }
    const int cause = errno;
    // Later calls still return true but do not repeat the message.
    if (!reported) {
        report("standard output", cause != 0 ? std::strerror(cause) : "write error");
        reported = true;
    }
    return true;
}

int finishStandardOutput(int status) {
    return standardOutputFailed() ? exitFailure : status;
}

} // namespace zipkit
