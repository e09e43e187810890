#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <zip.h>

namespace Zip::detail {

// Content that a caller's reader delivers while the archive is written, of a
// size nobody knows before: shared by its libzip source and the archive's
// record of pending content, which asks it before a write whether it can be
// read from its start.
class StreamedContent {
public:
    using Reader = std::function<std::ptrdiff_t(char* bytes, std::size_t room)>;
    // Puts the content back at its start; false when it cannot.
    using Rewind = std::function<bool()>;

    StreamedContent(Reader reader, Rewind rewind, std::time_t added);

    // Whether the next write can read the content whole: a reader never
    // called yet, or one that has been rewound to its start.
    bool readyForWrite();

    // Why the last write's read failed; "" when it did not. libzip's code for
    // it: a read error, or out of memory.
    const std::string& failure() const { return failure_; }
    int failureCode() const { return failureCode_; }

    // Fills up to room bytes; -1 (with failure() set) when the reader failed,
    // threw, or claimed more than the room it was offered. The reader is
    // offered at least Archive::minimumReaderRoom: for a smaller room it
    // fills a piece of that size here, handed out over the next reads.
    std::ptrdiff_t read(char* bytes, std::size_t room);

    std::time_t added() const { return added_; }

    // The callback asked before each piece whether to stop the write (null:
    // never); it outlives the write it is set for.
    void askBeforeEachPiece(const std::function<bool()>* cancel) { cancel_ = cancel; }
    bool cancelled() const { return cancel_ != nullptr && (*cancel_)(); }

private:
    Reader reader_;
    Rewind rewind_;
    std::time_t added_;
    // Calls the reader, catching what it throws.
    std::ptrdiff_t readFromReader(char* bytes, std::size_t room);

    // The reader was called since it was last at its start.
    bool started_ = false;
    // What the reader delivered beyond a small room, from heldFrom_ on.
    std::vector<char> held_;
    std::size_t heldFrom_ = 0;
    std::string failure_;
    int failureCode_ = ZIP_ER_READ;
    const std::function<bool()>* cancel_ = nullptr;
};

// The content's reason when a write finds it cannot be read again.
extern const char* const contentReadBefore;

// A libzip source of content read through reader when the archive is
// written; its stat has no size, so libzip compresses (and encrypts) it as it
// reads. Null when libzip cannot make the source.
zip_source_t* createReaderSource(zip_t* za, const std::shared_ptr<StreamedContent>& content);

// Content read from stream, which is owned with it. A stream that can report
// and seek to its position is rewound to where it stood now for a second
// write; any other can be read once.
std::shared_ptr<StreamedContent> streamContent(std::unique_ptr<std::istream> stream, std::time_t added);

} // namespace Zip::detail
