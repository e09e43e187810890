#pragma once

// What is pending for each entry until the archive is written or its changes
// are discarded, in one record per entry (as libzip keeps its own changes
// beside each entry): new content, a chosen compression, a set time. An
// attribute the archive has to remember is one field here, put back in
// reapplyAfterNewContent if new content makes libzip drop it; removing an
// entry or writing the archive drops its whole record.

#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <zip.h>

#include "zip/Buffer.h"

#include "CompressionChoice.h"

namespace Zip::detail {

struct CompressingEntry;
class StreamedContent;

// An entry's new content: the caller's buffer, kept alive while libzip may
// still read it, and the libzip source made from it (owned by libzip; kept
// here so the entry can be rebuilt around it).
struct EntryContent {
    Buffer buffer;
    zip_source_t* source = nullptr;
    // Set once a close put a compressing source (which reads as the content
    // outside a write) in the content's place: source is that one then, and
    // the next close attaches it again.
    CompressingEntry* compressing = nullptr;
    // Content a caller's reader or stream delivers at the write.
    std::shared_ptr<StreamedContent> streamed;
};

struct EntryChange {
    // No source: the entry keeps the content it has in the file.
    EntryContent content;
    // Chosen for this entry; else new content takes the archive's default.
    std::optional<CompressionChoice> compression;
    // Set by the caller; kept to be put back after new content.
    std::optional<std::time_t> modified;
    // Given traditional encryption, whose check byte libzip 1.7.3 makes from
    // the time of the content's source: a set time reaches it only through
    // new content (stampEntryTime).
    bool traditionallyEncrypted = false;

    bool hasContent() const { return content.source != nullptr; }
    bool isEmpty() const { return !hasContent() && !compression && !modified && !traditionallyEncrypted; }

    // Puts back what libzip drops with the old content (the extra fields
    // that carry a set time); the content is written either way.
    void reapplyAfterNewContent(zip_t* za, int index) const;
};

class EntryChanges {
public:
    using Table = std::map<int, EntryChange>;

    // The record of the entry at index, made empty when there is none.
    EntryChange& of(int index) { return table[index]; }
    const EntryChange* find(int index) const;
    bool hasContent(int index) const;

    // The entry's new content is gone (replaced by libzip, or lost on the
    // way): its buffer is no longer read.
    void contentGone(int index);
    // The entry was removed: nothing of it is written.
    void removed(int index) { table.erase(index); }
    // Everything was written or discarded.
    void clear() { table.clear(); }

    Table::iterator begin() { return table.begin(); }
    Table::iterator end() { return table.end(); }
    Table::const_iterator begin() const { return table.begin(); }
    Table::const_iterator end() const { return table.end(); }

private:
    Table table;
};

} // namespace Zip::detail
