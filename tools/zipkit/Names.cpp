#include "Names.h"

#include <cctype>

namespace zipkit {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

bool hasDriveLetter(const std::string& name) {
    return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) != 0 && name[1] == ':';
}

} // namespace

std::string windowsNameProblem(const std::string& part) {
    if (part.find(':') != std::string::npos) {
        return "name with a colon (an alternate data stream or a device on Windows)";
    }
    if (part != "." && part != ".." && !part.empty() && (part.back() == '.' || part.back() == ' ')) {
        return "name part ending in a dot or a space, which Windows drops";
    }
    // Devices keep their meaning with any extension and with spaces before it.
    std::string base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    for (char& c : base) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const bool numbered = base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
                          base[3] >= '1' && base[3] <= '9';
    if (numbered || base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") {
        return "name of a Windows device";
    }
    return std::string();
}

bool safeNameParts(const std::string& name, std::vector<std::string>& parts, std::string& reason) {
    parts.clear();
    if (name.empty()) {
        reason = "empty name";
        return false;
    }
    if (isSeparator(name[0])) {
        reason = "absolute name";
        return false;
    }
    if (hasDriveLetter(name)) {
        reason = "name with a drive letter";
        return false;
    }
    std::string part;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isSeparator(name[i])) {
            part += name[i];
            continue;
        }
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
    if (parts.empty()) {
        reason = "name without a file or folder";
        return false;
    }
    return true;
}

bool isFolderName(const std::string& name) {
    return !name.empty() && isSeparator(name.back());
}

bool entryNameForPath(const std::filesystem::path& path, std::string& name) {
    name.clear();
    for (const auto& part : path.relative_path()) {
        const std::string text = part.u8string();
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
    return !name.empty();
}

} // namespace zipkit
