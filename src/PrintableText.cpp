/*
 * Turns arbitrary bytes into text fit for one line, walking the input one character at a time.
 * printable asks utf8Length whether a well-formed sequence starts at the current byte; a byte that
 * starts none is escaped alone. isControl then decides whether the whole sequence goes through
 * appendEscaped byte by byte or is copied unchanged.
 */
#include "PrintableText.h"

#include <cstdio>

namespace Zip::detail {

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned minimum = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        // minimum is the smallest code that needs this length. The last check uses it to refuse
        // overlong forms such as 0xC0 0x80, which would decode to 0.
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
    // Keeps the payload bits of the lead byte: for 0xC3 0xA9, 0xC3 & 0x1F is 3, and (3 << 6) |
    // 0x29 gives U+00E9.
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

// Whether the character of length bytes at text[i] is a control character:
// C0, DEL, or C1 (U+0080 to U+009F, 0xC2 0x80 to 0xC2 0x9F in UTF-8).
bool isControl(const std::string& text, std::size_t i, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    // utf8Length has already checked the second byte to be at least 0x80, so only the upper bound
    // is tested.
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
}

void appendEscaped(std::string& shown, unsigned char byte) {
    switch (byte) {
    case '\t':
        shown += "\\t";
        return;
    case '\n':
        shown += "\\n";
        return;
    case '\r':
        shown += "\\r";
        return;
    default: {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        shown += escaped;
    }
    }
}

} // namespace

std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8Length(text, i);
        if (length == 0) {
            appendEscaped(shown, static_cast<unsigned char>(text[i]));
            // Steps over one byte only, so a valid character right after a stray byte is kept.
            ++i;
            continue;
        }
        if (isControl(text, i, length)) {
            for (std::size_t k = 0; k < length; ++k) {
                appendEscaped(shown, static_cast<unsigned char>(text[i + k]));
            }
        } else {
            shown.append(text, i, length);
        }
        i += length;
    }
    return shown;
}

} // namespace Zip::detail
