#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zipkit {

// What an add puts into the archive: the entry name and the file or folder
// it comes from.
struct Addition {
    std::string name;
    std::filesystem::path source;
    bool folder;
};

// The additions for the paths given on the command line: a file as one
// entry, a folder as its own entry followed by everything below it, sorted by
// name. entryName, when not empty, names the entry of the single file given.
// The archive itself (at archivePath) is never among them. Paths that cannot
// be added are reported and make the answer false.
bool collectAdditions(const std::vector<std::string>& paths, const std::string& entryName,
                      const std::filesystem::path& archivePath, std::vector<Addition>& additions);

} // namespace zipkit
