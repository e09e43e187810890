#pragma once

#include <ctime>
#include <string>

namespace zipkit {

// A time as "YYYY-MM-DD HH:MM" in the local time zone.
std::string localTime(std::time_t time);

} // namespace zipkit
