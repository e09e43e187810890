#pragma once

// The library's texts for people (reasons, messages, the findings of an
// open) name entries and files by their bytes, which may hold a control
// character that a terminal would act on, or bytes that are no UTF-8. They
// are given out escaped, as the zipkit tool shows such text, so that a
// program can print them as they come and the tool's own escaping leaves
// them as they are.

#include <string>

namespace Zip::detail {

// text for one line: each control character (C0, DEL, and C1 in UTF-8) and
// each byte that is no UTF-8 becomes an escape, \t, \n and \r by their
// letters and the others byte by byte as \xNN (ESC is \x1b, U+009B
// \xc2\x9b). Other UTF-8 stays as it is, and so does a backslash, so text
// escaped once is its own escape.
std::string printable(const std::string& text);

} // namespace Zip::detail
