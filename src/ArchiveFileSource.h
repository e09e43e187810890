#pragma once

#include <memory>
#include <string>

#include <zip.h>

namespace Zip::detail {

struct JournalView;

// What the last write of an archive's file did.
enum class WritePath { None, Appended, Rewritten, Removed };

// What an archive asks of its file's writes, and what the last one did.
struct FileWrites {
    // Whether a write syncs the file (and its folder) before it is done.
    bool durable = true;
    // Whether a write that only adds entries (or changes the archive
    // comment) may append in place; the rewrite is taken otherwise.
    bool inPlace = true;
    // Set by a write that succeeded; the archive resets it before each.
    WritePath path = WritePath::None;
    // Why libzip's offer of an append in place was declined, if it was.
    std::string declined;
    // Set when the append found another writer changing the file: the write
    // is then refused, not taken as a rewrite over that writer's.
    bool anotherWriter = false;
};

// The libzip source of an archive's own file, in the place of libzip's file
// source: it reads the file through libzip's, and writes a new archive
// durably (DurableFile.h), so that once a close answers NoError the new
// archive survives a crash or a power loss, and a crash before leaves the old
// one; an archive whose entries are all removed is deleted the same way. A
// write that only adds entries (and maybe changes the archive comment)
// appends them in place instead (AppendJournal.h), where the platform can.
// writes, read and set at each write, outlives the source.
// A path naming something that is no regular file gets libzip's own source,
// which refuses to write it. Null, with error set, where libzip's would be.
// With a view, the archive is read as the journal of an interrupted append
// describes it (AppendJournal.h), not as the file holds it.
zip_source_t* createArchiveFileSource(const std::string& path, FileWrites* writes, zip_error_t* error,
                                      const std::shared_ptr<const JournalView>& view = nullptr);

} // namespace Zip::detail
