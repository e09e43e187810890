#include "Extractor.h"

#include "zip/ErrorCode.h"

#include "TargetFolder.h"

namespace zipkit {

namespace fs = std::filesystem;

Extractor::Extractor(fs::path root, Existing existing) : root(std::move(root)), existing(existing) {}

bool Extractor::descend(const std::vector<std::string>& parts, std::size_t count, TargetFolder& folder,
                        std::string& reason) const {
    if (!TargetFolder::openRoot(root, folder, reason)) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        TargetFolder inner;
        if (!folder.enter(parts[i], inner, reason)) {
            return false;
        }
        folder = std::move(inner);
    }
    return true;
}

bool Extractor::makeFolder(const std::vector<std::string>& parts, std::string& reason) const {
    TargetFolder folder;
    return descend(parts, parts.size(), folder, reason);
}

Extractor::Outcome Extractor::writeFile(const std::vector<std::string>& parts, std::time_t modified,
                                        const Filler& write, std::string& reason) const {
    TargetFolder folder;
    if (!descend(parts, parts.size() - 1, folder, reason)) {
        return Outcome::Failed;
    }
    const std::string& name = parts.back();
    const TargetFolder::Kind standing = folder.kindOf(name);
    if (standing == TargetFolder::Kind::Link) {
        reason = "refusing to overwrite the symbolic link " + folder.pathOf(name);
        return Outcome::Failed;
    }
    if (standing != TargetFolder::Kind::Missing) {
        if (existing == Existing::Keep) {
            return Outcome::Kept;
        }
        if (existing == Existing::Refuse) {
            reason = Zip::ErrorCode(Zip::ErrorCode::FileExists).toString();
            return Outcome::Failed;
        }
        if (standing != TargetFolder::Kind::File) {
            reason = "cannot replace " + folder.pathOf(name) + ", which is no regular file";
            return Outcome::Failed;
        }
    }
    TargetFolder::NewFile file;
    if (!folder.create(file, reason) || !write(file.stream(), reason)) {
        return Outcome::Failed;
    }
    if (!folder.publish(file, name, existing == Existing::Replace, modified, reason)) {
        return Outcome::Failed;
    }
    return Outcome::Written;
}

} // namespace zipkit
