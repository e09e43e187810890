#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zip/Buffer.h"
#include "zip/EntryInfo.h"
#include "zip/ErrorCode.h"
#include "zip/Export.h"
#include "zip/Methods.h"

struct zip;
struct zip_source;

namespace Zip {

class ArchiveIterator;
struct ArchiveData;

/// A handle to one zip archive file, shared and reference-counted.
///
/// Copies of a handle, and every ArchiveIterator made from one, share a record
/// that owns libzip's handle while the archive is open. Changes are held in
/// memory and written when close() succeeds, or when the last holder (handle or
/// iterator) goes away while the archive is open; that final write reports to
/// nobody, so call close() and check its result. The buffers given to add() and
/// replace() are kept alive by the archive until it no longer needs them.
///
/// Entries keep their index until the archive is written: a removed entry
/// leaves a hole that iterators skip, an added entry takes the next index.
///
/// On a closed archive, operations that change the archive or read an entry
/// answer ArchiveClosed without touching libzip, queries answer false, 0 or "",
/// and close() answers NoError.
///
/// Names, comments and paths are byte strings passed to libzip unchanged
/// (paths in UTF-8). An entry's name is the bytes stored in the archive,
/// whatever encoding its writer used: getName, stat, find, exists, rename and
/// add all speak those bytes, and nothing is converted, except that an
/// Info-ZIP Unicode path field (0x7075) that matches the stored name stands
/// for it with its UTF-8 name, as libzip reads it; getNameFrom() converts a
/// name stored in a code page for showing.
///
/// Each failure is kept with its reason until the next one: getErrorReason()
/// gives the system's or zlib's words for it, getLibzipError() libzip's own
/// number; getErrorMessage() the whole message to print, until the next
/// success. The texts for people (those two, getLayoutFaults(),
/// getLayoutNotes() and openNote()) give the names and paths in them
/// escaped, as the zipkit tool shows them: each control character (C0, DEL,
/// C1) and each byte that is no UTF-8 as `\xNN` (`\t`, `\n` and `\r` by
/// their letters), so `"caf\x82\x1b.txt"` for the stored bytes 63 61 66 82 1B;
/// other UTF-8 and a backslash stay as they are, and such text printed to a
/// terminal acts on nothing.
///
/// Members that take a std::filesystem::path or a std::string_view beside a
/// std::string are templates that accept exactly that type, so a string
/// literal, a const char* and a std::string still call the std::string
/// member.
///
/// Thread safety: none. All holders of one record must be used from one thread
/// at a time; separately constructed archives share nothing. The library starts
/// threads of its own only inside close(), and only when setCompressionThreads
/// asks for more than one; they end before close() returns.
class ZIPKIT_API Archive {
public:
    /// A new, closed archive.
    Archive();
    /// Shares other's record; costs one count increment.
    Archive(const Archive& other);
    /// Releases this holder; the last holder of an open archive writes it.
    ~Archive();
    /// Releases the record held so far (writing it if this was its last holder)
    /// and shares other's. Assigning a handle of the same record changes
    /// nothing.
    Archive& operator=(const Archive& other);
    /// Takes other's record without counting, and leaves other a new, closed
    /// archive (as Archive() makes): other no longer keeps the archive open.
    Archive(Archive&& other);
    /// Releases the record held so far (writing it if this was its last
    /// holder), takes other's and leaves other a new, closed archive.
    /// Moving a handle of the same record, itself included, changes nothing.
    Archive& operator=(Archive&& other);

    /** @name Identity */
    ///@{
    /// Two handles are equal when they share one record.
    bool operator==(const Archive& other) const;
    bool operator!=(const Archive& other) const;
    ///@}

    // --- Lifecycle -------------------------------------------------------

    /// Opens the archive at path; with create, a missing file gives an empty
    /// archive. A symbolic link is followed: the archive is read from and
    /// written to its target (made there when create finds none), and the
    /// link stays. The open never writes, cuts or removes a file: while the
    /// journal of an append in place waits beside the file (PATH-journal, an
    /// append under way or cut off by a crash, and only a journal that
    /// belongs to this file as it is now), the archive is read as it was
    /// before that append, and openNote() says so; the next close() that
    /// writes changes puts that archive back first.
    /// ArchiveAlreadyOpened on an open archive (nothing changes);
    /// InvalidArgument for an empty path, one ending in a separator, or on
    /// Windows one whose bytes are no UTF-8 (they name no file there);
    /// otherwise libzip's error, for example NoSuchFile, NotZipArchive (also
    /// for a file cut before its central directory; when the file starts
    /// with an entry, the reason says that recovery, zip/Recovery.h, may
    /// read what its local headers hold), Inconsistent, or
    /// OpenFailed for a directory (the reason "Is a directory", as with
    /// create), a device or a loop of links; OutOfMemory when memory runs
    /// out, with every descriptor released; the archive then stays closed.
    /// An archive with other data before it whose offsets do not count that
    /// data opens read-only past it (see unadjustedPrefixSize()).
    /// libzip before 1.11 takes an entry name flagged as UTF-8 that holds a
    /// control byte (below 0x20) for a broken record and answers Inconsistent
    /// for the whole archive; 1.11 opens it.
    ErrorCode open(const std::string& path, bool create);

    /// How much of an existing archive open() checks.
    enum class OpenCheck {
        /// The central directory, as open(path, create) does.
        CentralDirectory,
        /// Also every entry's local header and place in the file against the
        /// central directory, checked by this library (not libzip's
        /// ZIP_CHECKCONS). Faults, where the content cannot be read as the
        /// central directory says, refuse the archive: a local header missing,
        /// naming another entry, or giving another method, encryption,
        /// compressed or uncompressed size or CRC-32 (unless a data descriptor
        /// follows the data), or with a malformed extra field; entries that
        /// overlap each other or the central directory. What is merely untidy
        /// is a note and opens: bytes before, between or after the entries and
        /// records, another modification time or a later zip version in a
        /// local header, other sizes before a data descriptor, names taken
        /// twice. Neither a fault nor a note: a name a Unicode path field
        /// (0x7075) gives, as WinZip writes them and libzip reads them, and
        /// sizes of 0xFFFFFFFF with no zip64 field before a data descriptor,
        /// as streaming writers leave them.
        LocalHeaders,
    };

