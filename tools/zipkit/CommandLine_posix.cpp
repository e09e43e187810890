/*
 * Copies argv unchanged, without checking that it is UTF-8.
 */
#include "CommandLine.h"

namespace zipkit {

bool utf8Arguments(int argc, char** argv, std::vector<std::string>& arguments, std::string&) {
    arguments.assign(argv, argv + argc);
    return true;
}

} // namespace zipkit
