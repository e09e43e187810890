/*
 * Converts a name's bytes to UTF-8 in a single iconv pass over a buffer sized for the worst case,
 * and touches the caller's string only once all of the input has converted.
 */
#include <cerrno>
#include <vector>

#include <iconv.h>

#include "NameCharset.h"

namespace Zip::detail {

CharsetConversion convertToUtf8(const std::string& charset, const std::string& bytes, std::string& utf8) {
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return CharsetConversion::UnknownCharset;
    }
    std::string input = bytes;
    // No character of a code page takes more than 4 bytes of UTF-8.
    std::vector<char> output(bytes.size() * 4 + 4);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char* out = output.data();
    std::size_t outLeft = output.size();
    // An incomplete character at the end also makes iconv fail. The second call, without input,
    // writes out anything the converter still holds.
    const bool whole = iconv(converter, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0 &&
                       iconv(converter, nullptr, nullptr, &out, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(converter);
    if (!whole) {
        return CharsetConversion::NotInCharset;
    }
    // iconv has moved out just past the last byte written.
    utf8.assign(output.data(), out);
    return CharsetConversion::Converted;
}

} // namespace Zip::detail
