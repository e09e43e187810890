#include "NameCharset.h"

#include <algorithm>
#include <cstring>

namespace Zip::detail {

bool isNameInCodePage(zip_t* za, zip_uint64_t index) {
    const char* stored = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (stored == nullptr) {
        return false;
    }
    const char* end = stored + std::strlen(stored);
    if (std::all_of(stored, end, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    // libzip converts (a new string) every name it cannot call UTF-8 by its
    // flag or its Unicode path field when asked strictly; a name it knows
    // as UTF-8 comes back as the stored bytes themselves.
    return zip_get_name(za, index, ZIP_FL_ENC_STRICT) != stored;
}

} // namespace Zip::detail