    /// As open(path, create), with the checks check names. With
    /// LocalHeaders, an archive with a fault answers Inconsistent and stays
    /// closed; getErrorReason() names the first fault and its entry ("a.txt:
    /// the local header names another entry, b.txt", "entries overlap: a.txt
    /// and b.txt"), getLayoutFaults() every one.
    ErrorCode open(const std::string& path, bool create, OpenCheck check);

    /** @name Findings of OpenCheck::LocalHeaders */
    ///@{
    /// What the last open (of a file or from memory) with
    /// OpenCheck::LocalHeaders found, one sentence each, naming entries by
    /// their stored bytes, escaped (see the class): the faults that refused
    /// the archive, and the notes on an archive it opened (or refused). Empty
    /// after an open with CentralDirectory, and kept until the next open, open
    /// or closed.
    std::vector<std::string> getLayoutFaults() const;
    std::vector<std::string> getLayoutNotes() const;
    ///@}

    /// The number of bytes of other data before the archive that the last
    /// open (of a file or from memory) read past, for an archive whose
    /// offsets count from its own start rather than the file's: a
    /// self-extractor's stub or any other data put before an archive
    /// (`cat stub a.zip > sfx.zip`) without its offsets adjusted (as zip -A
    /// adjusts them). libzip finds no central directory where such an end
    /// record says and refuses it; open() then finds the directory that many
    /// bytes further on, checks that the first entry's local header stands
    /// shifted alike, and reads the archive with every offset shifted so, as
    /// unzip, bsdtar, 7-Zip and Python read it (OpenCheck::LocalHeaders
    /// checks it in that frame). Such an archive opens read-only: every
    /// member that changes it answers InvalidArgument (getLibzipError()
    /// ZIP_ER_RDONLY, "Read-only archive"), and close() writes nothing, so no
    /// write drops the leading bytes or keeps offsets that no longer fit
    /// them; adjust the offsets (zip -A) to change it. 0 for any other
    /// archive, one whose offsets count its leading bytes included; kept
    /// until the next open, open or closed.
    std::uint64_t unadjustedPrefixSize() const;

    /** @name Opening a std::filesystem::path */
    ///@{
    /// As open(const std::string&, bool) and open(const std::string&, bool,
    /// OpenCheck), for a std::filesystem::path. On Windows its UTF-16 name
    /// reaches the file through the system's wide calls at every step (the
    /// open, the temporary file and the rename at close, the check for a
    /// change on disk, following links), as a UTF-8 string's does; a name
    /// there holding an unpaired surrogate, which UTF-8 cannot carry, answers
    /// InvalidArgument.
    template <class Path, std::enable_if_t<std::is_same_v<Path, std::filesystem::path>, int> = 0>
    ErrorCode open(const Path& path, bool create) {
        return openFilesystemPath(path, create, OpenCheck::CentralDirectory);
    }
    template <class Path, std::enable_if_t<std::is_same_v<Path, std::filesystem::path>, int> = 0>
    ErrorCode open(const Path& path, bool create, OpenCheck check) {
        return openFilesystemPath(path, create, check);
    }
    ///@}

    /** @name Opening from memory */
    ///@{
    /// Opens the archive held in bytes, which are copied: it is read and
    /// changed as one opened from a file, and close() writes it into memory,
    /// from where getArchiveBytes() and writeArchiveBytes() give it. Empty
    /// bytes give an empty archive. ArchiveAlreadyOpened on an open archive
    /// (nothing changes); otherwise libzip's error, for example NotZipArchive
    /// or Inconsistent; the archive then stays closed.
    ErrorCode openFromMemory(const std::string& bytes);
    ErrorCode openFromMemory(const char* bytes, std::size_t size);
    /// As openFromMemory(bytes), with the checks check names, as for a file.
    ErrorCode openFromMemory(const std::string& bytes, OpenCheck check);
    ErrorCode openFromMemory(const char* bytes, std::size_t size, OpenCheck check);
    ///@}

    /// The bytes of an archive opened from memory, as the last successful
    /// close() wrote them (unchanged when nothing was pending, "" when every
    /// entry was removed), until the next open. "" while the archive is open,
    /// and for one opened from a file.
    std::string getArchiveBytes() const;

    /// Hands the bytes getArchiveBytes() would give to sink piece by piece,
    /// without another copy of the whole. InvalidArgument while the archive is
    /// open or when it was not opened from memory; WriteError when sink
    /// returns false.
    ErrorCode writeArchiveBytes(const std::function<bool(const char* bytes, std::size_t size)>& sink) const;

    /// Writes every pending change through a temporary file and closes. On
    /// failure (for example TempFileFailed, ReadError of a file buffer, or
    /// RenameFailed) the archive stays open with all its changes, and close()
    /// may be called again. Inconsistent, the same way, when the file changed
    /// on disk since it was opened (another file in its place, another size or
    /// modification time, or created or removed since): another writer's
    /// changes are never overwritten. A close with nothing to write then
    /// closes without writing. OpenFailed with the reason "Permission
    /// denied", the same way, for a file this process may not write (one
    /// its owner made read-only, mode 0444), whatever its folder allows: it
    /// is neither replaced, appended to nor removed (root, who may write any
    /// file, writes it). A close that writes holds the archive's file lock
    /// (zip/FileLock.h) from that check to the end of the write, so a writer
    /// of another process using zipkit waits for it and then answers
    /// Inconsistent; Inconsistent with the reason "another writer is changing
    /// PATH", the same way, when a writer that takes no lock holds the
    /// journal of an append to it. An archive read through the journal of an
    /// interrupted append (see open()) is put back from it first, and
    /// lastWriteDescription() starts with "put back the archive an
    /// interrupted append had left; ". An archive whose entries were all
    /// removed is deleted from disk. An archive opened from memory is written
    /// into memory the same way. WriteError when the cancel callback stopped
    /// the write (see setCancelCallback). OutOfMemory, the same way, when
    /// memory runs out anywhere in the write before the archive's file took
    /// the new archive (no exception leaves close()). Memory that runs out while new
    /// content is deflated whole leaves that entry to libzip's own deflate,
    /// which needs far less; OutOfMemory, the archive kept open with every
    /// change, when that runs out too. InternalError (getLibzipError()
    /// ZIP_ER_INUSE), the same way, while an EntryStream is open on one of its
    /// entries: libzip writes nothing then. NoError on a closed archive.
    [[nodiscard]] ErrorCode close();

