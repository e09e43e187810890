#include "Password.h"

#include <cstdio>
#include <iostream>

#include <windows.h>

namespace zipkit {

bool readHiddenLine(const char* prompt, std::string& line) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD original = 0;
    if (input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &original) == 0) {
        return false;
    }
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    SetConsoleMode(input, original & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::getline(std::cin, line);
    SetConsoleMode(input, original);
    std::fputs("\n", stderr);
    return true;
}

} // namespace zipkit
