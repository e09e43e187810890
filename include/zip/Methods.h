#pragma once

#include <cstdint>

namespace Zip {

/// How an entry's data is compressed, by the zip format's method number (the
/// number EntryInfo::compressionMethod reports). Which of them the linked
/// libzip can write is answered by Archive::isCompressionSupported: store and
/// deflate always, bzip2 where libzip was built with libbz2, zstd and xz
/// from libzip 1.9 on, where it was built with libzstd and liblzma.
enum class CompressionMethod : std::uint16_t {
    Store = 0, ///< Stored as it is.
    Deflate = 8, ///< Deflate, which every zip reader reads.
    Bzip2 = 12, ///< bzip2.
    Zstd = 93, ///< Zstandard.
    Xz = 95 ///< xz (LZMA2).
};

/// How an entry's data is encrypted, by libzip's method number.
enum class EncryptionMethod : std::uint16_t {
    None = 0, ///< Not encrypted.
    Traditional = 1, ///< The original PKWARE scheme ("ZipCrypto"): weak, for readers without AES.
    Aes128 = 0x0101, ///< WinZip AES with a 128-bit key.
    Aes192 = 0x0102, ///< WinZip AES with a 192-bit key.
    Aes256 = 0x0103 ///< WinZip AES with a 256-bit key.
};

} // namespace Zip
