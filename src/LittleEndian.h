#pragma once

// The zip format's integers, least significant byte first: read from a
// record's bytes, appended to bytes being written or put in their place.

#include <cstdint>
#include <string>

namespace Zip::detail {

inline std::uint64_t readLittle(const unsigned char* bytes, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

inline void appendLittle(std::string& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Puts value in the size bytes at out[at], which are there.
inline void writeLittle(std::string& out, std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

} // namespace Zip::detail