    /// Told how far close() has written the archive: a fraction from 0.0 to
    /// 1.0 that only grows, reported whenever it grew by more than a
    /// thousandth. libzip gives each entry an equal share of the write,
    /// whatever its size, and counts within it as the entry's bytes are
    /// written (libzip 1.7.3 counts the compressed bytes against the
    /// content's size, so a deflated entry's share grows to about its ratio,
    /// then jumps). New content is deflated as it is written, at most 1 MiB
    /// at a time, so within an entry of known size the reports, and the
    /// cancel callback's questions, come every few tens of milliseconds of
    /// work at most.
    using ProgressCallback = std::function<void(double done)>;
    /// Asked while close() writes whether to stop, after every 8 KiB libzip
    /// writes of an entry of known size (and before each piece a content
    /// reader gives); true cancels.
    using CancelCallback = std::function<bool()>;

    /// Sets the callback close() reports its progress to while libzip writes
    /// (and compresses) the archive; an empty one reports nothing, the default.
    /// Kept across open and close. The last holder's write reports to nobody.
    /// The callback runs on the thread calling close(). An exception it throws
    /// is caught and stops the write as a cancel does: close() answers
    /// WriteError with the reason "the progress callback threw: " and the
    /// exception's what() (only the first part for one that is no
    /// std::exception), every change kept.
    void setProgressCallback(ProgressCallback callback);

    /// Sets the callback close() asks whether to stop the write; an empty one
    /// never stops it, the default. When it answers true, close() answers
    /// WriteError with the reason "Operation cancelled" (getLibzipError()
    /// gives ZIP_ER_CANCELLED, 32): the temporary file is removed, the file on
    /// disk stays as it was, and the archive stays open with every change, so
    /// close() may be called again. Kept across open and close. The last
    /// holder's write is never cancelled. The callback runs on the thread
    /// calling close(); an exception it throws is caught and cancels the
    /// write, with the reason "the cancel callback threw: " and its what().
    void setCancelCallback(CancelCallback callback);

    /// Discards every pending change, the archive comment's included, and
    /// releases the kept buffers. The archive stays writable even when its
    /// file changed or vanished on disk since it was opened; what it shows is
    /// then the file as it was opened, with the slots of entries added since
    /// kept as removed entries until it is written. ArchiveClosed on a closed
    /// archive.
    ErrorCode unchangeAll();

    /// How many threads close() (and the last holder's write) may use to
    /// compress new content: 1, the default, compresses on the calling thread
    /// and starts none; 0 means one per processor core. Content of up to
    /// 1 MiB is deflated whole, an entry per thread, a few entries ahead of
    /// the write; larger content, and streamed content, is deflated in chunks
    /// of 1 MiB as it is written, on as many threads. The archive written is
    /// the same whatever the number. Kept across open and close.
    void setCompressionThreads(unsigned threads);
    /// The number set by setCompressionThreads; 1 unless changed.
    unsigned compressionThreads() const;

    /// The most memory close() (and the last holder's write) may hold to
    /// deflate new content. Each thread it deflates on holds up to 10 MiB
    /// (its chunks or entries in flight, their results until libzip has
    /// written them, the compressor's state; about 3 MiB for text), whatever
    /// the entries' sizes, so a write on n threads holds up to n × 10 MiB
    /// besides libzip's few buffers and the caller's own (a memory buffer,
    /// an archive written into memory). 0, the default, sets no other limit;
    /// a limit lets the write deflate on as many of the threads
    /// setCompressionThreads allows as fit in it at 10 MiB each, and always
    /// on one. The archive written is the
    /// same whatever the limit. Methods libzip compresses itself (bzip2, xz,
    /// zstd) take what their libraries need, outside this limit. Kept across
    /// open and close.
    void setCompressionMemory(std::size_t bytes);
    /// The limit set by setCompressionMemory; 0 unless changed.
    std::size_t compressionMemory() const;

    /// Sets whether close() (and the last holder's write) brings the archive
    /// it writes to the disk before it answers: the new file's content before
    /// it takes the old file's place, then the rename (fsync of the file and
    /// of its folder; on Windows FlushFileBuffers and a write-through
    /// MoveFileExW). So a crash or a power loss at any moment leaves the old
    /// archive or the new one, whole, and after close() answered NoError the
    /// new one; the removal of an archive whose entries were all removed is
    /// synced the same way (except on Windows, which cannot sync a folder).
    /// A failed sync fails the close with WriteError and the system's reason;
    /// should only the folder's fail, the new file is in place already, and
    /// a further close answers Inconsistent as for any changed file. true,
    /// the default; false saves about a millisecond a close on a fast disk
    /// (more on a slow one, see docs/benchmarks.md), and a power loss soon
    /// after may then leave the archive old, empty or cut on some file
    /// systems (a crash of the program alone never does). Kept across open
    /// and close; an archive opened from memory has no disk to reach.
    void setDurableWrites(bool durable);
    /// The choice of setDurableWrites; true unless changed.
    bool durableWrites() const;

