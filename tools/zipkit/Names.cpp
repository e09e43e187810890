/*
 * Judges and builds entry names, so that a name from an archive can become a path below a target
 * folder and a path can become an entry name. safeNameParts does the main work: it refuses whole
 * names first, then splits the rest and checks part by part, on Windows with windowsNameProblem as
 * well. isExtractableName runs the same check and keeps just the verdict. No state is shared;
 * results and reasons go out through the reference parameters.
 */
#include "Names.h"

#include <cctype>
#include <cstdint>

namespace zipkit {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isUtf8(const std::string& text) {
    // Each lead byte fixes the length, its own payload bits and the lowest code point that needs
    // that length. E2 82 AC starts as 2, becomes 0x82, then 0x20AC, which is at least 0x800 and
    // passes.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t point = lead;
        std::uint32_t lowest = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07u, lowest = 0x10000;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0Fu, lowest = 0x800;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            // Leads C0 and C1 could only start overlong forms, so they fall to the next branch
            // with stray continuation bytes and leads above F4.
            length = 2, point = lead & 0x1Fu, lowest = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap; a sequence cut off by the end
        // of the text fails.
        if (length > text.size() - i) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            point = (point << 6) | (next & 0x3Fu);
        }
        // Catches what the lead byte alone does not show: E0 80 80 decodes to 0, below 0x800, and
        // ED A0 80 to the surrogate 0xD800.
        if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// No separator is needed after the colon, so "C:a" counts too. The cast is there because isalpha
// is undefined for negative values.
bool hasDriveLetter(const std::string& name) {
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':';
}

} // namespace

std::string windowsNameProblem(const std::string& part) {
    if (!isUtf8(part)) {
        return "name that is not UTF-8, which no Windows file name can spell";
    }
    if (part.find(':') != std::string::npos) {
        return "name with a colon (an alternate data stream or a device on Windows)";
    }
    // "." and ".." end in a dot but are left to the caller, which treats them by their own rules.
    if (part != "." && part != ".." && !part.empty() && (part.back() == '.' || part.back() == ' ')) {
        return "name part ending in a dot or a space, which Windows drops";
    }
    // Devices keep their meaning with any extension and with spaces before it.
    std::string base = part.substr(0, part.find('.'));
    // "nul .txt" is cut to "nul ", then "nul", and matches as NUL once in upper case.
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    for (char& c : base) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The length must be exactly 4, so COM1 matches, but COM10 and COM0 do not.
    const bool numbered = base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                          base[3] >= '1' && base[3] <= '9';
    if (numbered || base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
        return "name of a Windows device";
    }
    return std::string();
}

// Callers must go by the result: after a refusal parts may hold what came before the bad part, as
// "a" for "a/../b".
bool safeNameParts(const std::string& name, std::vector<std::string>& parts, std::string& reason) {
    parts.clear();
    if (name.empty()) {
        reason = "empty name";
        return false;
    }
    // The file system would take the name only up to it, so the parts
    // judged here would not be the ones written ("..\0" would be "..").
    if (name.find('\0') != std::string::npos) {
        reason = "name holding a NUL byte";
        return false;
    }
    // This also covers UNC names, which start with two separators.
    if (isSeparator(name[0])) {
        reason = "absolute name";
        return false;
    }
    if (hasDriveLetter(name)) {
        reason = "name with a drive letter";
        return false;
    }
    std::string part;
    // Runs one step past the end, which acts as a last separator, so the final part gets the same
    // checks. "a/./b\c" gives a, b and c.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSeparator(name[i])) {
            part += name[i];
            continue;
        }
        // Only a whole part counts, so "..a" passes here.
        if (part == "..") {
            reason = "name climbing out with ..";
            return false;
        }
#if defined(_WIN32)
        const std::string problem = windowsNameProblem(part);
        if (!problem.empty()) {
            reason = problem;
            return false;
        }
#endif
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    // Reached by names such as "./", whose parts were all dropped.
    if (parts.empty()) {
        reason = "name without a file or folder";
        return false;
    }
    return true;
}

bool isExtractableName(const std::string& name, std::string& reason) {
    std::vector<std::string> parts;
    if (safeNameParts(name, parts, reason)) {
        return true;
    }
    reason += ", which extraction refuses";
    return false;
}

bool isFolderName(const std::string& name) {
    return !name.empty() && isSeparator(name.back());
}

bool entryNameForPath(const std::filesystem::path& path, std::string& name) {
    name.clear();
    // relative_path() leaves out the root. "./a/b/" gives "a/b", because the trailing slash yields
    // an empty part that is skipped.
    for (const auto& part : path.relative_path()) {
        const std::string text = part.u8string();
        // Refused even where it would cancel out, as in "a/../b".
        if (text == "..") {
            return false;
        }
        if (text.empty() || text == ".") {
            continue;
        }
        if (!name.empty()) {
            name += '/';
        }
        name += text;
    }
    // False also when nothing is left, as for "/" or ".".
    return !name.empty();
}

} // namespace zipkit
