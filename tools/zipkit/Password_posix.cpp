#include "Password.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace zipkit {

namespace {

// The terminal's settings before the prompt, for a signal that ends the run
// while echo is off: the shell would otherwise be left without echo.
termios terminalBeforePrompt;
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction handlersBeforePrompt[sizeof endingSignals / sizeof endingSignals[0]];

void restoreTerminalAndResignal(int signal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminalBeforePrompt);
    for (std::size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        if (endingSignals[i] == signal) {
            sigaction(signal, &handlersBeforePrompt[i], nullptr);
        }
    }
    raise(signal);
}

void catchEndingSignals() {
    struct sigaction restoring {};
    restoring.sa_handler = restoreTerminalAndResignal;
    sigemptyset(&restoring.sa_mask);
    for (std::size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        sigaction(endingSignals[i], &restoring, &handlersBeforePrompt[i]);
    }
}

void releaseEndingSignals() {
    for (std::size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; ++i) {
        sigaction(endingSignals[i], &handlersBeforePrompt[i], nullptr);
    }
}

} // namespace

void wipe(char* bytes, std::size_t size) {
    explicit_bzero(bytes, size);
}

TypedLine readHiddenLine(const char* prompt, Secret& line) {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &terminalBeforePrompt) != 0) {
        return TypedLine::NoTerminal;
    }
    termios hidden = terminalBeforePrompt;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    catchEndingSignals();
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
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &terminalBeforePrompt);
    releaseEndingSignals();
    std::fputs("\n", stderr);
    return fits ? TypedLine::Read : TypedLine::TooLong;
}

} // namespace zipkit