    /// Sets whether close() (and the last holder's write) may append to the
    /// archive's file in place when the changes only add entries or change
    /// the archive comment (see appendedInPlace()). true, the default: such a
    /// close costs what was added. false takes the rewrite through a
    /// temporary file for every change, for an archive that other programs
    /// read while it changes: a reader that opens it during an append in
    /// place finds no central directory ("Not a zip archive"), where during
    /// a rewrite it reads the old file whole until the new one takes its
    /// name. Kept across open and close; an archive opened from memory is
    /// written by libzip either way.
    void setAppendInPlace(bool inPlace);
    /// The choice of setAppendInPlace; true unless changed.
    bool appendInPlace() const;

    /// Whether the last close() appended to the archive's file in place.
    /// When the changes only add entries (and maybe change the archive
    /// comment), the new entries and a new central directory are written
    /// where the old directory was, and the entries already there are neither
    /// read nor copied, so the close costs what was added, not the archive.
    /// The bytes it overwrites are saved first in a synced journal beside the
    /// file (NAME-journal), so a crash at any moment leaves the old archive
    /// (which readers read through the journal until the next close() with
    /// changes puts it back) or the new one. Any
    /// other change, an archive whose central directory does not follow its
    /// last entry, setAppendInPlace(false) and Windows take the rewrite
    /// through a temporary file;
    /// archives in memory are written by libzip, which keeps their unchanged
    /// bytes without copying them. false before any close, and after one that
    /// rewrote the file, wrote nothing or failed.
    bool appendedInPlace() const;

    /// What the last close() did to the file, and why, in words: "appended 1
    /// entry in place", "rewrote the whole archive, as entries already in it
    /// changed", "rewrote the whole archive, as its last entry is not followed
    /// by its central directory alone", "wrote the archive in memory". Empty
    /// before any close, and after one that wrote nothing or failed.
    std::string lastWriteDescription() const;

    /// What the last open() of a file found beside it that its reader should
    /// be told, in words; "" when nothing. "an interrupted append waits in
    /// PATH-journal; the archive is read as it was before it; the next change
    /// puts it back", "another writer is appending to it (PATH-journal); it
    /// is read as it was before that append", or, for a journal that is not
    /// this file's (another user's, writable by others, damaged, larger than
    /// an archive's end can be, or left for the file before a copy or a
    /// change since), "PATH-journal is left alone and the archive read as it
    /// is, as it belongs to another user". For a file of that name of the
    /// archive's owner that this process may not read, "PATH-journal may be
    /// the journal of an interrupted append, which this user may not read:
    /// the archive is read as it is, and its owner's next change puts it
    /// back"; an open that then fails sets it too, and its reason leaves out
    /// the hint that recovery may read the file (the journal's archive is the
    /// answer, for a user who may read it). Paths in it are escaped (see the
    /// class). Kept until the next open.
    std::string openNote() const;

    /// Whether the last open() read the archive through the journal of an
    /// append waiting beside its file (one cut off by a crash, or under way):
    /// the archive as it was before that append, which the file itself may no
    /// longer hold whole. Recovery from the local headers has nothing to add
    /// to such an archive (see zip/Recovery.h). false before any open, for an
    /// archive opened from memory, and when the file was read as it is. Kept
    /// until the next open, a close that put the archive back included.
    bool readThroughJournal() const;

    /// The method and level close() compresses new content with, for entries
    /// not given their own by setCompression: deflate at level 6 unless
    /// changed. Level 0 is the method's own default (6 for deflate), 1 the
    /// fastest and 9 the smallest; store takes only 0. Content of up to 1 MiB
    /// that deflates no smaller is stored; larger content, deflated in chunks
    /// as it is written, stays deflated (what does not shrink costs under
    /// 0.01 % more than stored). Kept across open and close.
    /// InvalidArgument for a level outside 0 to 9 or a method this library
    /// does not name; CompressionNotSupported for a method the linked libzip
    /// cannot write (see isCompressionSupported). Nothing changes on failure.
    ErrorCode setDefaultCompression(CompressionMethod method, int level = 0);
    /** @name Default compression */
    ///@{
    /// The method and level set by setDefaultCompression.
    CompressionMethod defaultCompressionMethod() const;
    int defaultCompressionLevel() const;
    ///@}

    /// Sets the method and level the entry at the iterator's index is written
    /// with, in place of the archive's default. Content not yet written is
    /// compressed so when the archive is written; an entry read from the file
    /// is decompressed and compressed again then. Levels and errors as
    /// setDefaultCompression, and ArchiveClosed; InvalidArgument for an index
    /// outside the table; EntryDeleted for a removed entry.
    ErrorCode setCompression(ArchiveIterator it, CompressionMethod method, int level = 0);

    /// Whether the linked libzip can write entries with method. Store and
    /// deflate: always.
    static bool isCompressionSupported(CompressionMethod method);
    /// Whether the linked libzip can encrypt entries with method: the AES
    /// methods where it was built with a cryptography library; Traditional
    /// always (weak: for readers without AES); never None.
    static bool isEncryptionSupported(EncryptionMethod method);

    /** @name State */
    ///@{
    /// Whether the archive is open or closed, through any of its holders.
    bool isOpened() const;
    bool isClosed() const;
    ///@}

    /// The number of live entries; 0 while closed.
    unsigned int size() const;

    /// The path of the last successful open, open or closed; "" after
    /// openFromMemory.
    std::string getArchiveFilePath() const;

    /// getArchiveFilePath() as a std::filesystem::path (on Windows, the UTF-16
    /// name of its UTF-8); empty when that is "".
    std::filesystem::path getArchiveFilesystemPath() const;

    // --- Names and comments ------------------------------------------------

    /// Whether a live entry has exactly this name (case-sensitive, whole name):
    /// what `if (find(name))` does not test (see find()). False while closed,
    /// and for a name no entry can have: 65536 bytes or more, or holding a
    /// zero byte.
    bool exists(const std::string& name) const;

