#include "Walk.h"

#include <algorithm>

#include "zip/ErrorCode.h"

#include "Names.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// Whether entry is a link back to a folder the walk is inside (chain holds
// them, outermost first), which would loop if followed. Identity, not path,
// tells: links reach one folder under ever longer names.
bool leadsBack(const fs::directory_entry& entry, const std::vector<fs::path>& chain) {
    std::error_code ignored;
    if (!entry.is_symlink(ignored)) {
        return false;
    }
    return std::any_of(chain.begin(), chain.end(),
                       [&](const fs::path& folder) { return fs::equivalent(entry.path(), folder, ignored); });
}

void take(const Addition& addition, const AdditionRules& rules, std::vector<Addition>& additions) {
    if (rules.filter.admits(addition.name)) {
        additions.push_back(addition);
    }
}

// Everything below folder, named below name, sorted by name. Links are
// followed, as Info-ZIP zip does, except those that lead back into the walk.
bool walkFolder(const fs::path& folder, const std::string& name, const AdditionRules& rules,
                std::vector<Addition>& additions) {
    std::vector<Addition> inside;
    std::error_code error;
    std::error_code ignored;
    // The folders the walk is in, the given one first.
    std::vector<fs::path> chain{folder};
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::follow_directory_symlink, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        chain.resize(static_cast<std::size_t>(it.depth()) + 1);
        const std::string entry = name + "/" + it->path().lexically_relative(folder).generic_u8string();
        const auto status = it->status(error);
        error.clear();
        if (fs::is_directory(status)) {
            if (rules.filter.excludes(entry + "/")) {
                it.disable_recursion_pending();
            } else if (leadsBack(*it, chain)) {
                note(rules.verbosity, it->path().u8string(), "link back to a folder being added, not followed");
                it.disable_recursion_pending();
            } else {
                take({entry + "/", it->path(), true}, rules, inside);
                chain.push_back(it->path());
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
        const bool climbs = std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
        report(given, climbs ? "cannot name an entry after a path that climbs with .."
                             : "cannot name an entry after a path without a file or folder name (a root or .)");
        return false;
    }
    std::error_code error;
    const auto status = fs::status(path, error);
    if (fs::is_regular_file(status)) {
        std::error_code ignored;
        if (fs::equivalent(path, rules.archive, ignored)) {
            report(given, "is the archive itself, not added");
            return false;
        }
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
