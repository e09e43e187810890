#pragma once

#include <string>

#include "zip/Archive.h"
#include "zip/Buffer.h"
#include "zip/ErrorCode.h"

namespace zipkit {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
// As Info-ZIP zip's: nothing was written, as there was nothing to do.
constexpr int exitNothingToDo = 12;
// As Info-ZIP zip's: the archive was written without the files reported
// (special files, or files that could not be read).
constexpr int exitSkipped = 18;

// How much a command says besides its results and errors: Quiet shows no
// progress and no notes, Verbose names each entry it handles.
enum class Verbosity { Quiet, Normal, Verbose };

// One line "zipkit: <what>: <reason>" on standard error, both escaped as
// printable (Escape.h) escapes them.
void report(const std::string& what, const std::string& reason);

// While it lives, the reports of the thread that made it are appended to
// text instead of going to standard error, so that work done on several
// threads can be reported in order.
class CapturedReports {
public:
    explicit CapturedReports(std::string& text);
    ~CapturedReports();
    CapturedReports(const CapturedReports&) = delete;
    CapturedReports& operator=(const CapturedReports&) = delete;

private:
    std::string* previous;
};
void report(const std::string& what, Zip::ErrorCode error);

// A report that is no failure (something skipped, say), silent when Quiet.
void note(Verbosity verbosity, const std::string& what, const std::string& reason);

// Puts standard output into binary mode, where systems have another (on
// Windows it would turn each "\n" into "\r\n").
void useBinaryStandardOutput();
// Standard input as bytes, unchanged (Windows would translate line ends).
void useBinaryStandardInput();

// Whether standard output is a terminal, which no archive is written to.
bool standardOutputIsTerminal();

// Keeps the three standard descriptors taken before anything is opened: one
// that was closed gets a descriptor on which every write fails, as it would
// on the closed one, so no archive or temporary file can take its number and
// receive the tool's output.
void holdStandardStreams();

// Flushes standard output and answers whether a write to it failed, now or
// earlier; the failure is reported the first time it is seen.
bool standardOutputFailed();

// status, or a failure when standardOutputFailed.
int finishStandardOutput(int status);

// The text for an error that archive (or buffer) just reported, with the
// system's or zlib's reason when there was one: "can't create temporary file:
// Permission denied".
std::string describe(Zip::ErrorCode error, const std::string& reason);
// The same for an error archive just reported, saying a missing or wrong
// password as such, with how to give one.
std::string describe(Zip::ErrorCode error, const Zip::Archive& archive);
// Whether error, which archive just reported, is libzip's for a wrong
// password (one its check refused).
bool isWrongPassword(Zip::ErrorCode error, const Zip::Archive& archive);
void report(const std::string& what, const Zip::Archive& archive, Zip::ErrorCode error);

} // namespace zipkit
