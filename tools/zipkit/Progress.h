#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "Report.h"

namespace zipkit {

// One line on standard error, kept up to date while long work runs, and only
// when standard error is a terminal and the verbosity is Normal (Verbose names
// every entry on a line of its own instead).
class Progress {
public:
    Progress(const char* verb, std::size_t total, Verbosity verbosity);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Counts one item done and shows it, at most once a second.
    void step(const std::string& name);

    // Replaces the line with a message that stays until the work ends.
    void note(const std::string& message);

    // Shows how far a write of entries entries is: "writing x.zip 45%
    // (12/30 entries)" for what "writing x.zip" and done 0.45 (the
    // library's share, in which each entry weighs the same), at most once a
    // second.
    void share(const std::string& what, double done, std::size_t entries);

private:
    const char* verb;
    std::size_t total;
    std::size_t done = 0;
    std::time_t last = 0;
    bool enabled;
    bool shown = false;
};

} // namespace zipkit