    /// As exists(const std::string&), for a std::string_view.
    template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int> = 0>
    bool exists(Name name) const {
        return exists(std::string(name));
    }

    /// Whether the iterator's index is a live entry of this archive. False
    /// while closed.
    bool exists(ArchiveIterator it) const;

    /// The current name of the entry at the iterator's index; "" while closed
    /// or for an index that is not live.
    std::string getName(ArchiveIterator it) const;
    /// As getName(ArchiveIterator) const; kept for programs built against it.
    std::string getName(ArchiveIterator it);

    /// The name of the entry at the iterator's index in UTF-8, for archives
    /// whose writer stored names in its code page (Windows tools without the
    /// UTF-8 flag): a name that is not ASCII, not flagged UTF-8 and not stood
    /// for by a Unicode path field (0x7075) is converted from charset, an
    /// iconv name such as "CP437", "CP866", "SHIFT_JIS" or "GBK" (on Windows,
    /// these and "CPnnn" name its code pages); any other name is given as
    /// getName() gives it, which stays the stored bytes, as find() takes them.
    /// ArchiveClosed; InvalidArgument for an index that is not live, for a
    /// charset the system cannot convert from ("no conversion from CHARSET"),
    /// for a name whose bytes are not text in it ("the name is not CHARSET
    /// text"), and for a name whose text would not name what the stored
    /// bytes name, since a caller may give it to a file system: one holding
    /// U+0000 ("in CHARSET the name would hold a NUL character"; glibc's
    /// ISIRI-3342 decodes 0x80 so, and a file system would see the name cut
    /// there), and one whose folders would change, a '/' or '\' that no
    /// stored '/' or '\' stands for, or a stored '/' turned into another
    /// character ("in CHARSET the name would not keep its folders ...";
    /// EBCDIC code pages decode 0x61 as '/'). A '\' may be lost: in
    /// Shift_JIS, GBK and Big5, 0x5C is the second byte of many characters.
    /// On any failure name is the stored bytes. InvalidArgument, as for a name
    /// that is not CHARSET text: the archive is sound, and the stored name
    /// stays usable; what fails is reading it in the charset given.
    ErrorCode getNameFrom(ArchiveIterator it, const std::string& charset, std::string& name) const;

    /// Whether the system converts names from charset, as getNameFrom()
    /// takes it.
    static bool isNameCharsetSupported(const std::string& charset);

    /// Renames the entry at the iterator's index. ArchiveClosed;
    /// InvalidArgument for an index outside the entry table, an empty name, a
    /// name of 65536 bytes or more or holding a zero byte (which libzip would
    /// cut), or a change between file and folder name (a trailing '/');
    /// EntryDeleted for a removed entry;
    /// FileExists when another live entry has the name: the failure then
    /// concerns that name, and getErrorMessage() names it and the entry
    /// renamed ("a.zip: b.txt: File already exists: a.txt keeps its name").
    /// Renaming to the current name does nothing.
    ErrorCode rename(ArchiveIterator it, const std::string& newName);

    /// As rename(ArchiveIterator, const std::string&), for a std::string_view.
    // By reference, and defined in ArchiveIterator.h, where ArchiveIterator
    // is complete whichever header comes first.
    template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int> = 0>
    ErrorCode rename(const ArchiveIterator& it, Name newName);

    /// Sets the comment of the entry at the iterator's index; it is stored as
    /// the text's bytes and one zero byte. ArchiveClosed; InvalidArgument for a
    /// text of 65535 bytes or more, one holding a zero byte (it would read back
    /// cut), or an index outside the table; EntryDeleted for a removed entry.
    ErrorCode setComment(ArchiveIterator it, const std::string& text);

    /// The entry's comment up to its first zero byte; "" while closed, for an
    /// entry without a comment, and for an index that is not live.
    std::string getComment(ArchiveIterator it) const;

    /// Removes the entry's comment. Errors as setComment.
    ErrorCode removeComment(ArchiveIterator it);

    /// Sets the archive comment, stored as the text's bytes alone; "" leaves no
    /// comment. ArchiveClosed; InvalidArgument for a text of 65535 bytes or
    /// more, one holding a zero byte, or one libzip refuses (bytes that are
    /// neither ASCII nor UTF-8); OutOfMemory when memory runs out; the old
    /// comment then stays.
    ErrorCode setArchiveComment(const std::string& text);

    /// The archive comment up to its first zero byte; "" while closed or when
    /// there is none.
    std::string getArchiveComment() const;

    /// Removes the archive comment. ArchiveClosed.
    ErrorCode removeArchiveComment();

    // --- Entry content -----------------------------------------------------

    /// Adds an entry named name with buffer's content, which is read when the
    /// archive is written (a file buffer's file as it is then). The archive
    /// keeps its own handle on buffer; all its bytes are written, 2 GiB or
    /// more too (Buffer::length()). ArchiveClosed; FileExists when a live
    /// entry has the name; InvalidArgument for a name of 65536 bytes or more
    /// or holding a zero byte (which libzip would cut), and when a file
    /// buffer's file cannot be opened for reading now; OutOfMemory when
    /// memory runs out. Nothing changes on failure.
    ///
    /// A name ending in '/' makes a folder entry (Unix mode 040755 and the
    /// MS-DOS folder bit), whose buffer must be empty (InvalidArgument
    /// otherwise). An in-memory buffer makes a regular file of mode 0100644; a
    /// file buffer takes its file's mode and time when the archive is written,
    /// unless setMode() or setModified() set them.
    ///
    /// A name holding a control byte (below 0x20) besides UTF-8 beyond ASCII
    /// is written flagged as UTF-8 by libzip 1.11, which an archive opened
    /// with libzip before 1.11 then refuses (see open()), and unflagged by
    /// libzip 1.7, which other readers then take for CP437.
    ErrorCode add(const std::string& name, const Buffer& buffer);

    /// As add(const std::string&, const Buffer&), for a name in a
    /// std::string_view.
    template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int> = 0>
    ErrorCode add(Name name, const Buffer& buffer) {
        return add(std::string(name), buffer);
    }

