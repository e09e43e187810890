#include "Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace zipkit {

void report(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "zipkit: %s: %s\n", what.c_str(), reason.c_str());
}

void report(const std::string& what, Zip::ErrorCode error) {
    report(what, error.toString());
}

void note(Verbosity verbosity, const std::string& what, const std::string& reason) {
    if (verbosity != Verbosity::Quiet) {
        report(what, reason);
    }
}

void holdStandardStreams() {
#if !defined(_WIN32)
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open answers the lowest free number, which is this one; opened
            // for reading only, writes to it fail with EBADF.
            open("/dev/null", O_RDONLY);
        }
    }
#endif
}

int finishStandardOutput(int status) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) {
        return status;
    }
    const int cause = errno;
    report("standard output", cause != 0 ? std::strerror(cause) : "write error");
    return exitFailure;
}

} // namespace zipkit
