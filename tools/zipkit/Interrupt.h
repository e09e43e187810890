#pragma once

#include <string>

#include "zip/Archive.h"

namespace zipkit {

// While it lives, SIGINT, SIGTERM and (where there is one) SIGHUP, a closed
// terminal's signal, no longer end the tool at once: they are recorded, so
// that the work under way stops at its next step (see signalled) and says
// what it came to before endIfInterrupted ends the tool as the signal would
// have. Signals that were ignored when the tool started stay ignored. One
// lives at a time.
class Interruption {
public:
    Interruption();
    // Gives the signals their earlier handlers back.
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Whether a signal came since this was made; any thread may ask.
    static bool signalled();

    // When a signal came: reports "what: reason" and ends the tool by the
    // signal, with its default action. Returns when none came.
    void endIfInterrupted(const std::string& what, const std::string& reason);
};

// An Interruption that also cancels the write of archive through its cancel
// callback, so that libzip removes its temporary file itself.
class WriteInterruption : public Interruption {
public:
    explicit WriteInterruption(Zip::Archive& archive);
    // Leaves the archive with no cancel callback.
    ~WriteInterruption();
    WriteInterruption(const WriteInterruption&) = delete;
    WriteInterruption& operator=(const WriteInterruption&) = delete;

private:
    Zip::Archive archive;
};

} // namespace zipkit