    /// Adds a symbolic link entry named name: its content is target's bytes,
    /// its Unix mode 0120777. ArchiveClosed; InvalidArgument for an empty name
    /// or target, or a folder name (ending in '/'); FileExists when a live
    /// entry has the name. Nothing changes on failure.
    ErrorCode addSymbolicLink(const std::string& name, const std::string& target);

    /// Gives the entry at the iterator's index new content, keeping its name
    /// and index; its comment and extra fields (such as another tool's record
    /// of the old file's time and owner) are removed. Its time becomes the new
    /// content's when the archive is written: a file buffer's file time, or
    /// for a memory buffer the time of this call; until then reads of it give
    /// EntryChanged. ArchiveClosed; InvalidArgument for an index outside the
    /// table or a file that cannot be opened; EntryDeleted for a removed
    /// entry. Nothing changes on failure.
    ErrorCode replace(ArchiveIterator it, const Buffer& buffer);

    /** @name Streaming writes */
    ///@{
    /// Fills up to room bytes at bytes with the next piece of an entry's
    /// content and answers how many it wrote: 0 at the end, a negative count
    /// on failure. room is never less than minimumReaderRoom, so a reader
    /// that writes whole records of up to that size never has to split one
    /// nor mistake a small room for the end. Called on the thread that writes
    /// the archive.
    using ContentReader = std::function<std::ptrdiff_t(char* bytes, std::size_t room)>;

    /// The least room a ContentReader is offered: 64 KiB. What libzip asks
    /// for in smaller pieces is served from what the reader delivered before.
    static constexpr std::size_t minimumReaderRoom = std::size_t{1} << 16;

    /// Whether Reader can be given to add() and replace() as a ContentReader:
    /// anything callable so (a lambda, a function, a ContentReader) that is
    /// not a Buffer.
    template <typename Reader>
    static constexpr bool isContentReader =
        !std::is_same_v<std::decay_t<Reader>, Buffer> &&
        std::is_invocable_r_v<std::ptrdiff_t, std::decay_t<Reader>&, char*, std::size_t>;

    /// Adds an entry named name whose content reader delivers when the
    /// archive is written, piece by piece, so content of any size is never
    /// held whole in memory; nobody needs to know its size before. The entry
    /// is a regular file of mode 0100644 with the time of this call, as for a
    /// memory buffer, compressed with its own or the default method and level
    /// and encrypted as setEncryption asks, as it is read (deflate in chunks
    /// of 1 MiB, on the threads setCompressionThreads allows, a few chunks
    /// ahead of the write). The archive keeps its own copy of reader
    /// until the content is written or dropped. stat() of the pending entry
    /// sets pending and leaves size 0: it is not known before the write.
    /// For the same reason empty content is compressed like any other (two
    /// bytes of deflate), not stored as an empty buffer is.
    ///
    /// A reader is read at most once. Should a close fail or be cancelled
    /// after the write began to read it (libzip reads each entry whole, so
    /// any failure of the write from then on counts), the next close answers
    /// ReadError with the reason "the entry's content was read by an earlier
    /// write and cannot be read again" and writes nothing, leaving the file
    /// as it is and the archive open with its changes: replace or remove the
    /// entry, then close again. A reader the write never reached is read by
    /// the next one as usual. A reader answering a negative count or more
    /// than room fails that close with ReadError and the reason "the content
    /// reader failed"; one that throws, the same way, with the reason "the
    /// content reader threw: " and the exception's what() (only the first
    /// part for one that is no std::exception), caught before it reaches
    /// libzip; nothing is written. Progress is not reported
    /// while the content is read (libzip knows no fraction of an unknown
    /// size), but the cancel callback is asked before each piece, so a cancel
    /// stops the write within the entry.
    ///
    /// ArchiveClosed; InvalidArgument for an empty reader, a folder name
    /// (ending in '/'), or a name of 65536 bytes or more or holding a zero
    /// byte; FileExists when a live entry has the name. Nothing changes on
    /// failure.
    template <typename Reader, typename = std::enable_if_t<isContentReader<Reader>>>
    ErrorCode add(const std::string& name, Reader&& reader);

    /// As add(name, reader), reading the content from stream, which the
    /// archive owns from now on and destroys once the content is written or
    /// dropped. A stream that can tell its position (tellg) is rewound there
    /// (seekg) for a close after one that failed or was cancelled while or
    /// after reading it, and read again; another is read once, as a reader.
    /// A stream that goes bad while it is read, or fails other than at its
    /// end, fails the close as a failing reader does. InvalidArgument also
    /// for a null stream or one that has failed already.
    template <typename Stream, typename = std::enable_if_t<std::is_base_of_v<std::istream, Stream>>>
    ErrorCode add(const std::string& name, std::unique_ptr<Stream> stream);

    /// As add(const std::string&, Reader&&), for a name in a std::string_view.
    template <class Name, typename Reader,
              std::enable_if_t<std::is_same_v<Name, std::string_view> && isContentReader<Reader>, int> = 0>
    ErrorCode add(Name name, Reader&& reader) {
        return addReader(std::string(name), std::forward<Reader>(reader));
    }

    /// As add(const std::string&, std::unique_ptr<Stream>), for a name in a
    /// std::string_view.
    template <
        class Name, typename Stream,
        std::enable_if_t<std::is_same_v<Name, std::string_view> && std::is_base_of_v<std::istream, Stream>, int> = 0>
    ErrorCode add(Name name, std::unique_ptr<Stream> stream) {
        return addStream(std::string(name), std::move(stream));
    }

    /// Gives the entry at the iterator's index new content from reader, as
    /// replace(it, buffer) does with a memory buffer (name, index and mode
    /// kept; comment and extra fields removed; the time of this call), read
    /// at the write under the rules of add(name, reader). ArchiveClosed;
    /// InvalidArgument for an empty reader or an index outside the table;
    /// EntryDeleted for a removed entry. Nothing changes on failure.
    template <typename Reader, typename = std::enable_if_t<isContentReader<Reader>>>
    ErrorCode replace(const ArchiveIterator& it, Reader&& reader);

