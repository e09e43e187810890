#include "Password.h"

#include <cstdlib>

#include "Report.h"

namespace zipkit {

bool passwordFor(bool encrypting, std::string& password) {
    static bool asked = false;
    static std::string known;
    if (!asked) {
        asked = true;
        if (const char* given = std::getenv("ZIPKIT_PASSWORD")) {
            known = given;
        } else if (readHiddenLine("Password: ", known) && encrypting) {
            std::string again;
            if (!readHiddenLine("Password again: ", again) || again != known) {
                report("password", "the two passwords typed differ");
                known.clear();
                return false;
            }
        }
    }
    password = known;
    return true;
}

} // namespace zipkit
