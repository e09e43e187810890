#pragma once

// Reading an entry compressed with Deflate64 (method 9), which libzip
// cannot inflate: libzip gives the entry's compressed bytes, decrypted where
// it is encrypted, and Inflate64 inflates them.

#include <cstdint>
#include <memory>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "EntryReader.h"
#include "FailureRecord.h"
#include "Inflate64.h"

namespace Zip::detail {

// Whether what libzip declares of an entry says Deflate64.
inline bool isDeflate64(const zip_stat_t& declared) {
    return (declared.valid & ZIP_STAT_COMP_METHOD) != 0 && declared.comp_method == ZIP_CM_DEFLATE64;
}

// A Deflate64 entry open for reading, its content pulled a piece at a time
// and checked as libzip checks deflate's: content that goes on beyond the
// declared size gives its declared bytes, then longerThanDeclared; fewer
// bytes, or another CRC-32 (unless AES left it 0, as AE-2 does), fail it at
// the end. A failure is also left on za, as libzip leaves its own:
// Inconsistent (ZIP_ER_INCONS) for the size, CrcError, ZlibError
// (ZIP_ER_ZLIB, zlib's "data error") for a damaged stream, PrematureEof for
// one cut short, or libzip's error for reading the bytes.
class Deflate64Reader {
public:
    // Opens the entry at index in za, decrypting with password (null for
    // none). Null, with libzip's error on za, when libzip cannot give the
    // entry's bytes (a missing or wrong password, say) or memory runs out.
    static std::unique_ptr<Deflate64Reader> open(zip_t* za, int index, const zip_stat_t& declared,
                                                 const char* password);
    ~Deflate64Reader();
    Deflate64Reader(const Deflate64Reader&) = delete;
    Deflate64Reader& operator=(const Deflate64Reader&) = delete;

    // The next piece of the content: true with size (> 0) bytes at bytes,
    // valid until the next call; false once no more comes, for good.
    bool next(const char*& bytes, std::size_t& size);
    // Why next() answered false: NoError at the end of the content.
    const Outcome& result() const { return ended; }

private:
    Deflate64Reader(zip_t* za, zip_file_t* compressed, const zip_stat_t& declared);
    bool failed(Outcome outcome);
    bool checkEnd();

    zip_t* za;
    zip_file_t* compressed;
    const zip_uint64_t declaredSize;
    const std::uint32_t declaredCrc;
    const bool crcDeclared;
    Inflate64Stream stream;
    zip_uint64_t given = 0;
    std::uint32_t crc = 0;
    // The declared bytes went out and more followed: the next call fails.
    bool tooLong = false;
    bool over = false;
    Outcome ended{ErrorCode::NoError, std::nullopt};
};

// Hands the content of the Deflate64 entry at index to sink through a
// Deflate64Reader, with its checks and failures; libzip's error for opening
// the bytes when it cannot.
Outcome readDeflate64Entry(zip_t* za, int index, const zip_stat_t& declared, const char* password, EntrySink& sink);

} // namespace Zip::detail
