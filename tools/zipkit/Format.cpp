#include "Format.h"

#include <cstdio>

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

// The length of the UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    unsigned code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < minimum || code > 0x10FFFF || surrogate ? 0 : length;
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
    const double saved = 100.0 * (static_cast<double>(size) - static_cast<double>(compressedSize)) /
                         static_cast<double>(size);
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
    text += special(04000, 0100, 's', 'S');
    text += bit(040, 'r');
    text += bit(020, 'w');
    text += special(02000, 010, 's', 'S');
    text += bit(04, 'r');
    text += bit(02, 'w');
    text += special(01000, 01, 't', 'T');
    return text;
}

std::string jsonString(const std::string& text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            json += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json += escaped;
        } else {
            json.append(text, i, length);
        }
        i += length;
    }
    return json + "\"";
}

} // namespace zipkit
