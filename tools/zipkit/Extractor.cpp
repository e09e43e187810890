#include "Extractor.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "zip/ErrorCode.h"

namespace zipkit {

namespace fs = std::filesystem;

namespace {

// Opens a new file for writing; fails if anything, a dangling link included,
// already stands at path, so nothing planted after the checks is followed.
std::FILE* createNewFile(const fs::path& path) {
#if defined(_WIN32)
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    return fd < 0 ? nullptr : _fdopen(fd, "wb");
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : fdopen(fd, "wb");
#endif
}

fs::file_time_type fileTime(std::time_t time) {
    const auto offset = std::chrono::system_clock::from_time_t(time) - std::chrono::system_clock::now();
    return fs::file_time_type::clock::now() + std::chrono::duration_cast<fs::file_time_type::duration>(offset);
}

} // namespace

Extractor::Extractor(fs::path root, Existing existing) : root(std::move(root)), existing(existing) {}

bool Extractor::descend(const std::vector<std::string>& parts, std::size_t count, fs::path& path,
                        std::string& reason) const {
    std::error_code error;
    fs::create_directories(root, error);
    if (error) {
        reason = "cannot create " + root.u8string() + ": " + error.message();
        return false;
    }
    path = root;
    for (std::size_t i = 0; i < count; ++i) {
        path /= fs::u8path(parts[i]);
        const auto status = fs::symlink_status(path, error);
        if (fs::is_symlink(status)) {
            reason = "refusing to follow the symbolic link " + path.u8string();
            return false;
        }
        if (!fs::exists(status)) {
            if (!fs::create_directory(path, error) && error) {
                reason = "cannot create " + path.u8string() + ": " + error.message();
                return false;
            }
        } else if (!fs::is_directory(status)) {
            reason = "a file stands where the folder " + path.u8string() + " belongs";
            return false;
        }
    }
    return true;
}

bool Extractor::makeFolder(const std::vector<std::string>& parts, std::string& reason) const {
    fs::path path;
    return descend(parts, parts.size(), path, reason);
}

Extractor::Outcome Extractor::writeFile(const std::vector<std::string>& parts, std::time_t modified, const Filler& write,
                          std::string& reason) const {
    fs::path path;
    if (!descend(parts, parts.size() - 1, path, reason)) {
        return Outcome::Failed;
    }
    path /= fs::u8path(parts.back());
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (fs::exists(status) && existing == Existing::Keep) {
        return Outcome::Kept;
    }
    if (fs::is_symlink(status)) {
        reason = "refusing to overwrite the symbolic link " + path.u8string();
        return Outcome::Failed;
    }
    if (fs::exists(status)) {
        if (existing == Existing::Refuse) {
            reason = Zip::ErrorCode(Zip::ErrorCode::FileExists).toString();
            return Outcome::Failed;
        }
        if (!fs::is_regular_file(status)) {
            reason = "cannot replace " + path.u8string() + ", which is no regular file";
            return Outcome::Failed;
        }
    }
    fs::path partial = path;
    partial += ".zipkit-partial";
    std::FILE* file = createNewFile(partial);
    if (file == nullptr) {
        reason = "cannot create " + partial.u8string() + ": " + std::strerror(errno);
        return Outcome::Failed;
    }
    const bool filled = write(file, reason);
    const bool closed = std::fclose(file) == 0;
    if (!filled || !closed) {
        if (filled) {
            reason = "cannot write " + partial.u8string() + ": " + std::strerror(errno);
        }
        fs::remove(partial, error);
        return Outcome::Failed;
    }
    fs::last_write_time(partial, fileTime(modified), error);
    fs::rename(partial, path, error);
    if (error) {
        reason = "cannot rename " + partial.u8string() + ": " + error.message();
        fs::remove(partial, error);
        return Outcome::Failed;
    }
    return Outcome::Written;
}

} // namespace zipkit