    /// As replace(it, reader), reading the content from stream under the
    /// rules of add(name, stream).
    template <typename Stream, typename = std::enable_if_t<std::is_base_of_v<std::istream, Stream>>>
    ErrorCode replace(const ArchiveIterator& it, std::unique_ptr<Stream> stream);
    ///@}

    /// Removes the entry at the iterator's index; the index stays taken until
    /// the archive is written. ArchiveClosed; InvalidArgument for an index
    /// outside the table; EntryDeleted for a removed entry; OutOfMemory when
    /// memory runs out, the entry then kept.
    ErrorCode remove(ArchiveIterator it);

    /// Reads the uncompressed content of the entry at the iterator's index into
    /// a new buffer assigned to buffer, on every path (an empty one on
    /// failure). Errors as Buffer::createFromLibZipFile: ArchiveClosed,
    /// InvalidArgument, EntryChanged for content not yet written, CrcError,
    /// Inconsistent for content that goes on beyond its declared size, and
    /// others.
    ErrorCode read(ArchiveIterator it, Buffer& buffer) const;

    /// Receives an entry's content piece by piece; returns false to stop.
    using ChunkSink = std::function<bool(const char* bytes, std::size_t size)>;

    /// Reads the uncompressed content of the entry at the iterator's index
    /// without holding it whole in memory: each piece goes to sink as it
    /// arrives, however large the entry. The checksum is known only at the end,
    /// so CrcError comes after every piece was delivered. The entry's declared
    /// size is a limit: sink never gets more bytes than it, and content that
    /// goes on beyond it answers Inconsistent at the first byte too many, with
    /// the reason "the content is longer than the N bytes its entry declares".
    /// Errors as read(), and WriteError when sink returns false.
    ErrorCode readChunks(ArchiveIterator it, const ChunkSink& sink) const;

    /// Fills info for the entry at the iterator's index, so a caller can learn
    /// an entry's size before reading it; info is written only on success. For
    /// an entry added or replaced and not yet written, info.pending is set and
    /// only its name, size and time are known (the size of a file buffer's
    /// file as it is now; 0 for content from a ContentReader or a stream,
    /// whose size is known only once it is written). ArchiveClosed; InvalidArgument for an index outside
    /// the table; EntryDeleted for a removed entry; EntryChanged for pending
    /// content from a file buffer whose file is gone (libzip cannot measure
    /// it; the close would fail the same way).
    ErrorCode stat(ArchiveIterator it, EntryInfo& info) const;

    // --- Encryption --------------------------------------------------------

    /// Encrypts the entry at the iterator's index with method and password
    /// when the archive is written (an entry read from the file is read and
    /// encrypted anew then); EncryptionMethod::None takes the choice back.
    /// libzip keeps its own copy of the password until then and wipes it.
    /// ArchiveClosed; InvalidArgument for an index outside the table, a method
    /// this library does not name, or an empty password with a method;
    /// EntryDeleted for a removed entry; CompressionNotSupported for a method
    /// isEncryptionSupported() denies, and for Traditional on an entry kept
    /// from the file (no new content) that setModified() gave a time (its
    /// check byte needs the entry's time, which libzip 1.7.3 takes from new
    /// content only). Nothing changes on failure.
    ErrorCode setEncryption(ArchiveIterator it, EncryptionMethod method, const std::string& password);

    /// The password that reads of encrypted entries (AES or traditional)
    /// decrypt with when none comes with the read; "" for none. Kept across
    /// open and close; this library's copy is wiped when it is replaced and
    /// when the last holder goes.
    void setDefaultPassword(const std::string& password);

    /** @name Reading with a password */
    ///@{
    /// As read() and readChunks(), decrypting with password in place of the
    /// default one. Reading an encrypted entry without a password, or with a
    /// wrong one, answers CompressionNotSupported; getLibzipError() tells
    /// them apart: ZIP_ER_NOPASSWD (26, "No password provided") or
    /// ZIP_ER_WRONGPASSWD (27, "Wrong password provided"). Traditional
    /// encryption checks a password by one byte, so one wrong password in 256
    /// passes and decrypts to noise: an entry under it that then fails as
    /// damaged data does (CrcError, ZlibError, Inconsistent, PrematureEof,
    /// the codes kept) has the reason "wrong password, or damaged data",
    /// followed by the reason it had in parentheses ("wrong password, or
    /// damaged data (data error)"). Passwords never appear in a reason.
    ErrorCode read(ArchiveIterator it, Buffer& buffer, const std::string& password) const;
    ErrorCode readChunks(ArchiveIterator it, const ChunkSink& sink, const std::string& password) const;
    ///@}

    // --- Entry attributes --------------------------------------------------

    /// Sets the permission bits (mode & 07777) the entry at the iterator's
    /// index is written with, keeping its kind (folder, symbolic link or
    /// regular file); they take the place of those a file buffer's file would
    /// give. Pending until the archive is written. ArchiveClosed; InvalidArgument for an
    /// index outside the table; EntryDeleted for a removed entry.
    ErrorCode setMode(ArchiveIterator it, std::uint32_t mode);

    /// Sets the modification time the entry at the iterator's index is written
    /// with: in its MS-DOS fields (local time in the zone the C library last
    /// read, see the guide's "time zone"; in steps of 2 seconds, 1980 to
    /// 2107; a time outside is written as the nearer end) and in an extended
    /// timestamp field (UTC, to the second, 1901 to 2106; none outside) that
    /// replaces any other time field; it takes the place of a file buffer's
    /// file time. Pending until the archive is written. Errors as setMode(),
    /// and CompressionNotSupported for an entry kept from the file that
    /// setEncryption() gave Traditional (see there).
    ErrorCode setModified(ArchiveIterator it, std::time_t modified);

