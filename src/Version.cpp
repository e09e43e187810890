#include "zip/Version.h"

namespace Zip {

// Compiled into the library, so it names the version of the library's build,
// whatever headers the caller saw.
const char* libraryVersion() {
    return ZIPKIT_VERSION_STRING;
}

}  // namespace Zip
