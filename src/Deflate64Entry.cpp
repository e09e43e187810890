#include "Deflate64Entry.h"

#include <libdeflate.h>
#include <zlib.h>

#include "Inflate64.h"
#include "Libzip.h"

namespace Zip::detail {

namespace {

ErrorCode failed(zip_t* za, int libzipError, int systemError = 0) {
    zip_error_set(zip_get_error(za), libzipError, systemError);
    return failure(libzipError);
}

// The inflated content checked against what the entry declares, on its way
// to the sink.
class CheckedContent {
public:
    CheckedContent(const zip_stat_t& declared, EntrySink& sink)
        : declared(declared), sink(sink),
          // WinZip's AE-2 leaves the CRC field 0 and guards the data by its
          // HMAC alone, which libzip checks as it decrypts.
          crcDeclared(!(declared.encryption_method >= ZIP_EM_AES_128 && declared.encryption_method <= ZIP_EM_AES_256 &&
                        declared.crc == 0)) {}

    bool take(const char* bytes, std::size_t size) {
        if (size > declared.size - given) {
            tooLong = true;
            return false;
        }
        given += size;
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, bytes, size));
        result = sink.take(bytes, size);
        return result == ErrorCode::NoError;
    }

    // What the read answers once the stream ended.
    ErrorCode atEnd(zip_t* za) const {
        if (given != declared.size) {
            return failed(za, ZIP_ER_INCONS);
        }
        return !crcDeclared || crc == declared.crc ? ErrorCode(ErrorCode::NoError) : failed(za, ZIP_ER_CRC);
    }

    // Why the output stopped: too many bytes, or the sink's own answer.
    ErrorCode stopped(zip_t* za) const { return tooLong ? failed(za, ZIP_ER_INCONS) : result; }

private:
    const zip_stat_t& declared;
    EntrySink& sink;
    const bool crcDeclared;
    zip_uint64_t given = 0;
    std::uint32_t crc = 0;
    bool tooLong = false;
    ErrorCode result;
};

} // namespace

ErrorCode readDeflate64Entry(zip_t* za, int index, const zip_stat_t& declared, const char* password,
                             EntrySink& sink) {
    zip_file_t* compressed = zip_fopen_index_encrypted(za, entryIndex(index), ZIP_FL_COMPRESSED, password);
    if (compressed == nullptr) {
        return lastError(za);
    }
    struct Closer {
        zip_file_t* file;
        ~Closer() { zip_fclose(file); }
    } closer{compressed};
    if (const ErrorCode refused = sink.begin(declared); refused != ErrorCode::NoError) {
        return refused;
    }
    CheckedContent content(declared, sink);
    const Inflate64Result result = inflate64(
        [compressed](unsigned char* into, std::size_t room) {
            return static_cast<std::ptrdiff_t>(zip_fread(compressed, into, room));
        },
        [&content](const char* bytes, std::size_t size) { return content.take(bytes, size); });
    switch (result) {
    case Inflate64Result::Done:
        return content.atEnd(za);
    case Inflate64Result::Damaged:
        return failed(za, ZIP_ER_ZLIB, Z_DATA_ERROR);
    case Inflate64Result::Truncated:
        return failed(za, ZIP_ER_EOF);
    case Inflate64Result::ReadFailed: {
        zip_error_t* reason = zip_file_get_error(compressed);
        return failed(za, zip_error_code_zip(reason), zip_error_code_system(reason));
    }
    case Inflate64Result::OutputStopped:
        break;
    }
    return content.stopped(za);
}

} // namespace Zip::detail
