// EntryStream: an entry pulled through zip_fread, or through a
// Deflate64Reader for Deflate64, with the declared size as a limit; and the
// std::istream over it.

#include "zip/EntryStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <streambuf>

#include <zip.h>

#include "ArchiveData.h"
#include "Deflate64Entry.h"
#include "EntryReader.h"
#include "Libzip.h"

namespace Zip {

namespace {

constexpr std::size_t streamPieceSize = std::size_t{1} << 16;

// Fills the istream's buffer through the entry's read(); a failure marks the
// istream bad, so it never passes for the end.
class PieceBuffer final : public std::streambuf {
public:
    void attach(EntryStream& owner, std::istream& stream) {
        entry = &owner;
        shown = &stream;
    }

    // Drops what the istream had not taken yet, which belongs to the entry
    // open before.
    void forget() { setg(piece, piece, piece); }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::ptrdiff_t n = entry->read(piece, sizeof piece);
        if (n <= 0) {
            if (n < 0) {
                shown->setstate(std::ios::badbit);
            }
            return traits_type::eof();
        }
        setg(piece, piece, piece + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    EntryStream* entry = nullptr;
    std::istream* shown = nullptr;
    char piece[streamPieceSize];
};

} // namespace

// The entry a stream has open, and how far its reads went.
struct EntryStreamData {
    explicit EntryStreamData(EntryStream& owner) : stream(&pieces) { pieces.attach(owner, stream); }
    EntryStreamData(const EntryStreamData&) = delete;
    EntryStreamData& operator=(const EntryStreamData&) = delete;
    ~EntryStreamData() { closeEntry(); }

    ErrorCode open(const Archive& archive, const ArchiveIterator& it, const std::string* password);
    std::ptrdiff_t read(char* bytes, std::size_t size);
    bool isOpen() const { return file != nullptr || deflate64 != nullptr; }

    // The entry first, then the handle, which may be the archive's last.
    void closeEntry() {
        if (file != nullptr) {
            zip_fclose(file);
            file = nullptr;
        }
        deflate64.reset();
        piece = nullptr;
        pieceLeft = 0;
        archive.reset();
        openedOn = nullptr;
        ended = false;
    }

    void rewound() {
        failure = ErrorCode::NoError;
        pieces.forget();
        stream.clear();
    }

    ErrorCode failedOpen(Archive& held, const std::string& name, const detail::Outcome& outcome) {
        const detail::FailureRecord::Subject subject(held.d->failures, name);
        return failure = held.d->failures.record(outcome, held.d->zipArchive);
    }

    // Records the failure on the archive, naming the entry, as the archive's
    // own reads do (with their hint at a wrong password); every later read
    // fails too.
    std::ptrdiff_t failed(const detail::Outcome& outcome) {
        ArchiveData& record = *archive->d;
        const detail::FailureRecord::Subject subject(record.failures, name);
        zip_t* za = record.zipArchive == openedOn ? openedOn : nullptr;
        failure = record.failures.record(detail::withPasswordHint(za, declared, outcome), za);
        return -1;
    }

    std::ptrdiff_t readThroughLibzip(char* bytes, std::size_t size);
    std::ptrdiff_t readDeflate64(char* bytes, std::size_t size);

