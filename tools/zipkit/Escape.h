#pragma once

#include <string>

namespace zipkit {

// How text from an archive or the file system is shown, where a control
// character would act instead of showing: ESC begins a sequence that can
// rewrite the screen, a newline splits a line of a listing, a carriage return
// writes over what came before it.

// text for one line of output: each control character (C0, DEL, and C1 in
// UTF-8) and each byte that is no UTF-8 becomes an escape, \t, \n and \r by
// their letters and the others byte by byte as \xNN (ESC is \x1b, U+009B
// \xc2\x9b). Other UTF-8 stays as it is, and so does a backslash.
std::string printable(const std::string& text);

// The same for text of several lines, such as a comment: line ends (\n, and
// \r\n) and tabs stay as they are.
std::string printableLines(const std::string& text);

// text as a JSON string, quotes included. Bytes that are no UTF-8 become
// U+FFFD, so the document stays valid whatever the archive holds; control
// characters, DEL and C1 included, are \u escapes, so that none reaches a
// terminal.
std::string jsonString(const std::string& text);

} // namespace zipkit
