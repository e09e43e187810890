#pragma once

// The one way the library reads an entry's content: Archive::read (through
// Buffer::createFromLibZipFile) and Archive::readChunks differ only in where
// the pieces go.

#include <cstddef>
#include <cstdint>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "FailureRecord.h"

namespace Zip::detail {

// Where an entry's content goes as it is read. A result other than NoError
// stops the read and becomes its result.
class EntrySink {
public:
    // Once, before the first piece: what libzip declares about the entry
    // (only the fields marked in declared.valid are known, and they may lie).
    virtual ErrorCode begin(const zip_stat_t& declared) = 0;
    // The next piece of the uncompressed content, in order.
    virtual ErrorCode take(const char* bytes, std::size_t size) = 0;
    // After begin, room for the whole content of size bytes written in
    // place, or null to take it in pieces. Taken back (before any piece) when
    // what was written there turns out wrong.
    virtual char* roomForWhole(std::size_t) { return nullptr; }
    virtual void giveBackRoom() {}

protected:
    ~EntrySink() = default;
};

// Opens the entry at index in the open archive za, hands its uncompressed
// content to sink piece by piece, and closes it on every path. An entry whose
// new content is not written yet (contentPending, as the archive's record
// knows it) gives EntryChanged before libzip is asked: libzip 1.10 and later
// would read a buffer source's new bytes back, 1.7.3 refuses every one. An
// unencrypted deflated entry is inflated by ISA-L from its compressed bytes,
// a Deflate64 one (which libzip cannot inflate) by readDeflate64Entry;
// whenever that does not give exactly the declared content, libzip reads the
// entry itself and has the last word, so the result is the one libzip gives.
// An encrypted entry is decrypted with password (null for none: libzip then
// answers ZIP_ER_NOPASSWD). libzip's error for the open (for example
// InvalidArgument for an index outside the table, ZIP_ER_WRONGPASSWD) or for
// the read (CrcError, which comes after the last piece) is the result, never
// NoError. The declared size is a limit on every path: sink never gets more,
// and content that goes on beyond it gives longerThanDeclared.
Outcome readEntry(zip_t* za, int index, bool contentPending, const char* password, EntrySink& sink);

// Content that goes on beyond the declared size: Inconsistent, with libzip's
// ZIP_ER_INCONS and a reason that gives the size.
Outcome longerThanDeclared(std::uint64_t declaredSize);

// outcome, and for an entry under traditional encryption (as declared says)
// that failed as damaged content fails (CrcError, ZlibError, Inconsistent,
// PrematureEof) the reason "wrong password, or damaged data", followed by
// the one it had in parentheses (its own, or libzip's error on za): that
// encryption checks a password by one byte, so one wrong password in 256
// passes the check and decrypts to noise.
Outcome withPasswordHint(zip_t* za, const zip_stat_t& declared, Outcome outcome);

} // namespace Zip::detail
