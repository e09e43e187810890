#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "zip/Archive.h"
#include "zip/ErrorCode.h"
#include "zip/Export.h"

namespace Zip {

struct EntryStreamData;

/// An entry of an archive opened for reading and pulled piece by piece, as
/// zip_fopen or Python's ZipFile.open give it: read() fills the caller's
/// bytes, stream() is a std::istream over the same content. The checks are
/// those of Archive::readChunks: the CRC-32 at the end, the declared size as
/// a limit, and the password of an encrypted entry. Every method readChunks
/// reads is read, Deflate64 included.
///
/// A stream holds a handle of its archive, so the archive stays open while
/// the stream is open on one of its entries. libzip writes no archive while
/// an entry is open: a close() with changes pending answers InternalError
/// (ZIP_ER_INUSE) and keeps them, so close the streams first. A close without
/// changes through another handle (and opening it again) ends the stream's
/// reads with ZipClosed. Failures are recorded on the archive as its own members'
/// are: getErrorReason() and getErrorMessage() (which names the entry) say
/// why. A stream is moved, never copied; a moved-from stream is open on
/// nothing.
///
/// Thread safety: a stream counts among its archive's handles, which must be
/// used from one thread at a time.
class ZIPKIT_API EntryStream {
public:
    /// A stream open on nothing: read() answers -1 with InvalidArgument.
    EntryStream();
    /// Closes the entry and releases the archive handle.
    ~EntryStream();
    /// Takes other's entry and leaves other open on nothing.
    EntryStream(EntryStream&& other);
    /// Closes what this stream had open, takes other's entry and leaves other
    /// open on nothing. Moving a stream onto itself changes nothing.
    EntryStream& operator=(EntryStream&& other);
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    /// Opens the entry at the iterator's index in archive (the iterator's own
    /// archive is not used) for reading from its first byte, closing what
    /// the stream had open. Decrypts with the archive's default password.
    /// As readChunks: ArchiveClosed on a closed archive; InvalidArgument for
    /// an index outside the table; EntryDeleted for a removed entry;
    /// EntryChanged for content added or replaced and not yet written;
    /// CompressionNotSupported for an encrypted entry without a password or
    /// with a wrong one (the archive's getLibzipError() tells ZIP_ER_NOPASSWD
    /// from ZIP_ER_WRONGPASSWD; a wrong traditional password may pass here
    /// and fail the reads with CrcError or another code of damaged data,
    /// whose reason then starts "wrong password, or damaged data", as
    /// Archive::read's does) or a method libzip cannot read. After
    /// a failure the stream is open on nothing.
    ErrorCode open(const Archive& archive, const ArchiveIterator& it);
    /// As open(archive, it), decrypting with password in place of the
    /// default one ("" for none). The password is not kept beyond the call.
    ErrorCode open(const Archive& archive, const ArchiveIterator& it, const std::string& password);

    /// Fills up to size bytes at bytes with the next content and answers how
    /// many: 0 at the end (and for a size of 0), -1 on failure, after which
    /// error() says why and every read answers -1. A read may give fewer
    /// bytes than asked before the end. The CRC-32 is checked as the content
    /// ends, so CrcError comes after the last byte. Content that goes on
    /// beyond the declared size gives every declared byte and then fails with
    /// Inconsistent ("the content is longer than the N bytes its entry
    /// declares"). libzip's errors otherwise (ZlibError for damaged deflate
    /// data, PrematureEof for data cut short, ReadError); ZipClosed once the
    /// archive was closed under the stream.
    std::ptrdiff_t read(char* bytes, std::size_t size);

    /// What ended the reads: NoError while open or at the end, the failure
    /// of the last read or open otherwise.
    ErrorCode error() const;

    /// Whether an entry is open (until close(), another open, or the move of
    /// the stream), even after its content ended or failed.
    bool isOpen() const;

    /// The content as a std::istream, read through read() in pieces of
    /// 64 KiB, which it holds until taken: a read() after it goes on past
    /// them. Another open() or close() drops them. A failure sets badbit (with eofbit and failbit as the read
    /// stops), so it never passes for the end; error() says why. The
    /// reference stays valid as long as this stream, and after a move is the
    /// moved-to stream's. It cannot seek.
    std::istream& stream();

    /// Closes the entry and releases the archive handle; the stream is then
    /// open on nothing. Nothing happens on a stream open on nothing.
    void close();

private:
    EntryStreamData* d;
};

} // namespace Zip
