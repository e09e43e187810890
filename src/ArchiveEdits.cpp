// The record's events for entries added, replaced, removed and commented:
// each keeps libzip's entry table and the record of pending changes in step.

#include "ArchiveData.h"

#include <new>

#include "EntryAttributes.h"
#include "Libzip.h"

namespace Zip {

ErrorCode ArchiveData::addEntry(const std::string& name, const SourceMaker& makeSource, detail::EntryContent content,
                                std::uint32_t mode) {
    const int index = static_cast<int>(zip_get_num_entries(zipArchive, 0));
    // The record exists before libzip holds the content, so keeping it cannot
    // fail afterwards.
    detail::EntryChange& change = changes.of(index);
    zip_source_t* source = nullptr;
    try {
        source = makeSource();
    } catch (const std::bad_alloc&) {
        changes.contentGone(index);
        throw;
    }
    const zip_int64_t added = zip_file_add(zipArchive, name.c_str(), source, 0);
    const bool modeSet =
        added < 0 || mode == 0 || detail::setUnixMode(zipArchive, static_cast<zip_uint64_t>(added), mode) == 0;
    if (added < 0 || !modeSet) {
        const ErrorCode failed = detail::lastError(zipArchive);
        if (added < 0) {
            zip_source_free(source);
        } else {
            zip_delete(zipArchive, static_cast<zip_uint64_t>(added));
        }
        changes.contentGone(index);
        return failed;
    }
    content.source = source;
    change.content = std::move(content);
    ++fileCount;
    names.named(zipArchive, index, nullptr);
    changeMade();
    return ErrorCode::NoError;
}

ErrorCode ArchiveData::replaceEntry(int index, const SourceMaker& makeSource, detail::EntryContent content) {
    zip_t* za = zipArchive;
    const ErrorCode checked = detail::checkLiveEntry(za, index);
    if (checked != ErrorCode::NoError) {
        return checked;
    }
    // As in addEntry: the record exists before libzip holds the new content.
    detail::EntryChange& change = changes.of(index);
    zip_source_t* source = makeSource();
    if (source == nullptr) {
        if (!change.hasContent()) {
            changes.contentGone(index);
        }
        return ErrorCode::InvalidArgument;
    }
    const ErrorCode result = detail::replaceContent(za, index, source, change.content.source);
    changeMade();
    if (result != ErrorCode::NoError) {
        zip_source_free(source);
        // Content lost on the way keeps nothing.
        if (!change.hasContent()) {
            changes.contentGone(index);
        }
        return result;
    }
    content.source = source;
    change.content = std::move(content);
    change.reapplyAfterNewContent(za, index);
    return ErrorCode::NoError;
}

void ArchiveData::removed(int index, const std::string& name) {
    // zip_delete dropped the entry's source, so its bytes are no longer read.
    changes.removed(index);
    --fileCount;
    names.removed(name, index);
    changeMade();
}

ErrorCode ArchiveData::writeComment(int index, const char* bytes, zip_uint16_t length) {
    zip_source_t* none = nullptr;
    const bool pending = changes.hasContent(index);
    zip_source_t*& source = pending ? changes.of(index).content.source : none;
    const ErrorCode result = detail::setEntryComment(zipArchive, index, bytes, length, source);
    if (pending && source == nullptr) {
        changes.contentGone(index);
    }
    // Even a failure may have changed the entry on the way.
    changeMade();
    return result;
}

} // namespace Zip
