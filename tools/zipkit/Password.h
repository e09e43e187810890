#pragma once

#include <string>

namespace zipkit {

// The password for encrypted entries: the ZIPKIT_PASSWORD environment
// variable when it is set, else one typed at a prompt without echo when
// standard input is a terminal (twice, when it is to encrypt), else none
// (""). Never taken from an argument, which other users see in the process
// list. Asked for once per run; false, reported, when the two typed differ.
bool passwordFor(bool encrypting, std::string& password);

// Reads one line from the terminal on standard input without echoing it,
// after printing prompt on standard error; false when standard input is no
// terminal.
bool readHiddenLine(const char* prompt, std::string& line);

} // namespace zipkit
