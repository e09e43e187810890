#include "Walk.h"

#include <algorithm>

#include "zip/ErrorCode.h"

#include "Names.h"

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

void take(const Addition& addition, const AdditionRules& rules, std::vector<Addition>& additions) {
    if (rules.filter.admits(addition.name)) {
        additions.push_back(addition);
    }
}

// Everything below folder, named below name, sorted by name. Links are
// followed, as Info-ZIP zip does, except those that would loop.
bool walkFolder(const fs::path& folder, const std::string& name, const AdditionRules& rules,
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
            if (rules.filter.excludes(entry + "/")) {
                it.disable_recursion_pending();
            } else if (isLoopingLink(*it)) {
                note(rules.verbosity, it->path().u8string(), "link to a folder that holds it, not followed");
                it.disable_recursion_pending();
            } else {
                take({entry + "/", it->path(), true}, rules, inside);
            }
        } else if (!fs::is_regular_file(status)) {
            note(rules.verbosity, it->path().u8string(), "not a regular file, skipped");
        } else if (!fs::equivalent(it->path(), rules.archive, ignored)) {
            take({entry, it->path(), false}, rules, inside);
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
bool collectPath(const std::string& given, const AdditionRules& rules, std::vector<Addition>& additions) {
    const fs::path path = fs::u8path(given);
    std::string name = rules.entryName;
    if (name.empty() && !entryNameForPath(path, name)) {
        report(given, "cannot name an entry after a path that climbs with ..");
        return false;
    }
    std::error_code error;
    const auto status = fs::status(path, error);
    if (fs::is_regular_file(status)) {
        take({name, path, false}, rules, additions);
        return true;
    }
    if (!fs::is_directory(status) || !rules.entryName.empty()) {
        report(given, fs::exists(status) ? "not a regular file or folder"
                                         : Zip::ErrorCode(Zip::ErrorCode::NoSuchFile).toString());
        return false;
    }
    if (rules.filter.excludes(name + "/")) {
        return true;
    }
    take({name + "/", path, true}, rules, additions);
    return walkFolder(path, name, rules, additions);
}

} // namespace

bool collectAdditions(const std::vector<std::string>& paths, const AdditionRules& rules,
                      std::vector<Addition>& additions) {
    bool ok = true;
    for (const std::string& given : paths) {
        ok = collectPath(given, rules, additions) && ok;
    }
    return ok;
}

} // namespace zipkit
