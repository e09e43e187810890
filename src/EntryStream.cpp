// EntryStream: an entry's content pulled from the decoder openEntryContent
// gives (EntryReader.h), and the std::istream over it.

#include "zip/EntryStream.h"

#include <memory>
#include <optional>
#include <streambuf>

#include <zip.h>

#include "ArchiveData.h"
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
    bool isOpen() const { return content != nullptr; }

    // The entry first, then the handle, which may be the archive's last.
    void closeEntry() {
        content.reset();
        archive.reset();
        openedOn = nullptr;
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

    std::optional<Archive> archive;
    // The libzip handle the entry was opened on: once the archive has
    // another or none, it was closed under the stream, and the entry's
    // sources answer nothing but ZIP_ER_ZIPCLOSED.
    zip_t* openedOn = nullptr;
    std::string name;
    // What libzip declares of the entry.
    zip_stat_t declared{};
    std::unique_ptr<detail::CheckedContent> content;
    ErrorCode failure;
    PieceBuffer pieces;
    std::istream stream;
};

ErrorCode EntryStreamData::open(const Archive& given, const ArchiveIterator& it, const std::string* password) {
    closeEntry();
    rewound();
    Archive held = given;
    const int index = static_cast<int>(it);
    const std::string entryName = held.entryNamed(it);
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
    if (const detail::Outcome opened = detail::openEntryContent(za, index, declared, decryption, content);
        opened.failed()) {
        return failedOpen(held, entryName, opened);
    }
    archive = held;
    openedOn = za;
    name = entryName;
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
    if (size == 0 || content->finished()) {
        return 0;
    }
    if (archive->d->zipArchive != openedOn) {
        return failed(detail::Outcome{ErrorCode::ZipClosed, std::nullopt});
    }
    const std::ptrdiff_t n = content->fill(bytes, size);
    return n < 0 ? failed(content->failure()) : n;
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
