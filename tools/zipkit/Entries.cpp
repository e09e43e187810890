#include "Entries.h"

#include <utility>

#include "Pattern.h"
#include "Report.h"

namespace zipkit {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::ErrorCode;

bool openArchive(Archive& archive, const std::string& path, bool create) {
    const ErrorCode error = archive.open(path, create);
    if (error != ErrorCode::NoError) {
        report(path, archive, error);
        return false;
    }
    return true;
}

bool openArchiveToChange(ArchiveLock& lock, Archive& archive, const std::string& path, bool create) {
    std::string reason;
    if (!lock.acquire(path, reason)) {
        report(path, reason);
        return false;
    }
    return openArchive(archive, path, create);
}

int closeArchive(Archive& archive, const std::string& path) {
    const ErrorCode error = archive.close();
    if (error != ErrorCode::NoError) {
        report(path, archive, error);
        // Otherwise the archive's last holder would try the write again on
        // its way out, after the failure was reported.
        archive.unchangeAll();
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

bool selectEntries(const Archive& archive, const std::string& path, const std::vector<std::string>& patterns,
                   std::vector<ArchiveIterator>& selected) {
    std::vector<ArchiveIterator> entries = liveEntries(archive);
    if (patterns.empty()) {
        selected = std::move(entries);
        return true;
    }
    Archive reader = archive;
    std::vector<bool> used(patterns.size(), false);
    for (const ArchiveIterator& it : entries) {
        const std::string name = reader.getName(it);
        bool chosen = false;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            if (selects(patterns[i], name)) {
                used[i] = true;
                chosen = true;
            }
        }
        if (chosen) {
            selected.push_back(it);
        }
    }
    bool found = true;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            report(path + ": " + patterns[i], ErrorCode(ErrorCode::NoSuchFile));
            found = false;
        }
    }
    return found;
}

} // namespace zipkit
