#include "Password.h"

#include <cstdio>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace zipkit {

void wipe(char* bytes, std::size_t size) {
    explicit_bzero(bytes, size);
}

TypedLine readHiddenLine(const char* prompt, Secret& line) {
    termios original;
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &original) != 0) {
        return TypedLine::NoTerminal;
    }
    termios hidden = original;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // Echo goes off before the prompt shows, so nothing typed after it is
    // echoed or flushed away.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    // Straight from the descriptor: std::cin and stdio would keep the line
    // in their buffers. The rest of a line too long is read and dropped.
    bool fits = true;
    char byte = '\0';
    while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
        fits = line.append(byte) && fits;
    }
    wipe(&byte, 1);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &original);
    std::fputs("\n", stderr);
    return fits ? TypedLine::Read : TypedLine::TooLong;
}

} // namespace zipkit
