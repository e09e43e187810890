#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zipkit {

class TargetFolder;

// Writes entries below one folder and nowhere else: a symbolic link already
// inside the folder is never followed, a file is created only where nothing
// stands (or, with Replace, where a regular file stands), and folders are
// made as needed. Each folder is walked by its handle (TargetFolder), so no
// name is looked up twice. A file is written without a name, or under a short
// temporary one, and takes its name only when complete, so a failed entry
// leaves no partial file and an overwritten file stays as it was.
class Extractor {
public:
    // What happens to a file that already stands where an entry goes.
    enum class Existing { Refuse, Keep, Replace };

    enum class Outcome { Written, Kept, Failed };

    Extractor(std::filesystem::path root, Existing existing);

    // Makes the folder named by parts. False with the reason when it cannot.
    bool makeFolder(const std::vector<std::string>& parts, std::string& reason) const;

    // Fills the file named by parts through write, which returns false with
    // the reason when it fails, and gives the file the time modified. Kept
    // when something stands there and Keep is the rule; Failed with the reason
    // when it cannot.
    using Filler = std::function<bool(std::FILE* out, std::string& reason)>;
    Outcome writeFile(const std::vector<std::string>& parts, std::time_t modified, const Filler& write,
                   std::string& reason) const;

private:
    bool descend(const std::vector<std::string>& parts, std::size_t count, TargetFolder& folder,
                 std::string& reason) const;

    std::filesystem::path root;
    Existing existing;
};

} // namespace zipkit
