#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace zipkit {

// Writes entries below one folder and nowhere else: a symbolic link already
// inside the folder is never followed, a file is created only where nothing
// stands (or, with overwrite, where a regular file stands), and folders are
// made as needed.
class Extractor {
public:
    Extractor(std::filesystem::path root, bool overwrite);

    // Makes the folder named by parts. False with the reason when it cannot.
    bool makeFolder(const std::vector<std::string>& parts, std::string& reason) const;

    // Writes size bytes to the file named by parts and gives it the time
    // modified. False with the reason when it cannot.
    bool writeFile(const std::vector<std::string>& parts, const char* bytes, std::size_t size, std::time_t modified,
                   std::string& reason) const;

private:
    bool descend(const std::vector<std::string>& parts, std::size_t count, std::filesystem::path& path,
                 std::string& reason) const;

    std::filesystem::path root;
    bool overwrite;
};

} // namespace zipkit
