#pragma once

// The zip format's integers, least significant byte first: read from a
// record's bytes and appended to bytes being written.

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

} // namespace Zip::detail