    // --- The reason for a failure -------------------------------------------

    /// The reason for the last failure of an operation on this archive (or
    /// of Buffer::createFromLibZipFile reading it), beside its ErrorCode:
    /// errno's text for failures to open, read, write, rename or create the
    /// temporary file ("Permission denied"); zlib's message for a corrupt
    /// compressed stream ("data error"); libzip's own wording for conditions
    /// that no ErrorCode names, such as an encrypted entry read without a
    /// password ("No password provided"); "no such entry", "no entry at
    /// index N" or "the entry was removed" for an entry argument refused. ""
    /// when the failure came with no reason or nothing failed yet. Names in
    /// it are escaped (see the class). Shared by all handles of the archive.
    std::string getErrorReason() const;

    /// The last failure as a program would print it: the archive's path
    /// (while it is open), the entry and the file it concerns (a file
    /// buffer's, or the path open() was given), the code's text and the
    /// reason, those there are joined by ": ", such as "photos.zip:
    /// notes.txt: /srv/notes.txt: Can't open file: No such file or
    /// directory". The entry of a position find() gave for a name no live
    /// entry has is that name ("photos.zip: missing.txt: Invalid argument:
    /// no such entry"). The code's text is toString()'s without the words for
    /// no error it ends in ("Write error", not "Write error: Success").
    /// Names and paths are escaped (see the class). "" when the last member
    /// that answers an ErrorCode succeeded. Shared by all handles of the
    /// archive.
    std::string getErrorMessage() const;

    /// libzip's own error number (ZIP_ER_*, including those beyond the 24
    /// that ErrorCode names, such as ZIP_ER_NOPASSWD) for the last failure;
    /// 0 when that failure was this library's own finding (ArchiveClosed, a
    /// refused argument) or nothing failed yet.
    int getLibzipError() const;

    // --- Iteration ---------------------------------------------------------

    /// The live entry with exactly this name, or an iterator at -1 (equal to
    /// rend(), never valid) when there is none (a name no entry can have
    /// included, as for exists) or the archive is closed. Such an iterator
    /// keeps the name until it steps, so a member given it names that name
    /// in its failure (getErrorMessage()).
    ///
    /// The result says whether the name was found through isValid(), not as
    /// a condition: an iterator converts to its index (operator int), so
    /// `if (archive.find(name))` tests index != 0, true for a name not found
    /// (-1) and false for the entry at index 0. exists(name) says whether a
    /// live entry has the name; find(name).isValid() says it and gives the
    /// position.
    ArchiveIterator find(const std::string& name) const;

    /// As find(const std::string&), for a std::string_view.
    // Defined in ArchiveIterator.h, where ArchiveIterator is complete
    // whichever header comes first.
    template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int> = 0>
    ArchiveIterator find(Name name) const;

    /// The first live entry, forwards; equal to end() when there is none.
    ArchiveIterator begin() const;

    /// One past the last index, forwards. A snapshot: it does not move when
    /// entries are added.
    ArchiveIterator end() const;

    /// The last live entry, backwards; equal to rend() when there is none.
    ArchiveIterator rbegin() const;

    /// Index -1, backwards.
    ArchiveIterator rend() const;

private:
    friend class ArchiveIterator;
    friend class Buffer;
    friend struct EntryStreamData;

    void incr();
    void decr();
    // The size of libzip's entry table: live entries, removed ones that keep
    // their index until the archive is written, and added ones.
    int sizeIncludingRemovedFiles() const;
    zip* getZipArchive();
    // For the result of a libzip call that answers -1 on failure: libzip's
    // recorded error for -1, NoError for anything else.
    ErrorCode convertToErrorCode(int result);
    // The libzip source for an entry's new content from buffer (null when a
    // file buffer's file cannot be read now).
    zip_source* sourceForContent(const Buffer& buffer);
    bool isLiveIndex(int index) const;
    // The entry a failure of a member given it concerns: the entry's name,
    // or the name a find() that found nothing was asked for.
    std::string entryNamed(const ArchiveIterator& it) const;
    // Keeps the reason for a failed result on the record and returns it.
    ErrorCode noted(ErrorCode result) const;
    // Whether the entry at index has new content not written yet.
    bool hasPendingContent(int index) const;
    // The password a read decrypts with now, or null.
    const char* passwordForReads() const;
    ErrorCode openFilesystemPath(const std::filesystem::path& path, bool create, OpenCheck check);
    // open() but for memory that runs out in its own steps.
    ErrorCode openPath(const std::string& path, bool create, OpenCheck check);

    // The members behind the templates of streaming writes.
    ErrorCode addReader(const std::string& name, ContentReader reader);
    ErrorCode addStream(const std::string& name, std::unique_ptr<std::istream> stream);
    ErrorCode replaceReader(ArchiveIterator it, ContentReader reader);
    ErrorCode replaceStream(ArchiveIterator it, std::unique_ptr<std::istream> stream);

    ArchiveData* d;
};

} // namespace Zip

#include "zip/ArchiveIterator.h"

namespace Zip {

// The iterator is taken by reference and the reader forwarded as it came,
// so that nothing here needs ArchiveIterator complete before it is used.
template <typename Reader, typename>
ErrorCode Archive::add(const std::string& name, Reader&& reader) {
    return addReader(name, std::forward<Reader>(reader));
}

template <typename Stream, typename>
ErrorCode Archive::add(const std::string& name, std::unique_ptr<Stream> stream) {
    return addStream(name, std::move(stream));
}

template <typename Reader, typename>
ErrorCode Archive::replace(const ArchiveIterator& it, Reader&& reader) {
    return replaceReader(it, std::forward<Reader>(reader));
}

template <typename Stream, typename>
ErrorCode Archive::replace(const ArchiveIterator& it, std::unique_ptr<Stream> stream) {
    return replaceStream(it, std::move(stream));
}

} // namespace Zip
