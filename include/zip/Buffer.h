#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "zip/ErrorCode.h"
#include "zip/Export.h"

namespace Zip {

class Archive;
class ArchiveIterator;
struct BufferData;

/// A shared, reference-counted byte container: either bytes held in memory, or
/// a file on disk named by its path (a file buffer).
///
/// Copies share one record and never copy bytes. An in-memory buffer's bytes
/// never change after its factory made them, so their address stays valid for
/// the life of the record; that is what lets Archive::add and Archive::replace
/// hand them to libzip without a copy (the archive keeps its own handle until
/// it no longer needs them). A file buffer holds only its path until data()
/// or view() loads the file; an archive it is added to reads the file itself
/// when it is written, and never loads it into the buffer. The bytes each
/// load returned stay valid while any handle of the record exists, even after
/// later loads.
///
/// Paths are UTF-8 byte strings, handed to the platform unchanged (on Windows
/// converted to its UTF-16 names). The factories that take a std::string_view
/// or a std::filesystem::path are templates that accept exactly that type, so
/// a string literal, a const char* and a std::string still call the
/// std::string ones.
///
/// Thread safety: none. All handles of one record, including those an archive
/// keeps, must be used from one thread at a time.
class ZIPKIT_API Buffer {
public:
    /// An empty in-memory buffer with a record of its own.
    Buffer();
    /// Shares other's record; no byte is copied.
    Buffer(const Buffer& other);
    ~Buffer();
    /// Shares other's record; assigning a handle of the same record changes
    /// nothing.
    Buffer& operator=(const Buffer& other);

    /// As data(ErrorCode&), discarding the error.
    const char* data() const;

    /// The address of the bytes, followed by a zero byte. For a file buffer the
    /// regular file is read again, byte for byte and to its end whatever size
    /// it reports (as /proc files report 0), on every call; bytes that differ
    /// from the last load become every handle's bytes, and the ones returned
    /// before stay where they were until the record's last handle goes (so
    /// a file that keeps changing is held once per change seen). Past the
    /// bytes come zeros up to the longest load before, so a length taken
    /// before the file shrank is still safe to read. Returns null for a file
    /// buffer whose path is not a regular file that can be opened (error
    /// NoSuchFile; a folder, FIFO or device counts as none) or that holds
    /// 2 GiB or more (InvalidArgument); the bytes loaded before then stay, and
    /// so does size(). error is written only on failure.
    const char* data(ErrorCode& error) const;

    /// As view(ErrorCode&), discarding the error.
    std::string_view view() const;

    /// The bytes and their length from one call: data(error) and the length
    /// that load left, so a file buffer's bytes and count always agree (as
    /// std::string(b.data(), b.size()) cannot promise, since C++ may call
    /// size() before data() has loaded the file). An empty view whose data()
    /// is null when data(error) fails, with the same errors.
    std::string_view view(ErrorCode& error) const;

    /// errno's text for the last failure of data() on this buffer's record
    /// ("No such file or directory", "Permission denied"); "" when it came
    /// with none or nothing failed yet.
    std::string getErrorReason() const;

    /// The number of bytes in memory, never taken from the file on disk: for
    /// a file buffer 0 until data() or view() has loaded it, then the length
    /// loaded last (copies share it). So size() == 0 tells that a file buffer
    /// was never read into memory, as one only added to an archive never is;
    /// and std::string(b.data(), b.size()) may get 0 bytes of a file buffer
    /// not loaded before, or the count of an earlier load, when the compiler
    /// calls size() first: take view() for the bytes and their count at once.
    /// An in-memory buffer of 2 GiB or more, which an int cannot count,
    /// answers -1: use length().
    int size() const;

    /// The number of bytes in memory, however many: the same as size() below
    /// 2 GiB. Archive::add and Archive::replace write this many of an
    /// in-memory buffer.
    std::size_t length() const;

    /// Whether no byte is in memory, size() == 0: true for a file buffer
    /// until it has been loaded.
    bool isEmpty() const;

    /// The path of a file buffer; "" for an in-memory buffer.
    std::string filename() const;

    /// A new in-memory buffer holding a copy of text.
    static Buffer createFromString(const std::string& text);

    /// A new in-memory buffer holding a copy of length bytes at bytes. A
    /// negative length makes std::string throw std::length_error.
    static Buffer createFromString(const char* bytes, int length);

    /// A new in-memory buffer holding a copy of text's bytes, however many.
    template <class Text, std::enable_if_t<std::is_same_v<Text, std::string_view>, int> = 0>
    static Buffer createFromString(Text text) {
        return createFromBytes(text);
    }

    /// A new file buffer naming path, which is not opened, looked at or read
    /// here; its size() is 0 until data() or view() loads it. An empty path
    /// gives an ordinary empty in-memory buffer.
    static Buffer createFromFile(const std::string& path);

    /// As createFromFile(const std::string&), for a std::filesystem::path: on
    /// Windows the buffer reads the file its UTF-16 name names. filename() gives
    /// the path's UTF-8. On Windows a name holding an unpaired surrogate, which
    /// UTF-8 cannot carry, names no file: data() then fails with EILSEQ's
    /// reason ("Illegal byte sequence") and Archive::add with InvalidArgument.
    template <class Path, std::enable_if_t<std::is_same_v<Path, std::filesystem::path>, int> = 0>
    static Buffer createFromFile(const Path& path) {
        return createFromFilesystemPath(path);
    }

    /// A new in-memory buffer holding the uncompressed content of the entry at
    /// the iterator's index in archive (the iterator's own archive is not
    /// used). On failure returns a new empty buffer and sets error:
    /// ArchiveClosed without calling libzip; InvalidArgument for an index
    /// outside the entry table or an entry of 2 GiB or more; EntryChanged for
    /// an entry added or replaced and not yet written; CrcError for data that
    /// fails its checksum; Inconsistent for content that goes on beyond its
    /// declared size, read no further than that size; or another converted
    /// libzip error. error is written only on failure.
    static Buffer createFromLibZipFile(Archive archive, ArchiveIterator it, ErrorCode& error);

private:
    friend class Archive;

    bool isFileBuffer() const;
    static Buffer createFromBytes(std::string_view bytes);
    static Buffer createFromFilesystemPath(const std::filesystem::path& path);
    void incr();
    void decr();

    BufferData* d;
};

} // namespace Zip
