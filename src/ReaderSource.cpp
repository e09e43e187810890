#include "ReaderSource.h"

#include <algorithm>
#include <new>
#include <utility>

#include "zip/Archive.h"

#include "ErrorReason.h"
#include "SourceCallbacks.h"

namespace Zip::detail {

const char* const contentReadBefore = "the entry's content was read by an earlier write and cannot be read again";

StreamedContent::StreamedContent(Reader reader, Rewind rewind, std::time_t added)
    : reader_(std::move(reader)), rewind_(std::move(rewind)), added_(added) {}

bool StreamedContent::readyForWrite() {
    failure_.clear();
    if (!started_) {
        return true;
    }
    bool rewound = false;
    try {
        rewound = rewind_ && rewind_();
    } catch (...) {
        rewound = false;
    }
    if (!rewound) {
        return false;
    }
    started_ = false;
    held_.clear();
    heldFrom_ = 0;
    return true;
}

std::ptrdiff_t StreamedContent::readFromReader(char* bytes, std::size_t room) {
    std::ptrdiff_t n = -1;
    // A caller's exception must not unwind through libzip's C frames.
    try {
        n = reader_(bytes, room);
    } catch (...) {
        failure_ = whatWasThrown("the content reader");
        failureCode_ = failure_.empty() ? ZIP_ER_MEMORY : ZIP_ER_READ;
        return -1;
    }
    if (n < 0 || static_cast<std::size_t>(n) > room) {
        failure_ = "the content reader failed";
        failureCode_ = ZIP_ER_READ;
        return -1;
    }
    return n;
}

std::ptrdiff_t StreamedContent::read(char* bytes, std::size_t room) {
    started_ = true;
    if (heldFrom_ == held_.size()) {
        if (room >= Archive::minimumReaderRoom) {
            return readFromReader(bytes, room);
        }
        // libzip, or a chunk being topped up, asks for less than a reader
        // may need for one record.
        try {
            held_.resize(Archive::minimumReaderRoom);
        } catch (const std::bad_alloc&) {
            failure_ = "out of memory for the content reader's room";
            failureCode_ = ZIP_ER_MEMORY;
            return -1;
        }
        const std::ptrdiff_t n = readFromReader(held_.data(), held_.size());
        held_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        heldFrom_ = 0;
        if (n <= 0) {
            return n;
        }
    }
    const std::size_t n = std::min(room, held_.size() - heldFrom_);
    std::copy_n(held_.data() + heldFrom_, n, bytes);
    heldFrom_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

namespace {

// Opening a content read before is refused: the archive checks that before
// it writes, so only a second read within one write could ask, and it would
// get a short entry.
class ReaderSourceState final : public SourceState {
public:
    explicit ReaderSourceState(std::shared_ptr<StreamedContent> content) : content(std::move(content)) {}

    zip_int64_t open() { return 0; }

    zip_int64_t read(void* data, zip_uint64_t length) {
        // libzip asks for a cancel only between entries when it knows no
        // size; asked here, before the reader is, a cancel stops the write
        // within the entry (and before its first piece leaves it unread).
        if (content->cancelled()) {
            return failWith(ZIP_ER_CANCELLED);
        }
        const std::ptrdiff_t n = content->read(static_cast<char*>(data), static_cast<std::size_t>(length));
        return n < 0 ? failWith(content->failureCode()) : static_cast<zip_int64_t>(n);
    }

    zip_int64_t close() { return 0; }

    // Only the time is known before the content is read, as for memory: the
    // time of the add.
    zip_int64_t stat(zip_stat_t& stat) {
        zip_stat_init(&stat);
        stat.mtime = content->added();
        stat.valid |= ZIP_STAT_MTIME;
        return 0;
    }

    static zip_int64_t supported() {
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    }

private:
    std::shared_ptr<StreamedContent> content;
};

} // namespace

zip_source_t* createReaderSource(zip_t* za, const std::shared_ptr<StreamedContent>& content) {
    return createSourceOf(za, std::make_unique<ReaderSourceState>(content));
}

std::shared_ptr<StreamedContent> streamContent(std::unique_ptr<std::istream> stream, std::time_t added) {
    std::shared_ptr<std::istream> owned(std::move(stream));
    // A stream that cannot tell its position (a pipe, say) cannot go back to
    // it either.
    std::istream::pos_type start(-1);
    try {
        start = owned->tellg();
    } catch (...) {
        start = std::istream::pos_type(-1);
    }
    StreamedContent::Rewind rewind;
    if (start != std::istream::pos_type(-1)) {
        rewind = [owned, start] {
            owned->clear();
            owned->seekg(start);
            return !owned->fail();
        };
    }
    auto reader = [owned](char* bytes, std::size_t room) -> std::ptrdiff_t {
        owned->read(bytes, static_cast<std::streamsize>(room));
        // Reaching the end sets failbit beside eofbit; anything else failed.
        if (owned->bad() || (owned->fail() && !owned->eof())) {
            return -1;
        }
        return static_cast<std::ptrdiff_t>(owned->gcount());
    };
    return std::make_shared<StreamedContent>(std::move(reader), std::move(rewind), added);
}

} // namespace Zip::detail
