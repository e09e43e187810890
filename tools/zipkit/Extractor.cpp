#include "Extractor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include "zip/ErrorCode.h"

#include "TargetFolder.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// Whether a link at depth folders below the root, pointing to target, stays
// inside the root, as far as its text tells: the folders on its way are
// never links, since none is followed.
bool staysInside(std::size_t depth, const std::string& target) {
    if (target.empty() || target[0] == '/' || target[0] == '\\' || (target.size() >= 2 && target[1] == ':')) {
        return false;
    }
    std::size_t level = depth;
    std::string part;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        if (i < target.size() && target[i] != '/' && target[i] != '\\') {
            part += target[i];
            continue;
        }
        if (part == "..") {
            if (level == 0) {
                return false;
            }
            --level;
        } else if (!part.empty() && part != ".") {
            ++level;
        }
        part.clear();
    }
    return true;
}

} // namespace

std::uint32_t ModePolicy::processUmask() {
#if defined(_WIN32)
    return 0;
#else
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<std::uint32_t>(mask);
#endif
}

std::uint32_t ModePolicy::permissions(std::uint32_t mode, bool folder, bool readOnly) const {
    std::uint32_t bits = mode & 07777;
    if (mode == 0) {
        bits = (folder ? 0777 : 0666) & ~(readOnly ? 0222u : 0u);
    }
    if (!keepSpecialBits) {
        bits &= 0777;
    }
    return bits & ~umask;
}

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

bool Extractor::finishFolder(const std::vector<std::string>& parts, std::uint32_t permissions, std::time_t modified,
                             std::string& reason) const {
    TargetFolder folder;
    return descend(parts, parts.size(), folder, reason) && folder.finish(permissions, modified, reason);
}

std::optional<Extractor::Outcome> Extractor::settleExisting(const TargetFolder& folder, const std::string& name,
                                                          TargetFolder::Kind standing, bool replaceable,
                                                          std::string& reason) const {
    if (standing == TargetFolder::Kind::Missing) {
        return std::nullopt;
    }
    if (existing == Existing::Keep) {
        return Outcome::Kept;
    }
    if (existing == Existing::Refuse) {
        reason = Zip::ErrorCode(Zip::ErrorCode::FileExists).toString();
        return Outcome::Failed;
    }
    if (!replaceable) {
        reason = "cannot replace " + folder.pathOf(name) + ", which is no regular file";
        return Outcome::Failed;
    }
    return std::nullopt;
}

Extractor::Outcome Extractor::writeFile(const std::vector<std::string>& parts, std::uint32_t permissions,
                                        std::time_t modified, const Filler& write, std::string& reason) const {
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
    if (const auto settled = settleExisting(folder, name, standing, standing == TargetFolder::Kind::File, reason)) {
        return *settled;
    }
    TargetFolder::NewFile file;
    if (!folder.create(file, reason) || !write(file.stream(), reason)) {
        return Outcome::Failed;
    }
    if (!folder.publish(file, name, existing == Existing::Replace, modified, permissions, reason)) {
        return Outcome::Failed;
    }
    return Outcome::Written;
}

Extractor::Outcome Extractor::makeLink(const std::vector<std::string>& parts, const std::string& target,
                                       std::time_t modified, std::string& reason) const {
    if (!staysInside(parts.size() - 1, target)) {
        reason = "refusing a symbolic link to " + target + ", outside the target folder";
        return Outcome::Failed;
    }
    TargetFolder folder;
    if (!descend(parts, parts.size() - 1, folder, reason)) {
        return Outcome::Failed;
    }
    const std::string& name = parts.back();
    const TargetFolder::Kind standing = folder.kindOf(name);
    if (standing == TargetFolder::Kind::Folder) {
        reason = "a folder stands at " + folder.pathOf(name) + ", not replaced by a link";
        return Outcome::Failed;
    }
    if (const auto settled = settleExisting(folder, name, standing, standing != TargetFolder::Kind::Other, reason)) {
        return *settled;
    }
    if (!folder.makeLink(name, target, existing == Existing::Replace, modified, reason)) {
        return Outcome::Failed;
    }
    return Outcome::Written;
}

} // namespace zipkit
