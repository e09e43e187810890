#include "Interrupt.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "Report.h"

namespace zipkit {

namespace {

// The signals that stop a write: an interrupt, a termination and, on POSIX
// systems, a hang-up (the terminal closed).
constexpr int handled[] = {
    SIGINT, SIGTERM,
#if defined(SIGHUP)
    SIGHUP,
#endif
};

using Handler = void (*)(int);
Handler earlier[std::size(handled)];

// The signal that came, 0 for none. A lock-free atomic is all a signal
// handler may touch; the write's cancel callback reads it between pieces.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signal) {
    caught.store(signal);
}

} // namespace

Interruption::Interruption() {
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        earlier[i] = std::signal(handled[i], onSignal);
        if (earlier[i] == SIG_IGN) {
            // nohup and background jobs ask for this signal to be ignored.
            std::signal(handled[i], SIG_IGN);
        }
    }
}

Interruption::~Interruption() {
    for (std::size_t i = 0; i < std::size(handled); ++i) {
        if (earlier[i] != SIG_ERR) {
            std::signal(handled[i], earlier[i]);
        }
    }
}

WriteInterruption::WriteInterruption(Zip::Archive& archive) : archive(archive) {
    this->archive.setCancelCallback(signalled);
}

WriteInterruption::~WriteInterruption() {
    archive.setCancelCallback(nullptr);
}

bool Interruption::signalled() {
    return caught.load() != 0;
}

void Interruption::endIfInterrupted(const std::string& what, const std::string& reason) {
    const int signal = caught.load();
    if (signal == 0) {
        return;
    }
    report(what, reason);
    std::fflush(stderr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace zipkit
