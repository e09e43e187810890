#include "Extractor.h"

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

#include "zip/ErrorCode.h"

#include "TargetFolder.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

bool isAbsolute(const std::string& target) {
    return target.empty() || target[0] == '/' || target[0] == '\\' || (target.size() >= 2 && target[1] == ':');
}

// The parts of a link's target, split on both separators as Windows does.
std::vector<std::string> partsOf(const std::string& target) {
    std::vector<std::string> parts(1);
    for (const char c : target) {
        if (c == '/' || c == '\\') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string path;
    for (const std::string& part : parts) {
        path += (path.empty() ? "" : "/") + part;
    }
    return path;
}

// Whether a link at depth folders below the root, pointing to target, stays
// inside the root, as far as its text tells: a first check, before anything
// is looked up on disk.
bool staysInside(std::size_t depth, const std::string& target) {
    if (isAbsolute(target)) {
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

// A walk through a link's target, part by part, as the system would take
// it: a link met on the way leads on through its own target. What follows a
// link in the text that named it is reached through that link, which an entry
// with --overwrite may yet replace by one that leads elsewhere, so a ".."
// there could climb anywhere; and so could one after a name where no folder
// stands yet. One folder is held at a time, the one reached, so that neither
// the look-ups nor the descriptors grow with the depth of the way.
class LinkWalk {
public:
    using Folder = std::shared_ptr<const TargetFolder>;

    // For the link named by parts, standing in folder, pointing to target.
    LinkWalk(Folder folder, const std::vector<std::string>& parts, const std::string& target)
        : folder(std::move(folder)), link(parts), at(parts.begin(), parts.end() - 1),
          refused("refusing a symbolic link to " + target) {
        texts.push_back({partsOf(target), 0, false});
    }

    // Walks the whole way; false with the reason where it could leave the root.
    bool leadsInside(Failure& failure) {
        std::string part;
        bool throughLink = false;
        while (next(part, throughLink)) {
            if (!(part == ".." ? climb(throughLink, failure) : descend(part, failure))) {
                return false;
            }
        }
        return true;
    }

private:
    // The next part that is not "" or ".", and whether it is reached through
    // a link; false at the end.
    bool next(std::string& part, bool& throughLink) {
        while (!texts.empty()) {
            Text& text = texts.back();
            if (text.next == text.parts.size()) {
                texts.pop_back();
                continue;
            }
            part = text.parts[text.next++];
            throughLink = text.throughLink;
            if (!part.empty() && part != ".") {
                return true;
            }
        }
        return false;
    }

    // Goes up a folder for a "..".
    bool climb(bool throughLink, Failure& failure) {
        if (at.empty()) {
            failure = Failure{refused + ", outside the target folder"};
            return false;
        }
        if (notOnDisk < at.size()) {
            at.resize(notOnDisk + 1);
            failure = Failure{refused + ": .. after " + joined(at) + ", which is no folder"};
            return false;
        }
        if (throughLink) {
            failure = Failure{refused + ": .. after a symbolic link, which may yet lead elsewhere"};
            return false;
        }
        TargetFolder parent;
        if (!folder->openParent(parent, failure)) {
            return false;
        }
        folder = std::make_shared<const TargetFolder>(std::move(parent));
        at.pop_back();
        return true;
    }

    // Goes into part: the folder standing there, on through the link
    // standing there, or off what stands on disk.
    bool descend(const std::string& part, Failure& failure) {
        at.push_back(part);
        if (notOnDisk < at.size() - 1) {
            return true;
        }
        if (at == link) {
            // The link being made, whose target leads here again: a loop,
            // which leads nowhere (what stands there now is replaced).
            texts.clear();
            return true;
        }
        switch (folder->kindOf(part)) {
        case TargetFolder::Kind::Link:
            return follow(part, failure);
        case TargetFolder::Kind::Folder: {
            TargetFolder child;
            if (!folder->enter(part, child, failure)) {
                return false;
            }
            folder = std::make_shared<const TargetFolder>(std::move(child));
            return true;
        }
        default:
            notOnDisk = at.size() - 1;
            return true;
        }
    }

    // Walks on through the target of the link name, the last part walked.
    bool follow(const std::string& name, Failure& failure) {
        // As Linux: more links on one way than this is a loop.
        constexpr int mostLinksFollowed = 40;
        if (++linksFollowed > mostLinksFollowed) {
            failure =
                Failure{refused + ": more than " + std::to_string(mostLinksFollowed) + " symbolic links on the way"};
            return false;
        }
        std::string leadsTo;
        if (!folder->readLink(name, leadsTo, failure)) {
            return false;
        }
        if (isAbsolute(leadsTo)) {
            failure = Failure{refused + ", outside the target folder through the link " + joined(at)};
            return false;
        }
        at.pop_back();
        Text& naming = texts.back();
        const bool reachedThroughLink = naming.throughLink;
        naming.throughLink = true;
        texts.push_back({partsOf(leadsTo), 0, reachedThroughLink});
        return true;
    }

    // A target's parts still to walk; the innermost link's is the last.
    struct Text {
        std::vector<std::string> parts;
        std::size_t next;
        bool throughLink;
    };
    std::vector<Text> texts;
    // The folder reached, and its parts from the root.
    Folder folder;
    const std::vector<std::string>& link;
    std::vector<std::string> at;
    // How many parts of "at" lead to a folder standing on disk, when not all.
    std::size_t notOnDisk = std::string::npos;
    int linksFollowed = 0;
    std::string refused;
};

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

Extractor::Extractor(fs::path root, Existing existing, Missing missing, Links links, std::uint32_t umask)
    : root(std::move(root)), existing(existing), missing(missing), links(links), umask(umask) {}

Extractor::Folder Extractor::folderOf(const std::vector<std::string>& parts, std::size_t count, Failure& failure,
                                      bool* leftOut) const {
    // Kept: the folders used last, up to a depth, so that neither the
    // look-ups nor the descriptors grow with a hostile archive's nesting.
    constexpr std::size_t deepestKept = TargetFolder::keepsItsFolder ? 64 : 0;
    Folder folder;
    {
        const std::lock_guard<std::mutex> guard(cacheLock);
        if (!rootFolder) {
            auto opened = std::make_shared<TargetFolder>();
            if (!TargetFolder::openRoot(root, umask, *opened, failure)) {
                return nullptr;
            }
            rootFolder = std::move(opened);
        }
        folder = rootFolder;
    }
    // A kept folder is as safe as one opened afresh: its descriptor holds the
    // folder itself, so a link put at its name (or at any folder above it)
    // since it was opened is never followed, and someone able to move the
    // folder elsewhere could as well move it with what was written into it.
    const std::size_t keptLevels = std::min(count, deepestKept);
    std::string key;
    for (std::size_t i = 0; i < keptLevels; ++i) {
        key += parts[i];
        key += '/';
    }
    // Most entries go where the one before went: one look-up finds it.
    std::size_t level = 0;
    if (keptLevels > 0) {
        if (Folder found = kept(key)) {
            folder = std::move(found);
            level = keptLevels;
        }
    }
    std::size_t keyLength = 0;
    for (; level < count; ++level) {
        std::string prefix;
        if (level < keptLevels) {
            keyLength += parts[level].size() + 1;
            prefix = key.substr(0, keyLength);
            if (Folder found = kept(prefix)) {
                folder = std::move(found);
                continue;
            }
        }
        auto child = std::make_shared<TargetFolder>();
        if (!enter(*folder, parts[level], *child, failure, leftOut)) {
            return nullptr;
        }
        folder = level < keptLevels ? keep(prefix, std::move(child)) : std::move(child);
    }
    return folder;
}

bool Extractor::enter(const TargetFolder& folder, const std::string& name, TargetFolder& child, Failure& failure,
                      bool* leftOut) {
    if (leftOut != nullptr && folder.kindOf(name) == TargetFolder::Kind::Missing) {
        *leftOut = true;
        return false;
    }
    return folder.enter(name, child, failure);
}

Extractor::Folder Extractor::kept(const std::string& key) const {
    const std::lock_guard<std::mutex> guard(cacheLock);
    const auto found = cached.find(key);
    if (found == cached.end()) {
        return nullptr;
    }
    recent.splice(recent.begin(), recent, found->second);
    return found->second->second;
}

Extractor::Folder Extractor::keep(const std::string& key, Folder folder) const {
    // Enough for the folders an archive's order moves between, well under
    // the usual limit of 1,024 open descriptors.
    constexpr std::size_t foldersKept = 128;
    const std::lock_guard<std::mutex> guard(cacheLock);
    const auto found = cached.find(key);
    if (found != cached.end()) {
        // Another thread opened it meanwhile.
        return found->second->second;
    }
    recent.emplace_front(key, folder);
    cached[key] = recent.begin();
    if (recent.size() > foldersKept) {
        cached.erase(recent.back().first);
        recent.pop_back();
    }
    return folder;
}

bool Extractor::openRoot(Failure& failure) const {
    return folderOf({}, 0, failure) != nullptr;
}

Extractor::Outcome Extractor::makeFolder(const std::vector<std::string>& parts, Failure& failure) const {
    bool leftOut = false;
    if (folderOf(parts, parts.size(), failure, missing == Missing::LeaveOut ? &leftOut : nullptr)) {
        return Outcome::Written;
    }
    return leftOut ? Outcome::LeftOut : Outcome::Failed;
}

bool Extractor::finishFolder(const std::vector<std::string>& parts, std::uint32_t permissions, std::time_t modified,
                             Failure& failure) const {
    const Folder folder = folderOf(parts, parts.size(), failure);
    return folder && folder->finish(permissions, modified, failure);
}

std::optional<Extractor::Outcome> Extractor::settleExisting(const TargetFolder& folder, const std::string& name,
                                                            TargetFolder::Kind standing, bool replaceable,
                                                            std::time_t modified, Failure& failure) const {
    if (standing == TargetFolder::Kind::Missing) {
        if (missing == Missing::LeaveOut) {
            return Outcome::LeftOut;
        }
        return std::nullopt;
    }
    // Zip times count in steps of two seconds, so a file up to two seconds
    // older than the entry may be the one it was made of, or made from it.
    constexpr std::time_t zipTimeStep = 2;
    if (existing == Existing::Keep ||
        (existing == Existing::ReplaceOlder && modified - folder.modifiedOf(name) < zipTimeStep)) {
        return Outcome::Kept;
    }
    if (standing == TargetFolder::Kind::Link && !replaceable) {
        failure = Failure{"refusing to overwrite the symbolic link " + folder.pathOf(name)};
        return Outcome::Failed;
    }
    if (existing == Existing::Refuse) {
        failure = Failure{Zip::ErrorCode(Zip::ErrorCode::FileExists).toString()};
        return Outcome::Existing;
    }
    if (!replaceable) {
        failure = Failure{"cannot replace " + folder.pathOf(name) + ", which is no regular file"};
        return Outcome::Failed;
    }
    return std::nullopt;
}

Extractor::Outcome Extractor::writeFile(const std::vector<std::string>& parts, std::uint32_t permissions,
                                        std::time_t modified, const Filler& fill, Failure& failure) const {
    bool leftOut = false;
    const Folder folder = folderOf(parts, parts.size() - 1, failure, missing == Missing::LeaveOut ? &leftOut : nullptr);
    if (!folder) {
        return leftOut ? Outcome::LeftOut : Outcome::Failed;
    }
    const std::string& name = parts.back();
    if (missing == Missing::LeaveOut && folder->kindOf(name) == TargetFolder::Kind::Missing) {
        return Outcome::LeftOut;
    }
    TargetFolder::NewFile file;
    // Most names are new: the file is started for its name at once; only
    // where something stands do the rules for it apply.
    const TargetFolder::Start start = folder->createNamed(file, name, permissions, failure);
    if (start == TargetFolder::Start::Failed) {
        return Outcome::Failed;
    }
    if (start == TargetFolder::Start::Standing) {
        const TargetFolder::Kind standing = folder->kindOf(name);
        // A link standing is kept as any file is (unzip -n does so); only
        // replacing it is refused.
        if (const auto settled =
                settleExisting(*folder, name, standing, standing == TargetFolder::Kind::File, modified, failure)) {
            return *settled;
        }
        if (!folder->create(file, failure)) {
            return Outcome::Failed;
        }
    }
    std::FILE* const out = file.stream();
    int writeError = 0;
    const PieceWriter put = [out, &writeError](const char* bytes, std::size_t size) {
        if (std::fwrite(bytes, 1, size, out) == size) {
            return true;
        }
        writeError = errno != 0 ? errno : EIO;
        return false;
    };
    std::string reason;
    if (!fill(put, reason)) {
        failure = writeError != 0 ? Failure::bySystem("write", folder->pathOf(name), writeError) : Failure{reason};
        return Outcome::Failed;
    }
    if (!folder->publish(file, name, replaces(), modified, permissions, failure)) {
        return Outcome::Failed;
    }
    return Outcome::Written;
}

Extractor::Outcome Extractor::makeLink(const std::vector<std::string>& parts, const std::string& target,
                                       std::time_t modified, Failure& failure) const {
    if (!TargetFolder::fitsInLink(target, failure)) {
        return Outcome::Failed;
    }
    // The system would make the link to the text before it, which is not
    // the target judged here ("..\0/x" would lead to "..").
    if (target.find('\0') != std::string::npos) {
        failure = Failure{"refusing a symbolic link whose target holds a NUL byte"};
        return Outcome::Failed;
    }
    if (links == Links::Inside && !staysInside(parts.size() - 1, target)) {
        failure = Failure{"refusing a symbolic link to " + target + ", outside the target folder"};
        return Outcome::Failed;
    }
    const std::vector<std::string> folderParts(parts.begin(), parts.end() - 1);
    bool leftOut = false;
    const Folder folder =
        folderOf(folderParts, folderParts.size(), failure, missing == Missing::LeaveOut ? &leftOut : nullptr);
    if (leftOut) {
        return Outcome::LeftOut;
    }
    if (!folder || (links == Links::Inside && !LinkWalk(folder, parts, target).leadsInside(failure))) {
        return Outcome::Failed;
    }
    const std::string& name = parts.back();
    const TargetFolder::Kind standing = folder->kindOf(name);
    if (standing == TargetFolder::Kind::Folder) {
        failure = Failure{"a folder stands at " + folder->pathOf(name) + ", not replaced by a link"};
        return Outcome::Failed;
    }
    if (const auto settled =
            settleExisting(*folder, name, standing, standing != TargetFolder::Kind::Other, modified, failure)) {
        return *settled;
    }
    if (!folder->makeLink(name, target, replaces(), modified, failure)) {
        return Outcome::Failed;
    }
    return Outcome::Written;
}

} // namespace zipkit
