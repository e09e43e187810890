/*
 * Puts a set time back after new content, and looks up or trims pending records without ever
 * creating one.
 */
#include "EntryChanges.h"

#include "EntryAttributes.h"
#include "Libzip.h"

namespace Zip::detail {

void EntryChange::reapplyAfterNewContent(zip_t* za, int index) const {
    if (modified) {
        setModificationTime(za, entryIndex(index), *modified);
    }
}

const EntryChange* EntryChanges::find(int index) const {
    const auto found = table.find(index);
    // Map nodes stay put, so the pointer holds until this record is erased.
    return found != table.end() ? &found->second : nullptr;
}

bool EntryChanges::hasContent(int index) const {
    const EntryChange* change = find(index);
    return change != nullptr && change->hasContent();
}

void EntryChanges::contentGone(int index) {
    const auto found = table.find(index);
    if (found == table.end()) {
        return;
    }
    found->second.content = EntryContent{};
    // A chosen compression, set time or encryption mark outlives the content and keeps the record.
    if (found->second.isEmpty()) {
        table.erase(found);
    }
}

} // namespace Zip::detail
