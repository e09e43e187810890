#include "FileSource.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "FileAccess.h"
#include "SourceCallbacks.h"

namespace Zip::detail {

namespace {

// The external attributes' low byte holds the MS-DOS attributes; this is
// their read-only bit.
constexpr zip_uint32_t dosReadOnly = 0x01;

// Reads the file as it is when libzip opens it.
class FileSourceState final : public SourceState {
public:
    explicit FileSourceState(std::string path) : path(std::move(path)) {}
    ~FileSourceState() {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    FileSourceState(const FileSourceState&) = delete;
    FileSourceState& operator=(const FileSourceState&) = delete;

    // Opens the file as it is now; the status it then has is what goes into
    // the archive.
    zip_int64_t open() {
        file = openRegularFile(path, status);
        if (file == nullptr) {
            return failWith(ZIP_ER_OPEN, errno);
        }
        opened = true;
        return 0;
    }

    zip_int64_t read(void* data, zip_uint64_t length) {
        const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(length), file);
        if (n < length && std::ferror(file)) {
            return failWith(ZIP_ER_READ, errno);
        }
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t close() {
        std::fclose(file);
        file = nullptr;
        return 0;
    }

    zip_int64_t stat(zip_stat_t& stat) {
        if (!measure()) {
            return -1;
        }
        zip_stat_init(&stat);
        stat.size = static_cast<zip_uint64_t>(status.size);
        stat.mtime = status.modified;
        stat.valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return 0;
    }

    // Unix permission bits, as libzip's own file source records them.
    zip_int64_t fileAttributes(zip_file_attributes_t& attributes) {
        if (!measure()) {
            return -1;
        }
        attributes.valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
        attributes.host_system = ZIP_OPSYS_UNIX;
        const bool writable = (status.mode & S_IWUSR) != 0;
        attributes.external_file_attributes = (status.mode << 16) | (writable ? 0u : dosReadOnly);
        return 0;
    }

    static zip_int64_t supported() {
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    }

private:
    // The file's status now, or the one it was opened with for the write.
    bool measure() {
        if (opened || regularFileStatus(path, status)) {
            return true;
        }
        failWith(ZIP_ER_OPEN, errno);
        return false;
    }

    std::string path;
    std::FILE* file = nullptr;
    // Set when the file has been opened for the write; its status then
    // stands for the rest of it.
    bool opened = false;
    FileStatus status;
};

} // namespace

zip_source_t* createFileSource(zip_t* za, const std::string& path) {
    if (!isReadableRegularFile(path)) {
        return nullptr;
    }
    return createSourceOf(za, std::make_unique<FileSourceState>(path));
}

} // namespace Zip::detail
