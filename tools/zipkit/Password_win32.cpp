#include "Password.h"

#include <cstdio>

#include <windows.h>

namespace zipkit {

void wipe(char* bytes, std::size_t size) {
    SecureZeroMemory(bytes, size);
}

TypedLine readHiddenLine(const char* prompt, Secret& line) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD original = 0;
    if (input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &original) == 0) {
        return TypedLine::NoTerminal;
    }
    // Echo goes off before the prompt shows, so nothing typed after it is
    // echoed.
    SetConsoleMode(input, original & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // Straight from the console: std::cin and stdio would keep the line in
    // their buffers. The console ends a line with CR LF; the rest of a line
    // too long is read and dropped.
    bool fits = true;
    char byte = '\0';
    DWORD got = 0;
    while (ReadFile(input, &byte, 1, &got, nullptr) != 0 && got == 1 && byte != '\n') {
        if (byte != '\r') {
            fits = line.append(byte) && fits;
        }
    }
    wipe(&byte, 1);
    SetConsoleMode(input, original);
    std::fputs("\n", stderr);
    return fits ? TypedLine::Read : TypedLine::TooLong;
}

} // namespace zipkit
