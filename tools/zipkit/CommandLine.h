#pragma once

#include <string>
#include <vector>

namespace zipkit {

// The program's arguments, argv[0] included, as UTF-8 strings, the spelling
// every path and name in the tool is taken in. On POSIX systems they are the
// bytes given. On Windows they come from the UTF-16 command line, since argv
// there holds the ANSI code page's spelling, which has no form for most
// characters; false, with the reason, for one that is not valid UTF-16.
bool utf8Arguments(int argc, char** argv, std::vector<std::string>& arguments, std::string& reason);

} // namespace zipkit
