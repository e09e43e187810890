/*
 * Takes the arguments from the process's own UTF-16 command line, ignoring argc and argv, and
 * converts them in order with toUtf8. The first that fails ends the loop and is named in the
 * reason by its index.
 */
#include "CommandLine.h"

#include <windows.h>
#include <shellapi.h>

namespace zipkit {

namespace {

bool toUtf8(const wchar_t* text, std::string& utf8) {
    // WC_ERR_INVALID_CHARS: an unpaired surrogate fails instead of becoming
    // U+FFFD, which would name another file.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return false;
    }
    // With length -1 the size includes the terminating null, which pop_back drops: "zip" needs 4
    // bytes and keeps 3. An empty argument still gives 1, so 0 means failure.
    utf8.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, &utf8[0], size, nullptr, nullptr);
    utf8.pop_back();
    return true;
}

} // namespace

bool utf8Arguments(int, char**, std::vector<std::string>& arguments, std::string& reason) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        reason = "cannot read the command line";
        return false;
    }
    arguments.assign(static_cast<std::size_t>(count), std::string());
    bool converted = true;
    for (int i = 0; i < count && converted; ++i) {
        converted = toUtf8(wide[i], arguments[static_cast<std::size_t>(i)]);
        if (!converted) {
            reason = "argument " + std::to_string(i) + " is not valid Unicode";
        }
    }
    // Reached after a failed conversion too, since the caller must free this array.
    LocalFree(wide);
    return converted;
}

} // namespace zipkit
