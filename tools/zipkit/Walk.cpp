#include "Walk.h"

#include <algorithm>

#include "zip/ErrorCode.h"

#include "Names.h"
#include "Report.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// Whether folder is inner or one of the folders that hold it.
bool holds(const fs::path& folder, const fs::path& inner) {
    auto part = inner.begin();
    for (const auto& step : folder) {
        if (part == inner.end() || *part != step) {
            return false;
        }
        ++part;
    }
    return true;
}

// A link to a folder that holds it, which would loop if followed.
bool isLoopingLink(const fs::directory_entry& entry) {
    std::error_code ignored;
    return entry.is_symlink(ignored) &&
           holds(fs::canonical(entry.path(), ignored), fs::canonical(entry.path().parent_path(), ignored));
}

// Everything below folder, named below name, sorted by name. Links are
// followed, as Info-ZIP zip does, except those that would loop.
bool walkFolder(const fs::path& folder, const std::string& name, const fs::path& archivePath,
                std::vector<Addition>& additions) {
    std::vector<Addition> inside;
    std::error_code error;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string entry = name + "/" + it->path().lexically_relative(folder).generic_u8string();
        const auto status = it->status(error);
        error.clear();
        if (fs::is_directory(status)) {
            if (isLoopingLink(*it)) {
                report(it->path().u8string(), "link to a folder that holds it, not followed");
                it.disable_recursion_pending();
            } else {
                inside.push_back({entry + "/", it->path(), true});
            }
        } else if (!fs::is_regular_file(status)) {
            report(it->path().u8string(), "not a regular file, skipped");
        } else if (!fs::equivalent(it->path(), archivePath, ignored)) {
            inside.push_back({entry, it->path(), false});
        }
    }
    std::sort(inside.begin(), inside.end(), [](const Addition& a, const Addition& b) { return a.name < b.name; });
    additions.insert(additions.end(), inside.begin(), inside.end());
    if (error) {
        report(folder.u8string(), error.message());
        return false;
    }
    return true;
}

// The additions for one path given on the command line.
bool collectPath(const std::string& given, const std::string& entryName, const fs::path& archivePath,
                 std::vector<Addition>& additions) {
    const fs::path path = fs::u8path(given);
    std::string name = entryName;
    if (name.empty() && !entryNameForPath(path, name)) {
        report(given, "cannot name an entry after a path that climbs with ..");
        return false;
    }
    std::error_code error;
    const auto status = fs::status(path, error);
    if (fs::is_regular_file(status)) {
        additions.push_back({name, path, false});
        return true;
    }
    if (!fs::is_directory(status) || !entryName.empty()) {
        report(given, fs::exists(status) ? "not a regular file or folder"
                                         : Zip::ErrorCode(Zip::ErrorCode::NoSuchFile).toString());
        return false;
    }
    additions.push_back({name + "/", path, true});
    return walkFolder(path, name, archivePath, additions);
}

} // namespace

bool collectAdditions(const std::vector<std::string>& paths, const std::string& entryName,
                      const fs::path& archivePath, std::vector<Addition>& additions) {
    bool ok = true;
    for (const std::string& given : paths) {
        ok = collectPath(given, entryName, archivePath, additions) && ok;
    }
    return ok;
}

} // namespace zipkit
