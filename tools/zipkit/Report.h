#pragma once

#include <string>

#include "zip/ErrorCode.h"

namespace zipkit {

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

// One line "zipkit: <what>: <reason>" on standard error.
void report(const std::string& what, const std::string& reason);
void report(const std::string& what, Zip::ErrorCode error);

} // namespace zipkit
