/*
 * Converts a name to UTF-8 by way of UTF-16, after resolving the character set's name to a code
 * page number. Each of the two conversions runs twice, first to measure and then to write, and the
 * caller's string is replaced only at the end.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <windows.h>

#include "NameCharset.h"

namespace Zip::detail {

namespace {

// Windows has no iconv: its converters are numbered code pages. The names
// iconv knows for them are taken here, and "CPnnn" for any other.
UINT codePageNamed(const std::string& charset) {
    std::string name = charset;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    struct Known {
        const char* name;
        UINT codePage;
    };
    // Looked up before the prefixes below; WINDOWS-31J has to be here because its J fails the
    // digits test.
    static const Known known[] = {
        {"IBM437", 437},     {"IBM850", 850},   {"IBM866", 866},      {"SHIFT_JIS", 932}, {"SHIFT-JIS", 932},
        {"SJIS", 932},       {"MS932", 932},    {"WINDOWS-31J", 932}, {"GBK", 936},       {"GB2312", 936},
        {"EUC-KR", 949},     {"UHC", 949},      {"BIG5", 950},        {"KOI8-R", 20866},  {"KOI8-U", 21866},
        {"ISO-8859-1", 28591}, {"ISO-8859-2", 28592}, {"ISO-8859-5", 28595}, {"UTF-8", CP_UTF8},
    };
    for (const Known& entry : known) {
        if (name == entry.name) {
            return entry.codePage;
        }
    }
    // Only digits may follow the prefix: "windows-1251", upper-cased above, gives 1251, while a
    // bare "CP" is refused by the size test.
    for (const char* prefix : {"CP", "WINDOWS-"}) {
        const std::string start = prefix;
        if (name.size() > start.size() && name.compare(0, start.size(), start) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(start.size()), name.end(),
                        [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return static_cast<UINT>(std::strtoul(name.c_str() + start.size(), nullptr, 10));
        }
    }
    // 0 is also Windows' number for the system's default code page, so the caller must refuse it
    // before asking Windows about it.
    return 0;
}

} // namespace

CharsetConversion convertToUtf8(const std::string& charset, const std::string& bytes, std::string& utf8) {
    const UINT codePage = codePageNamed(charset);
    CPINFO info;
    if (codePage == 0 || GetCPInfo(codePage, &info) == 0) {
        return CharsetConversion::UnknownCharset;
    }
    const int length = static_cast<int>(bytes.size());
    // The flag makes invalid bytes fail instead of being replaced or dropped. Empty bytes give 0
    // as well, and so end as NotInCharset.
    const int wide = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, nullptr, 0);
    if (wide <= 0) {
        return CharsetConversion::NotInCharset;
    }
    std::vector<wchar_t> text(static_cast<std::size_t>(wide));
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), length, text.data(), wide);
    // For UTF-8 the last two arguments, a default character and whether it was used, must be null.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return CharsetConversion::NotInCharset;
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, converted.data(), size, nullptr, nullptr);
    utf8 = std::move(converted);
    return CharsetConversion::Converted;
}

} // namespace Zip::detail
