// Archive's members that read an entry's content: into a buffer (through
// Buffer::createFromLibZipFile) or piece by piece to a sink, with the
// archive's password or one given for the read. EntryReader.h reads.

#include "zip/Archive.h"

#include "ArchiveData.h"
#include "EntryReader.h"

namespace Zip {

namespace {

// Hands each piece to the caller's sink, which may stop the read.
class ChunkForwarder final : public detail::EntrySink {
public:
    explicit ChunkForwarder(const Archive::ChunkSink& sink) : sink(sink) {}

    ErrorCode begin(const zip_stat_t&) override { return ErrorCode::NoError; }

    ErrorCode take(const char* bytes, std::size_t size) override {
        return sink(bytes, size) ? ErrorCode::NoError : ErrorCode::WriteError;
    }

private:
    const Archive::ChunkSink& sink;
};

// The password of one read, in place of the default until the read ends.
class ReadPassword {
public:
    ReadPassword(const std::string*& slot, const std::string& password) : slot(slot) { slot = &password; }
    ~ReadPassword() { slot = nullptr; }
    ReadPassword(const ReadPassword&) = delete;
    ReadPassword& operator=(const ReadPassword&) = delete;

private:
    const std::string*& slot;
};

} // namespace

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer) const {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    if (d->zipArchive != nullptr) {
        const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index);
        if (checked.failed()) {
            buffer = Buffer();
            return d->failures.record(checked, d->zipArchive);
        }
    }
    ErrorCode result;
    // A failure is noted where the entry was read, with its reason.
    buffer = Buffer::createFromLibZipFile(*this, it, result);
    return result == ErrorCode::NoError ? noted(result) : result;
}

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer, const std::string& password) const {
    const ReadPassword given(d->readPassword, password);
    return read(it, buffer);
}

ErrorCode Archive::readChunks(ArchiveIterator it, const ChunkSink& sink, const std::string& password) const {
    const ReadPassword given(d->readPassword, password);
    return readChunks(it, sink);
}

ErrorCode Archive::readChunks(ArchiveIterator it, const ChunkSink& sink) const {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, d->zipArchive);
    }
    ChunkForwarder forwarder(sink);
    return d->failures.record(
        detail::readEntry(d->zipArchive, it.index, hasPendingContent(it.index), passwordForReads(), forwarder),
        d->zipArchive);
}

const char* Archive::passwordForReads() const {
    const std::string& password = d->readPassword != nullptr ? *d->readPassword : d->defaultPassword;
    return password.empty() ? nullptr : password.c_str();
}

bool Archive::hasPendingContent(int index) const {
    return d->changes.hasContent(index);
}

} // namespace Zip
