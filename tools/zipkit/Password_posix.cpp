#include "Password.h"

#include <cstdio>
#include <iostream>

#include <termios.h>
#include <unistd.h>

namespace zipkit {

bool readHiddenLine(const char* prompt, std::string& line) {
    termios original;
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &original) != 0) {
        return false;
    }
    termios hidden = original;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    std::getline(std::cin, line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &original);
    std::fputs("\n", stderr);
    return true;
}

} // namespace zipkit
