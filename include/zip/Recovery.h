#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zip/ErrorCode.h"
#include "zip/Export.h"

namespace Zip {

/// What recover() found in a damaged archive: how many entries it rebuilt,
/// which ones it saw but could not keep and why, and whether the input ends
/// early.
///
/// A plain value, filled by recover() and recoverFromMemory(); copying copies
/// it. Thread safety: none needed, it shares nothing.
struct ZIPKIT_API RecoveryReport {
    /// An entry whose local header was found but whose data did not check out.
    struct LostEntry {
        /// Its name as stored; "" when the input ends inside its header.
        std::string name;
        /// Where its local header starts in the input.
        std::uint64_t offset = 0;
        /// Why it was left out, for people: "its data does not match its CRC".
        std::string reason;
    };

    /// The entries in the rebuilt archive.
    std::uint64_t recovered = 0;
    /// Of those, the encrypted ones, kept without a check of their data
    /// (which needs the password).
    std::uint64_t unchecked = 0;
    /// The entries seen and left out, in the order of the input.
    std::vector<LostEntry> lost;
    /// Bytes before the first entry, such as a self-extractor's program; they
    /// are not part of the rebuilt archive.
    std::uint64_t prefixBytes = 0;
    /// Whether the input ends inside an entry or before any central
    /// directory or end record: entries may have followed.
    bool cut = false;
    /// The length of the input.
    std::uint64_t inputSize = 0;
    /// The entries an end record found after the last entry counts; 0 when
    /// there is none.
    std::uint64_t listedEntries = 0;
    /// The journal of an unfinished append the archive was read through
    /// (PATH-journal, see recover()), when the archive written is the one it
    /// describes, byte for byte; "" when it was rebuilt from local headers.
    std::string journal;

    /// Whether anything was lost: an entry left out, the input cut, or fewer
    /// entries rebuilt than the end record counts.
    bool lostAnything() const;

    /// One line for people: "recovered 484 of at least 485 entries; the
    /// archive is cut at byte 2097152", "recovered all 12 entries",
    /// "recovered all 5 entries; the archive as it was before an unfinished
    /// append, byte for byte, read through a.zip-journal".
    std::string summary() const;
};

/// Receives the rebuilt archive piece by piece, in order; returns false to stop.
using RecoverySink = std::function<bool(const char* bytes, std::size_t size)>;

/// Rebuilds an archive from its local headers, for one whose central
/// directory is missing, cut or unusable (open() answers NotZipArchive or
/// Inconsistent for it): each local header in turn, past any data before the
/// first (a self-extractor's program), with the data that follows it. An
/// entry is kept only when its data checks out: stored and deflated data
/// against its CRC-32 and both sizes, found through a data descriptor (with
/// or without its signature, zip64 sizes included) where the header leaves
/// them out. Stored data may hold a look-alike of a descriptor, so data that
/// ends in one ends where a sound central directory says it does, or else
/// at a descriptor that a record or the end of the input follows; with
/// anything else after it, at the one descriptor that fits before the next
/// record, and where more than one fits the entry is left out. Encrypted entries are kept without a check of their data, which
/// needs the password, but with what readers check of them: their extent,
/// the sizes of stored ones (which differ by what the encryption adds), the
/// AES field of an AES entry, and the zip64 field a size left to one.
/// Entries of other methods,
/// an entry whose name is flagged UTF-8 but is no UTF-8 text (a control
/// character counts as none, as libzip 1.7.3 reads it), and an entry cut by
/// the end of the input are left out and named in report. The rebuilt archive, written to sink, holds the kept entries'
/// local records byte for byte and a new central directory; it opens as
/// any other archive, for example with Archive::openFromMemory. What only a
/// central directory holds (modes, comments, the archive comment) is not
/// recovered: entries come back as MS-DOS files and folders.
///
/// Bounded work: each byte of the input is read a few times at most (the
/// old central directory once, then found, checked, copied), never searched
/// again after a damaged entry; a deflated stream is inflated no further
/// than just past the size its header (or a sound central directory)
/// declares, so a stream that declares 10 bytes and holds 2 GiB costs what
/// 10 bytes cost (where nothing declares a size, the stream's end bounds
/// it: deflate inflates at most about 1,000 times its length). Memory stays
/// a few hundred KiB beside the new central directory and the sizes the old
/// one lists for entries with data descriptors (40 bytes each), however
/// large the entries.
///
/// An archive an append in place left unfinished (cut off by a crash, or
/// under way) is not rebuilt: while the journal of that append waits beside
/// the file at path and belongs to it, open() reads the archive as the
/// journal describes it, which is the archive before that append (see
/// Archive::open), and recover() writes that archive to sink byte for byte,
/// modes, comments and all, with report.journal naming the journal and every
/// entry counted as recovered (their data is not checked, as open() does not
/// check it). The file and the journal are only read, never changed. A
/// journal whose archive libzip refuses is passed over and the file's local
/// headers walked as above. recoverFromMemory() has no journal to read.
///
/// NoError when the walk ended (report says what was lost, if anything);
/// NotZipArchive when the input holds no local header; NoSuchFile,
/// OpenFailed or ReadError for a path that cannot be read; WriteError when
/// sink returns false; OutOfMemory when memory runs out (what sink was given
/// stays given). report is filled on every path.
ZIPKIT_API ErrorCode recover(const std::string& path, const RecoverySink& sink, RecoveryReport& report);

/// As recover(), for an archive held in memory.
ZIPKIT_API ErrorCode recoverFromMemory(const char* bytes, std::size_t size, const RecoverySink& sink,
                                       RecoveryReport& report);

} // namespace Zip
