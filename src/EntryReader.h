#pragma once

// The one way the library reads an entry's content: Archive::read (through
// Buffer::createFromLibZipFile) and Archive::readChunks push it to a sink,
// EntryStream pulls it; both through openEntryContent.

#include <cstddef>
#include <memory>

#include <zip.h>

#include "zip/ErrorCode.h"

#include "CheckedContent.h"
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
    // place, or null to take it in pieces.
    virtual char* roomForWhole(std::size_t) { return nullptr; }
    // The content ended after used bytes of that room, fewer than asked.
    virtual void roomEnded(std::size_t /*used*/) {}

protected:
    ~EntrySink() = default;
};

// Opens the entry at index in the open archive za for reading, decrypting
// with password (null for none: libzip then answers ZIP_ER_NOPASSWD), as
// declared (zip_stat_index's answer; nothing valid where it failed). The
// table's decoder reads it where there is one (Decoders.h), from libzip's
// compressed bytes; libzip's own read otherwise, and whenever the deflate
// decoder does not give exactly the declared content, so the result is the
// one libzip gives. libzip's error for the open (InvalidArgument for an
// index outside the table, ZIP_ER_WRONGPASSWD) is the result otherwise.
Outcome openEntryContent(zip_t* za, int index, const zip_stat_t& declared, const char* password,
                         std::unique_ptr<CheckedContent>& content);

// Reads the entry at index of the open archive za as openEntryContent opens
// it and hands its content to sink piece by piece (or into its room), closing
// it on every path. An entry whose new content is not written yet
// (contentPending, as the archive's record knows it) gives EntryChanged
// before libzip is asked: libzip 1.10 and later would read a buffer source's
// new bytes back, 1.7.3 refuses every one. A failure of the read (CrcError,
// which comes after the last piece) is the result, never NoError, with
// withPasswordHint's words. The
// declared size is a limit on every path: sink never gets more, and content
// that goes on beyond it gives longerThanDeclared.
Outcome readEntry(zip_t* za, int index, bool contentPending, const char* password, EntrySink& sink);

// outcome, and for an entry under traditional encryption (as declared says)
// that failed as damaged content fails (CrcError, ZlibError, Inconsistent,
// PrematureEof) the reason "wrong password, or damaged data", followed by
// the one it had in parentheses (its own, or libzip's error on za): that
// encryption checks a password by one byte, so one wrong password in 256
// passes the check and decrypts to noise.
Outcome withPasswordHint(zip_t* za, const zip_stat_t& declared, Outcome outcome);

} // namespace Zip::detail
