#include "StoredNames.h"

#include <new>

#include "Libzip.h"

namespace Zip::detail {

namespace {

// Whether libzip's guess of an encoding converts the stored name of the entry
// at index. libzip hands out the stored bytes themselves unless it converted
// them.
bool isConverted(zip_t* za, zip_uint64_t index) {
    const char* guessed = zip_get_name(za, index, 0);
    return guessed != nullptr && guessed != zip_get_name(za, index, ZIP_FL_ENC_RAW);
}

bool someNameIsConverted(zip_t* za) {
    const zip_int64_t entries = zip_get_num_entries(za, 0);
    for (zip_int64_t index = 0; index < entries; ++index) {
        if (isConverted(za, static_cast<zip_uint64_t>(index))) {
            return true;
        }
    }
    return false;
}

} // namespace

int StoredNames::locate(zip_t* za, const std::string& name) {
    const zip_int64_t found = zip_name_locate(za, name.c_str(), 0);
    // A hit may be an entry whose converted name equals the one asked for while its stored bytes
    // differ, so the raw name decides.
    if (found >= 0 && name == zip_get_name(za, static_cast<zip_uint64_t>(found), ZIP_FL_ENC_RAW)) {
        return static_cast<int>(found);
    }
    if (converted == Converted::Unknown) {
        converted = someNameIsConverted(za) ? Converted::Some : Converted::None;
    }
    if (converted == Converted::None) {
        return -1;
    }
    if (!built) {
        build(za);
    }
    const auto entry = indexes.find(name);
    return entry != indexes.end() ? entry->second : -1;
}

void StoredNames::named(zip_t* za, int index, const std::string* previous) {
    if (isConverted(za, entryIndex(index))) {
        converted = Converted::Some;
    }
    if (built) {
        if (previous != nullptr) {
            removed(*previous, index);
        }
        try {
            indexes.emplace(zip_get_name(za, entryIndex(index), ZIP_FL_ENC_RAW), index);
        } catch (const std::bad_alloc&) {
            // Built again from libzip's table when next needed.
            reset();
        }
    }
}

void StoredNames::removed(const std::string& name, int index) {
    const auto entry = indexes.find(name);
    // With entries 2 and 5 both named "a" and the map holding 2, removing 5 changes nothing.
    if (entry != indexes.end() && entry->second == index) {
        indexes.erase(entry);
    }
}

void StoredNames::reset() {
    converted = Converted::Unknown;
    built = false;
    indexes.clear();
}

void StoredNames::build(zip_t* za) {
    indexes.clear();
    const zip_int64_t entries = zip_get_num_entries(za, 0);
    // The count includes deleted entries, for which libzip returns a null name, so they stay out
    // of the map.
    for (zip_int64_t index = 0; index < entries; ++index) {
        // The first of equal names wins, as in libzip's own table.
        if (const char* stored = zip_get_name(za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW)) {
            indexes.emplace(stored, static_cast<int>(index));
        }
    }
    built = true;
}

} // namespace Zip::detail
