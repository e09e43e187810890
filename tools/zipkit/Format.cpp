/*
 * Turns times, sizes and Unix modes into short values for display. Both time functions share one
 * helper and differ only in zone and pattern, while the percentage and the mode text are each
 * worked out from their arguments alone.
 */
#include "Format.h"


namespace zipkit {

namespace {

std::string formatTime(std::time_t time, bool utc, const char* format) {
    std::tm parts{};
#if defined(_WIN32)
    utc ? gmtime_s(&parts, &time) : localtime_s(&parts, &time);
#else
    utc ? gmtime_r(&time, &parts) : localtime_r(&time, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

} // namespace

std::string localTime(std::time_t time) {
    return formatTime(time, false, "%Y-%m-%d %H:%M");
}

std::string isoTime(std::time_t time) {
    return formatTime(time, true, "%Y-%m-%dT%H:%M:%SZ");
}

int savedPercent(std::uint64_t size, std::uint64_t compressedSize) {
    if (size == 0) {
        return 0;
    }
    // Worked in double because the unsigned difference would wrap when the compressed data is
    // larger.
    const double saved = 100.0 * (static_cast<double>(size) - static_cast<double>(compressedSize)) /
                         static_cast<double>(size);
    // The cast drops the fraction, so half is added away from zero first: 3 bytes packed to 1 save
    // 66.67, giving 67.
    return static_cast<int>(saved < 0 ? saved - 0.5 : saved + 0.5);
}

std::string modeText(std::uint32_t mode) {
    if (mode == 0) {
        return "-";
    }
    const auto bit = [mode](std::uint32_t mask, char set) { return (mode & mask) != 0 ? set : '-'; };
    // The special bits share a place with the execute bit, as ls shows them.
    const auto special = [mode](std::uint32_t mask, std::uint32_t execute, char both, char alone) {
        if ((mode & mask) == 0) {
            return (mode & execute) != 0 ? 'x' : '-';
        }
        return (mode & execute) != 0 ? both : alone;
    };
    std::string text;
    // Only the file type bits choose the first letter, so a bare 0644 gives ?rw-r--r--.
    switch (mode & 0170000) {
    case 0040000:
        text += 'd';
        break;
    case 0120000:
        text += 'l';
        break;
    case 0100000:
        text += '-';
        break;
    default:
        text += '?';
        break;
    }
    text += bit(0400, 'r');
    text += bit(0200, 'w');
    // For 04755 this place shows s; for 04644, without the owner's execute bit, S.
    text += special(04000, 0100, 's', 'S');
    text += bit(040, 'r');
    text += bit(020, 'w');
    text += special(02000, 010, 's', 'S');
    text += bit(04, 'r');
    text += bit(02, 'w');
    text += special(01000, 01, 't', 'T');
    return text;
}

} // namespace zipkit
