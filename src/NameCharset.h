#pragma once

// Entry names stored in a code page rather than UTF-8: which names are, and
// their conversion to UTF-8 with the system's converter (iconv on POSIX
// systems, NameCharset_posix.cpp; Windows' code pages, NameCharset_win32.cpp;
// chosen by the build).

#include <string>

#include <zip.h>

namespace Zip::detail {

// Whether the entry at index has a name in its writer's code page: bytes
// outside ASCII, without the UTF-8 flag (bit 11) and without an Info-ZIP
// Unicode path field (0x7075) that libzip found valid and took the name from.
bool isNameInCodePage(zip_t* za, zip_uint64_t index);

enum class CharsetConversion {
    Converted,
    // The system has no converter from the character set.
    UnknownCharset,
    // The bytes are not text in the character set.
    NotInCharset,
    // A name's text would hold U+0000, which cuts it for the file system
    // (glibc's ISIRI-3342 decodes 0x80 so).
    GivesNul,
    // A name's text would not have the stored name's folders: a '/' or a
    // '\' that no stored '/' or '\' stands for (EBCDIC's 0x61 is '/'), or a
    // stored '/' that becomes another character.
    ChangesFolders,
};

// Converts bytes from charset (an iconv name such as "CP437", "CP866",
// "SHIFT_JIS", "GBK") to UTF-8 in utf8, which is left as it was unless
// Converted.
CharsetConversion convertToUtf8(const std::string& charset, const std::string& bytes, std::string& utf8);

// As convertToUtf8, for an entry's stored name: Converted only when the text
// names what the stored bytes name, folder for folder.
CharsetConversion convertNameToUtf8(const std::string& charset, const std::string& stored, std::string& utf8);

} // namespace Zip::detail
