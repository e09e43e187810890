/*
 * Draws one status line on standard error, returning to the first column and clearing to the end
 * before each redraw. The constructor decides once whether anything is drawn. After that, step and
 * share use one timestamp between them to skip redraws within the same clock second, while note
 * draws at once. If anything was drawn, the destructor clears the line so that later output starts
 * on an empty one.
 */
#include "Progress.h"

#include "Escape.h"

#include <algorithm>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace zipkit {

namespace {

// The name's first 60 bytes or fewer, cut where a character begins.
std::string shortened(const std::string& name) {
    // If a two-byte character fills bytes 59 and 60, name[60] is a continuation byte (10xxxxxx),
    // so end drops to 59 and the whole character is left out.
    std::size_t end = std::min<std::size_t>(name.size(), 60);
    while (end > 0 && end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

} // namespace

Progress::Progress(const char* verb, std::size_t total, Verbosity verbosity)
    : verb(verb), total(total), enabled(verbosity == Verbosity::Normal && isatty(fileno(stderr)) != 0) {}

Progress::~Progress() {
    if (enabled && shown) {
        std::fprintf(stderr, "\r\033[K");
    }
}

void Progress::step(const std::string& name) {
    ++done;
    if (!enabled) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    // The last item is drawn even within the same second, so the count does not stop short of the
    // total.
    if (now == last && done != total) {
        return;
    }
    last = now;
    shown = true;
    std::fprintf(stderr, "\r\033[K%s %zu/%zu %s", verb, done, total, printable(shortened(name)).c_str());
    std::fflush(stderr);
}

void Progress::share(const std::string& what, double done, std::size_t entries) {
    if (!enabled) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    if (now == last) {
        return;
    }
    last = now;
    shown = true;
    // Rounds down: 0.5 of 25 entries shows as 12.
    const auto written = static_cast<std::size_t>(done * static_cast<double>(entries));
    std::fprintf(stderr, "\r\033[K%s %d%% (%zu/%zu entries)", printable(what).c_str(), static_cast<int>(done * 100),
                 written, entries);
    std::fflush(stderr);
}

void Progress::note(const std::string& message) {
    if (enabled) {
        shown = true;
        std::fprintf(stderr, "\r\033[K%s", printable(message).c_str());
        std::fflush(stderr);
    }
}

} // namespace zipkit
