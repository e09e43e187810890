#pragma once

#include <string>

#include "zip/Archive.h"

namespace zipkit {

// While it lives, SIGINT, SIGTERM and (where there is one) SIGHUP, a closed
// terminal's signal, no longer end the tool at once: they cancel the write of
// archive through its cancel callback, so that libzip removes its temporary
// file itself. Signals that were ignored when the tool started stay ignored.
// Once the write has ended, endIfInterrupted ends the tool as the signal
// would have.
class WriteInterruption {
public:
    explicit WriteInterruption(Zip::Archive& archive);
    // Gives the signals their earlier handlers back and the archive no cancel
    // callback.
    ~WriteInterruption();
    WriteInterruption(const WriteInterruption&) = delete;
    WriteInterruption& operator=(const WriteInterruption&) = delete;

    // Whether a signal came since this was made.
    static bool signalled();

    // When a signal came: reports "what: reason" and ends the tool by the
    // signal, with its default action. Returns when none came.
    void endIfInterrupted(const std::string& what, const std::string& reason);

private:
    Zip::Archive archive;
};

} // namespace zipkit
