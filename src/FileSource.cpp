#include "FileSource.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "FileAccess.h"

namespace Zip::detail {

namespace {

// The external attributes' low byte holds the MS-DOS attributes; this is
// their read-only bit.
constexpr zip_uint32_t dosReadOnly = 0x01;

struct FileSourceState {
    std::string path;
    std::FILE* file = nullptr;
    // Set when the file has been opened for the write; its status then
    // stands for the rest of it.
    bool opened = false;
    FileStatus status;
    zip_error_t error;
};

zip_int64_t failWith(FileSourceState& state, int libzipError, int systemError) {
    zip_error_set(&state.error, libzipError, systemError);
    return -1;
}

// The file's status now, or the one it was opened with for the write.
bool measure(FileSourceState& state) {
    if (state.opened || regularFileStatus(state.path, state.status)) {
        return true;
    }
    zip_error_set(&state.error, ZIP_ER_OPEN, errno);
    return false;
}

// Opens the file as it is now; the status it then has is what goes into the
// archive.
zip_int64_t onOpen(FileSourceState& state) {
    state.file = openRegularFile(state.path, state.status);
    if (state.file == nullptr) {
        return failWith(state, ZIP_ER_OPEN, errno);
    }
    state.opened = true;
    return 0;
}

zip_int64_t onRead(FileSourceState& state, void* data, zip_uint64_t length) {
    const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(length), state.file);
    if (n < length && std::ferror(state.file)) {
        return failWith(state, ZIP_ER_READ, errno);
    }
    return static_cast<zip_int64_t>(n);
}

zip_int64_t onClose(FileSourceState& state) {
    std::fclose(state.file);
    state.file = nullptr;
    return 0;
}

zip_int64_t onStat(FileSourceState& state, void* data, zip_uint64_t length) {
    if (!measure(state)) {
        return -1;
    }
    auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state.error);
    if (stat == nullptr) {
        return -1;
    }
    zip_stat_init(stat);
    stat->size = static_cast<zip_uint64_t>(state.status.size);
    stat->mtime = state.status.modified;
    stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
    return 0;
}

// Unix permission bits, as libzip's own file source records them.
zip_int64_t onFileAttributes(FileSourceState& state, void* data, zip_uint64_t length) {
    auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &state.error);
    if (attributes == nullptr || !measure(state)) {
        return -1;
    }
    attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
    attributes->host_system = ZIP_OPSYS_UNIX;
    const bool writable = (state.status.mode & S_IWUSR) != 0;
    attributes->external_file_attributes = (state.status.mode << 16) | (writable ? 0u : dosReadOnly);
    return 0;
}

zip_int64_t onFree(FileSourceState& state) {
    if (state.file != nullptr) {
        std::fclose(state.file);
    }
    zip_error_fini(&state.error);
    delete &state;
    return 0;
}

// One handler per command libzip sends.
zip_int64_t handle(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& state = *static_cast<FileSourceState*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        return onOpen(state);
    case ZIP_SOURCE_READ:
        return onRead(state, data, length);
    case ZIP_SOURCE_CLOSE:
        return onClose(state);
    case ZIP_SOURCE_STAT:
        return onStat(state, data, length);
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES:
        return onFileAttributes(state, data, length);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state.error, data, length);
    case ZIP_SOURCE_FREE:
        return onFree(state);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        return failWith(state, ZIP_ER_OPNOTSUPP, 0);
    }
}

} // namespace

zip_source_t* createFileSource(zip_t* za, const std::string& path) {
    if (!isReadableRegularFile(path)) {
        return nullptr;
    }
    auto* state = new FileSourceState;
    state->path = path;
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(za, handle, state);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
    }
    return source;
}

} // namespace Zip::detail
