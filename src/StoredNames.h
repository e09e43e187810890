#pragma once

// The stored names of the live entries, for the lookups libzip's name table
// cannot answer: it holds each name as libzip's encoding guess gives it (a
// CP437 name converted to UTF-8). As long as no name reads differently
// through that guess, libzip's table answers; from then on a table of the
// stored bytes does, built when first needed and kept in step with each
// change.

#include <string>
#include <unordered_map>

#include <zip.h>

namespace Zip::detail {

class StoredNames {
public:
    // The live entry whose stored name is exactly name, or -1.
    int locate(zip_t* za, const std::string& name);

    // The entry at index was added, or renamed from previous. Never throws:
    // out of memory the table is dropped, to be built again.
    void named(zip_t* za, int index, const std::string* previous);

    void removed(const std::string& name, int index);

    // Any name may have changed.
    void reset();

private:
    void build(zip_t* za);

    enum class Converted { Unknown, None, Some };
    Converted converted = Converted::Unknown;
    bool built = false;
    std::unordered_map<std::string, int> indexes;
};

} // namespace Zip::detail
