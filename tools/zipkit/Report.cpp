#include "Report.h"

#include <cstdio>

namespace zipkit {

void report(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "zipkit: %s: %s\n", what.c_str(), reason.c_str());
}

void report(const std::string& what, Zip::ErrorCode error) {
    report(what, error.toString());
}

void note(Verbosity verbosity, const std::string& what, const std::string& reason) {
    if (verbosity != Verbosity::Quiet) {
        report(what, reason);
    }
}

} // namespace zipkit