    std::optional<Archive> archive;
    // The libzip handle the entry was opened on: once the archive has
    // another or none, it was closed under the stream, and the entry's
    // sources answer nothing but ZIP_ER_ZIPCLOSED.
    zip_t* openedOn = nullptr;
    std::string name;
    // The entry as libzip reads it, or as the library's own inflater does.
    zip_file_t* file = nullptr;
    std::unique_ptr<detail::Deflate64Reader> deflate64;
    // What is left of the Deflate64 reader's last piece.
    const char* piece = nullptr;
    std::size_t pieceLeft = 0;
    // What libzip declares of the entry, and the declared size, when libzip
    // knows it: the limit of the content.
    zip_stat_t declared{};
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t position = 0;
    bool ended = false;
    ErrorCode failure;
    PieceBuffer pieces;
    std::istream stream;
};

ErrorCode EntryStreamData::open(const Archive& given, const ArchiveIterator& it, const std::string* password) {
    closeEntry();
    rewound();
    Archive held = given;
    const int index = static_cast<int>(it);
    const std::string entryName = held.getName(it);
    zip_t* za = held.d->zipArchive;
    if (const detail::Outcome checked = detail::checkEntryArgument(za, index); checked.failed()) {
        return failedOpen(held, entryName, checked);
    }
    if (held.hasPendingContent(index)) {
        return failedOpen(held, entryName, detail::Outcome{ErrorCode::EntryChanged, std::nullopt});
    }
    // As readEntry: where libzip declares nothing, its open has the word.
    zip_stat_init(&declared);
    if (zip_stat_index(za, detail::entryIndex(index), 0, &declared) != 0) {
        zip_stat_init(&declared);
    }
    // As the archive's reads with a password: "" stands for none. libzip
    // copies it for the decryption.
    const char* decryption = password == nullptr ? held.passwordForReads()
                             : password->empty() ? nullptr
                                                 : password->c_str();
    if (detail::isDeflate64(declared)) {
        deflate64 = detail::Deflate64Reader::open(za, index, declared, decryption);
    } else {
        file = zip_fopen_index_encrypted(za, detail::entryIndex(index), 0, decryption);
    }
    if (!isOpen()) {
        return failedOpen(held, entryName, detail::Outcome{detail::lastError(za), std::nullopt});
    }
    archive = held;
    openedOn = za;
    name = entryName;
    limit = (declared.valid & ZIP_STAT_SIZE) != 0 ? declared.size : UINT64_MAX;
    position = 0;
    return held.noted(ErrorCode::NoError);
}

std::ptrdiff_t EntryStreamData::read(char* bytes, std::size_t size) {
    if (!isOpen()) {
        failure = ErrorCode::InvalidArgument;
        return -1;
    }
    if (failure != ErrorCode::NoError) {
        return -1;
    }
    if (size == 0 || ended) {
        return 0;
    }
    if (archive->d->zipArchive != openedOn) {
        return failed(detail::Outcome{ErrorCode::ZipClosed, std::nullopt});
    }
    return deflate64 != nullptr ? readDeflate64(bytes, size) : readThroughLibzip(bytes, size);
}

// libzip reads on past the declared size until the data ends, so one byte
// beyond the limit is asked for: content that goes on shows, and fails the
// read after the declared bytes.
std::ptrdiff_t EntryStreamData::readThroughLibzip(char* bytes, std::size_t size) {
    const std::uint64_t left = limit - position;
    const std::size_t asked = left < size ? static_cast<std::size_t>(left) + 1 : size;
    const zip_int64_t n = zip_fread(file, bytes, asked);
    if (n < 0) {
        // The file's error, with the system's or zlib's reason, goes to the
        // archive, where the record reads it.
        zip_error_t* reason = zip_file_get_error(file);
        zip_error_set(zip_get_error(openedOn), zip_error_code_zip(reason), zip_error_code_system(reason));
        return failed(detail::Outcome{detail::failure(zip_error_code_zip(reason)), std::nullopt});
    }
    if (n == 0) {
        ended = true;
        return 0;
    }
    const auto given = static_cast<std::uint64_t>(n);
    if (given > left) {
        if (left == 0) {
            return failed(detail::longerThanDeclared(limit));
        }
        position = limit;
        return static_cast<std::ptrdiff_t>(left);
    }
    position += given;
    return static_cast<std::ptrdiff_t>(n);
}

// The reader's pieces copied out; bytes before a failure or the end go out
// first, as libzip's reads give them.
std::ptrdiff_t EntryStreamData::readDeflate64(char* bytes, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        if (pieceLeft == 0 && !deflate64->next(piece, pieceLeft)) {
            pieceLeft = 0;
            if (filled > 0) {
                break;
            }
            if (deflate64->result().failed()) {
                return failed(deflate64->result());
            }
            ended = true;
            return 0;
        }
        const std::size_t copied = std::min(pieceLeft, size - filled);
        std::memcpy(bytes + filled, piece, copied);
        piece += copied;
        pieceLeft -= copied;
        filled += copied;
    }
    return static_cast<std::ptrdiff_t>(filled);
}

EntryStream::EntryStream() : d(new EntryStreamData(*this)) {}

EntryStream::~EntryStream() {
    delete d;
}

EntryStream::EntryStream(EntryStream&& other) : d(other.d) {
    other.d = new EntryStreamData(other);
    d->pieces.attach(*this, d->stream);
}

EntryStream& EntryStream::operator=(EntryStream&& other) {
    if (this != &other) {
        delete d;
        d = other.d;
        d->pieces.attach(*this, d->stream);
        other.d = new EntryStreamData(other);
    }
    return *this;
}

ErrorCode EntryStream::open(const Archive& archive, const ArchiveIterator& it) {
    return d->open(archive, it, nullptr);
}

ErrorCode EntryStream::open(const Archive& archive, const ArchiveIterator& it, const std::string& password) {
    return d->open(archive, it, &password);
}

std::ptrdiff_t EntryStream::read(char* bytes, std::size_t size) {
    return d->read(bytes, size);
}

ErrorCode EntryStream::error() const {
    return d->failure;
}

bool EntryStream::isOpen() const {
    return d->isOpen();
}

std::istream& EntryStream::stream() {
    return d->stream;
}

void EntryStream::close() {
    d->closeEntry();
    d->rewound();
}

} // namespace Zip
