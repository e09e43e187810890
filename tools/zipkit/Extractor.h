#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zipkit {

// Writes entries below one folder and nowhere else: a symbolic link already
// inside the folder is never followed, a file is created only where nothing
// stands (or, with overwrite, where a regular file stands), and folders are
// made as needed. A file is written under a temporary name first and renamed
// into place only when complete, so a failed entry leaves no partial file and
// an overwritten file stays as it was.
class Extractor {
public:
    Extractor(std::filesystem::path root, bool overwrite);

    // Makes the folder named by parts. False with the reason when it cannot.
    bool makeFolder(const std::vector<std::string>& parts, std::string& reason) const;

    // Fills the file named by parts through write, which returns false with
    // the reason when it fails, and gives the file the time modified. False
    // with the reason when it cannot.
    using Filler = std::function<bool(std::FILE* out, std::string& reason)>;
    bool writeFile(const std::vector<std::string>& parts, std::time_t modified, const Filler& write,
                   std::string& reason) const;

private:
    bool descend(const std::vector<std::string>& parts, std::size_t count, std::filesystem::path& path,
                 std::string& reason) const;

    std::filesystem::path root;
    bool overwrite;
};

} // namespace zipkit
