#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zipkit {

// A time as "YYYY-MM-DD HH:MM" in the local time zone.
std::string localTime(std::time_t time);

// A time in ISO 8601 as UTC: "YYYY-MM-DDTHH:MM:SSZ".
std::string isoTime(std::time_t time);

// How much smaller the compressed data is, in whole percent of the size (0
// for an empty entry, below 0 when compression made it larger).
int savedPercent(std::uint64_t size, std::uint64_t compressedSize);

// A Unix mode as ls shows it ("-rw-r--r--", "drwxr-xr-x"), or "-" for 0,
// which stands for no mode recorded.
std::string modeText(std::uint32_t mode);

} // namespace zipkit
