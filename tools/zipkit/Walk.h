#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Pattern.h"
#include "Report.h"

namespace zipkit {

// What an add puts into the archive: the entry name and the file or folder
// it comes from.
struct Addition {
    std::string name;
    std::filesystem::path source;
    bool folder;
};

// What decides the additions besides the paths.
struct AdditionRules {
    // When not empty, the entry name of the single file given.
    std::string entryName;
    // The archive being written, never added to itself.
    std::filesystem::path archive;
    // The -i and -x patterns; a folder left out is not walked.
    NameFilter filter{{}, {}};
    // Quiet leaves out the notes on what is skipped.
    Verbosity verbosity = Verbosity::Normal;
};

// The additions for the paths given on the command line: a file as one
// entry, a folder as its own entry followed by everything below it, sorted by
// name, each only when the filter admits it. Paths that cannot be added are
// reported and make the answer false.
bool collectAdditions(const std::vector<std::string>& paths, const AdditionRules& rules,
                      std::vector<Addition>& additions);

} // namespace zipkit
