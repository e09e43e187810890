#include "LibzipQuirks.h"

#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "Libzip.h"
#include "SourceCallbacks.h"

namespace Zip::detail {

namespace {

// NoError for a libzip call that answered 0, its recorded error otherwise.
ErrorCode resultOf(zip_t* za, int result) {
    return result == 0 ? ErrorCode(ErrorCode::NoError) : lastError(za);
}

std::string entryComment(zip_t* za, zip_uint64_t entry) {
    zip_uint32_t length = 0;
    const char* bytes = zip_file_get_comment(za, entry, &length, ZIP_FL_ENC_RAW);
    return bytes != nullptr ? std::string(bytes, length) : std::string();
}

ErrorCode setComment(zip_t* za, zip_uint64_t entry, const std::string& comment) {
    const char* bytes = comment.empty() ? nullptr : comment.data();
    return resultOf(za, zip_file_set_comment(za, entry, bytes, static_cast<zip_uint16_t>(comment.size()), 0));
}

// Gives the entry new content from source, without the extra fields of the
// old content, which libzip 1.11 drops itself and 1.7.3 keeps; unzip prefers
// their Unix time to the entry's own. The entry's time is then the source's,
// taken when the archive is written.
ErrorCode giveNewContent(zip_t* za, zip_uint64_t entry, zip_source_t* source) {
    if (zip_file_extra_field_delete(za, entry, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0 ||
        zip_file_replace(za, entry, source, 0) != 0) {
        return lastError(za);
    }
    return ErrorCode::NoError;
}

// Moves the live entry holding a name out of its way, under a name no entry
// has, and gives the name back when asked or at the latest when destroyed.
class NameParking {
public:
    NameParking(zip_t* za, const std::string& name) : za(za), name(name) {}
    NameParking(const NameParking&) = delete;
    NameParking& operator=(const NameParking&) = delete;
    ~NameParking() { giveBack(); }

    ErrorCode park() {
        const zip_int64_t holder = zip_name_locate(za, name.c_str(), 0);
        if (holder < 0) {
            return ErrorCode::NoError;
        }
        std::string parked = name;
        do {
            // Control characters and a prefix rather than a suffix: the
            // trailing '/' that marks a folder stays where libzip looks.
            parked.insert(0, "\x01zipkit-parked:");
        } while (zip_name_locate(za, parked.c_str(), 0) >= 0);
        if (zip_file_rename(za, static_cast<zip_uint64_t>(holder), parked.c_str(), 0) != 0) {
            return lastError(za);
        }
        parkedIndex = holder;
        return ErrorCode::NoError;
    }

    ErrorCode giveBack() {
        if (parkedIndex < 0) {
            return ErrorCode::NoError;
        }
        const zip_uint64_t holder = static_cast<zip_uint64_t>(parkedIndex);
        parkedIndex = -1;
        return resultOf(za, zip_file_rename(za, holder, name.c_str(), 0));
    }

private:
    zip_t* za;
    const std::string& name;
    zip_int64_t parkedIndex = -1;
};

// An entry reverted to its record in the file, owed its current name and
// pending content: they go back when asked, or at the latest when destroyed.
// Reverting drops libzip's reference on the content's source, so a reference
// of its own keeps the source until it is given back.
class RevertedEntry {
public:
    RevertedEntry(zip_t* za, zip_uint64_t entry, std::string currentName, zip_source_t*& pendingContent)
        : za(za), entry(entry), currentName(std::move(currentName)), pendingContent(pendingContent) {}
    RevertedEntry(const RevertedEntry&) = delete;
    RevertedEntry& operator=(const RevertedEntry&) = delete;
    ~RevertedEntry() { restore(); }

    ErrorCode revert() {
        if (pendingContent != nullptr) {
            zip_source_keep(pendingContent);
        }
        if (zip_unchange(za, entry) != 0) {
            const ErrorCode failed = lastError(za);
            // Nothing was reverted, and libzip still holds the content.
            zip_source_free(pendingContent);
            return failed;
        }
        owed = true;
        return ErrorCode::NoError;
    }

    // The first failure to put something back; each step is tried anyway.
    ErrorCode restore() {
        if (!owed) {
            return ErrorCode::NoError;
        }
        owed = false;
        ErrorCode result;
        const char* name = zip_get_name(za, entry, ZIP_FL_ENC_RAW);
        if (name == nullptr || currentName != name) {
            result = resultOf(za, zip_file_rename(za, entry, currentName.c_str(), 0));
        }
        if (pendingContent == nullptr) {
            return result;
        }
        if (const ErrorCode lost = giveNewContent(za, entry, pendingContent); lost != ErrorCode::NoError) {
            zip_source_free(pendingContent);
            pendingContent = nullptr;
            if (result == ErrorCode::NoError) {
                result = lost;
            }
        }
        return result;
    }

private:
    zip_t* za;
    zip_uint64_t entry;
    std::string currentName;
    zip_source_t*& pendingContent;
    bool owed = false;
};

// A live entry's comment, removed before new content arrives and put back
// when asked, or at the latest when destroyed, unless the content arrived.
class ClearedComment {
public:
    ClearedComment(zip_t* za, int index, zip_source_t*& pendingContent)
        : za(za), index(index), pendingContent(pendingContent), comment(entryComment(za, entryIndex(index))) {}
    ClearedComment(const ClearedComment&) = delete;
    ClearedComment& operator=(const ClearedComment&) = delete;
    ~ClearedComment() { putBack(); }

    ErrorCode clear() {
        if (comment.empty()) {
            return ErrorCode::NoError;
        }
        const ErrorCode result = setEntryComment(za, index, nullptr, 0, pendingContent);
        owed = result == ErrorCode::NoError;
        return result;
    }

    ErrorCode putBack() {
        if (!owed) {
            return ErrorCode::NoError;
        }
        owed = false;
        return setEntryComment(za, index, comment.data(), static_cast<zip_uint16_t>(comment.size()), pendingContent);
    }

    void forget() { owed = false; }

private:
    zip_t* za;
    int index;
    zip_source_t*& pendingContent;
    std::string comment;
    bool owed = false;
};

} // namespace

ErrorCode checkLiveEntry(zip_t* za, int index) {
    if (za == nullptr) {
        return ErrorCode::ArchiveClosed;
    }
    if (index < 0 || index >= zip_get_num_entries(za, 0)) {
        return ErrorCode::InvalidArgument;
    }
    return isLiveEntry(za, index) ? ErrorCode::NoError : ErrorCode::EntryDeleted;
}

ErrorCode renameEntry(zip_t* za, int index, const std::string& newName) {
    const char* oldName = zip_get_name(za, entryIndex(index), 0);
    if (newName.empty() || oldName == nullptr || *oldName == '\0') {
        return ErrorCode::InvalidArgument;
    }
    return resultOf(za, zip_file_rename(za, entryIndex(index), newName.c_str(), 0));
}

ErrorCode setEntryComment(zip_t* za, int index, const char* bytes, zip_uint16_t length,
                          zip_source_t*& pendingContent) {
    const zip_uint64_t entry = entryIndex(index);
    const char* unchangedName = zip_get_name(za, entry, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
    if (unchangedName == nullptr) {
        // Added since opening: nothing is shared with a record from the file.
        return resultOf(za, zip_file_set_comment(za, entry, bytes, length, 0));
    }
    const std::string originalName = unchangedName;
    const char* currentName = zip_get_name(za, entry, ZIP_FL_ENC_RAW);
    if (currentName == nullptr) {
        return lastError(za);
    }
    const std::string previousComment = entryComment(za, entry);

    // Reverting brings the original name back; an entry holding it now steps
    // aside meanwhile.
    NameParking parking(za, originalName);
    if (originalName != currentName) {
        if (const ErrorCode parked = parking.park(); parked != ErrorCode::NoError) {
            return parked;
        }
    }
    RevertedEntry reverted(za, entry, currentName, pendingContent);
    if (const ErrorCode failed = reverted.revert(); failed != ErrorCode::NoError) {
        return failed;
    }
    ErrorCode result = resultOf(za, zip_file_set_comment(za, entry, bytes, length, 0));
    // Failing to put back what reverting undid loses a change, which
    // outweighs a refused comment: reverting restored the comment from the
    // file, so the one set since comes back first, then the name and content,
    // then the original name to the entry that stepped aside.
    if (result != ErrorCode::NoError) {
        if (const ErrorCode lost = setComment(za, entry, previousComment); lost != ErrorCode::NoError) {
            result = lost;
        }
    }
    if (const ErrorCode lost = reverted.restore(); lost != ErrorCode::NoError) {
        result = lost;
    }
    if (const ErrorCode lost = parking.giveBack(); lost != ErrorCode::NoError) {
        result = lost;
    }
    return result;
}

ErrorCode replaceContent(zip_t* za, int index, zip_source_t* source, zip_source_t*& pendingContent) {
    ClearedComment comment(za, index, pendingContent);
    if (const ErrorCode failed = comment.clear(); failed != ErrorCode::NoError) {
        return failed;
    }
    if (const ErrorCode failed = giveNewContent(za, entryIndex(index), source); failed != ErrorCode::NoError) {
        // Nothing changes on failure, so a comment that cannot come back is
        // the failure to report.
        const ErrorCode lost = comment.putBack();
        return lost != ErrorCode::NoError ? lost : failed;
    }
    comment.forget();
    return ErrorCode::NoError;
}

ErrorCode setArchiveComment(zip_t* za, const std::string& text) {
    const char* bytes = text.empty() ? nullptr : text.data();
    return resultOf(za, zip_set_archive_comment(za, bytes, static_cast<zip_uint16_t>(text.size())));
}

const char* archiveComment(zip_t* za, bool removedSinceWritten, int& length) {
    length = 0;
    return removedSinceWritten ? nullptr : zip_get_archive_comment(za, &length, ZIP_FL_ENC_RAW);
}

namespace {

// Reverts every change in place, for when the file cannot be opened again:
// each added entry is removed (its slot stays, as a removed entry's does until
// the archive is written), and each entry from the file is reverted on its
// own. zip_unchange checks that an entry's original name is free, and a
// removed entry it revives does not get its name back in libzip's name table;
// so every entry whose name is not its original one (renamed, or revived)
// first moves aside under a name no entry has, and the revert then brings its
// original name back through the table.
// Removes every entry added since the archive was opened.
ErrorCode removeAddedEntries(zip_t* za, int openedEntryCount, int entries) {
    for (int index = openedEntryCount; index < entries; ++index) {
        if (isLiveEntry(za, index) && zip_delete(za, entryIndex(index)) != 0) {
            return lastError(za);
        }
    }
    return ErrorCode::NoError;
}

// Every name an entry has or had, so a parking name can avoid them all.
std::set<std::string> namesInUse(zip_t* za, int entries) {
    std::set<std::string> names;
    for (int index = 0; index < entries; ++index) {
        for (const zip_flags_t flags : {ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW, zip_flags_t{ZIP_FL_ENC_RAW}}) {
            if (const char* name = zip_get_name(za, entryIndex(index), flags)) {
                names.insert(name);
            }
        }
    }
    return names;
}

// Moves the entry at index aside under a name no entry has, unless it already
// has its original name; a removed entry is revived first.
ErrorCode parkEntry(zip_t* za, zip_uint64_t entry, std::set<std::string>& names) {
    const char* original = zip_get_name(za, entry, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
    if (original == nullptr || *original == '\0') {
        return ErrorCode::NoError;
    }
    std::string parked = original;
    const char* current = zip_get_name(za, entry, ZIP_FL_ENC_RAW);
    if (current == nullptr) {
        if (zip_unchange(za, entry) != 0) {
            return lastError(za);
        }
    } else if (parked == current) {
        return ErrorCode::NoError;
    }
    do {
        // A prefix, so the trailing '/' of a folder's name stays.
        parked.insert(0, "\x01zipkit-reverting:");
    } while (!names.insert(parked).second);
    return zip_file_rename(za, entry, parked.c_str(), 0) != 0 ? lastError(za) : ErrorCode(ErrorCode::NoError);
}

ErrorCode revertEachEntry(zip_t* za, int openedEntryCount) {
    const auto entries = static_cast<int>(zip_get_num_entries(za, 0));
    ErrorCode result = removeAddedEntries(za, openedEntryCount, entries);
    std::set<std::string> names = namesInUse(za, entries);
    for (int index = 0; index < openedEntryCount && result == ErrorCode::NoError; ++index) {
        result = parkEntry(za, entryIndex(index), names);
    }
    for (int index = 0; index < openedEntryCount && result == ErrorCode::NoError; ++index) {
        if (zip_unchange(za, entryIndex(index)) != 0) {
            result = lastError(za);
        }
    }
    return result != ErrorCode::NoError ? result : resultOf(za, zip_unchange_archive(za));
}

// Opens the archive again from a new source of its origin, or null.
zip_t* openOrigin(const ArchiveOrigin& origin, int flags) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = origin(&error);
    zip_t* za = source != nullptr ? zip_open_from_source(source, flags, &error) : nullptr;
    if (za == nullptr && source != nullptr) {
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return za;
}

} // namespace

ErrorCode discardChanges(zip_t*& za, const ArchiveOrigin& origin, int flags, bool fileUnchanged,
                         int& openedEntryCount) {
    if (zip_get_num_entries(za, 0) <= openedEntryCount) {
        return resultOf(za, zip_unchange_all(za));
    }
    zip_t* reopened = fileUnchanged ? openOrigin(origin, flags) : nullptr;
    if (reopened == nullptr) {
        return revertEachEntry(za, openedEntryCount);
    }
    zip_discard(za);
    za = reopened;
    openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
    return ErrorCode::NoError;
}

ErrorCode writeArchiveWithoutEntries(zip_t*& za, const ArchiveOrigin& origin, int flags, const std::string& comment,
                                     ErrorReason& reason) {
    // The end of central directory record: its signature, no disks, no
    // entries, an empty directory at offset 0, and the comment's length.
    std::string record("PK\x05\x06", 4);
    record.append(16, '\0');
    record += static_cast<char>(comment.size() & 0xff);
    record += static_cast<char>(comment.size() >> 8);
    record += comment;

    zip_discard(za);
    za = nullptr;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = origin(&error);
    bool written = false;
    if (target != nullptr) {
        written = zip_source_begin_write(target) == 0 &&
                  zip_source_write(target, record.data(), record.size()) == static_cast<zip_int64_t>(record.size()) &&
                  zip_source_commit_write(target) == 0;
        if (!written) {
            zip_error_set(&error, zip_error_code_zip(zip_source_error(target)),
                          zip_error_code_system(zip_source_error(target)));
            zip_source_rollback_write(target);
        }
        zip_source_free(target);
    }
    reason = reasonOf(&error);
    zip_error_fini(&error);
    if (written) {
        return ErrorCode::NoError;
    }
    za = openOrigin(origin, flags);
    if (za != nullptr) {
        setArchiveComment(za, comment);
    }
    return failure(reason.libzipError);
}

void describeWrittenAsIs(zip_stat_t& stat, bool read) {
    if (!read) {
        stat.comp_method = ZIP_CM_DEFLATE;
    }
}

namespace {

// A source reading through to content, answering time as its content's.
class StampedSource : public SourceState {
public:
    StampedSource(zip_source_t* content, std::time_t time) : content(content), time(time) {}
    ~StampedSource() { zip_source_free(content); }
    StampedSource(const StampedSource&) = delete;
    StampedSource& operator=(const StampedSource&) = delete;

    zip_int64_t open() { return zip_source_open(content) == 0 ? 0 : failedWith(content); }
    zip_int64_t read(void* data, zip_uint64_t length) {
        const zip_int64_t n = zip_source_read(content, data, length);
        return n < 0 ? failedWith(content) : n;
    }
    zip_int64_t close() { return zip_source_close(content) == 0 ? 0 : failedWith(content); }
    zip_int64_t stat(zip_stat_t& stat) {
        if (zip_source_stat(content, &stat) != 0) {
            return failedWith(content);
        }
        stat.mtime = time;
        stat.valid |= ZIP_STAT_MTIME;
        return 0;
    }
    zip_int64_t fileAttributes(zip_file_attributes_t& attributes) {
        return zip_source_get_file_attributes(content, &attributes) == 0 ? 0 : failedWith(content);
    }
    zip_int64_t tell() {
        const zip_int64_t at = zip_source_tell(content);
        return at < 0 ? failedWith(content) : at;
    }
    static zip_int64_t supported() {
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES,
                                              ZIP_SOURCE_TELL, -1);
    }

private:
    zip_source_t* content;
    const std::time_t time;
};

} // namespace

ErrorCode stampEntryTime(zip_t* za, zip_uint64_t entry, zip_source_t*& source, std::time_t time) {
    std::unique_ptr<StampedSource> state;
    try {
        state = std::make_unique<StampedSource>(source, time);
    } catch (const std::bad_alloc&) {
        return ErrorCode::OutOfMemory;
    }
    // The new source holds a reference of the content from here on.
    zip_source_keep(source);
    zip_source_t* stamped = createSourceOf(za, std::move(state));
    if (stamped == nullptr) {
        return lastError(za);
    }
    bool swapped = false;
    const ErrorCode result = swapPendingSource(za, entry, stamped, swapped);
    if (!swapped) {
        zip_source_free(stamped);
        return result == ErrorCode::NoError ? ErrorCode(ErrorCode::OutOfMemory) : result;
    }
    source = stamped;
    return result;
}

ErrorCode swapPendingSource(zip_t* za, zip_uint64_t entry, zip_source_t* source, bool& swapped) {
    swapped = false;
    struct ExtraField {
        zip_uint16_t id;
        std::vector<zip_uint8_t> data;
        zip_flags_t where;
    };
    std::vector<ExtraField> fields;
    for (const zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
        const zip_int16_t count = zip_file_extra_fields_count(za, entry, where);
        if (count < 0) {
            return lastError(za);
        }
        for (zip_uint16_t field = 0; field < static_cast<zip_uint16_t>(count); ++field) {
            zip_uint16_t id = 0;
            zip_uint16_t length = 0;
            const zip_uint8_t* data = zip_file_extra_field_get(za, entry, field, &id, &length, where);
            if (data == nullptr) {
                return lastError(za);
            }
            fields.push_back(ExtraField{id, std::vector<zip_uint8_t>(data, data + length), where});
        }
    }
    if (zip_file_replace(za, entry, source, 0) != 0) {
        return lastError(za);
    }
    swapped = true;
    if (zip_file_extra_field_delete(za, entry, ZIP_EXTRA_FIELD_ALL, ZIP_FL_CENTRAL | ZIP_FL_LOCAL) != 0) {
        return lastError(za);
    }
    ErrorCode result;
    for (const ExtraField& field : fields) {
        if (zip_file_extra_field_set(za, entry, field.id, ZIP_EXTRA_FIELD_NEW, field.data.data(),
                                     static_cast<zip_uint16_t>(field.data.size()), field.where) != 0 &&
            result == ErrorCode::NoError) {
            result = lastError(za);
        }
    }
    return result;
}

} // namespace Zip::detail
