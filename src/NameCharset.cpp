#include "NameCharset.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Zip::detail {

bool isNameInCodePage(zip_t* za, zip_uint64_t index) {
    const char* stored = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (stored == nullptr) {
        return false;
    }
    const char* end = stored + std::strlen(stored);
    if (std::all_of(stored, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    // libzip converts (a new string) every name it cannot call UTF-8 by its
    // flag or its Unicode path field when asked strictly; a name it knows
    // as UTF-8 comes back as the stored bytes themselves.
    return zip_get_name(za, index, ZIP_FL_ENC_STRICT) != stored;
}

CharsetConversion convertNameToUtf8(const std::string& charset, const std::string& stored, std::string& utf8) {
    std::string whole;
    const CharsetConversion conversion = convertToUtf8(charset, stored, whole);
    if (conversion != CharsetConversion::Converted) {
        return conversion;
    }
    if (whole.find('\0') != std::string::npos) {
        return CharsetConversion::GivesNul;
    }
    // Each part between stored '/'s, converted alone, must give the whole
    // text's part and no separator of its own. A '\' may go (in Shift_JIS
    // 0x5C is the second byte of many characters) but not come.
    const auto backslashes = [](const std::string& text) { return std::count(text.begin(), text.end(), '\\'); };
    std::string joined;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(stored.find('/', start), stored.size());
        const std::string part = stored.substr(start, end - start);
        std::string text;
        if (!part.empty() && convertToUtf8(charset, part, text) != CharsetConversion::Converted) {
            return CharsetConversion::ChangesFolders;
        }
        if (text.find('/') != std::string::npos || backslashes(text) > backslashes(part)) {
            return CharsetConversion::ChangesFolders;
        }
        joined += text;
        if (end == stored.size()) {
            break;
        }
        joined += '/';
        start = end + 1;
    }
    if (joined != whole) {
        return CharsetConversion::ChangesFolders;
    }
    utf8 = std::move(whole);
    return CharsetConversion::Converted;
}

} // namespace Zip::detail
