#include "Entries.h"

#include "Report.h"

namespace zipkit {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

bool openArchive(Archive& archive, const std::string& path, bool create) {
    const ErrorCode error = archive.open(path, create);
    if (error != ErrorCode::NoError) {
        report(path, error);
        return false;
    }
    return true;
}

int closeArchive(Archive& archive, const std::string& path) {
    const ErrorCode error = archive.close();
    if (error != ErrorCode::NoError) {
        report(path, error);
        return exitFailure;
    }
    return exitSuccess;
}

std::vector<ArchiveIterator> liveEntries(const Archive& archive) {
    std::vector<ArchiveIterator> entries;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        entries.push_back(it);
    }
    return entries;
}

bool selectEntries(const Archive& archive, const std::string& path, const std::vector<std::string>& names,
                   std::vector<ArchiveIterator>& selected) {
    if (names.empty()) {
        selected = liveEntries(archive);
        return true;
    }
    bool found = true;
    for (const std::string& name : names) {
        const ArchiveIterator it = archive.find(name);
        if (it.isValid()) {
            selected.push_back(it);
        } else {
            report(path + ": " + name, ErrorCode(ErrorCode::NoSuchFile));
            found = false;
        }
    }
    return found;
}

} // namespace zipkit
