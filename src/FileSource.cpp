#include "FileSource.h"

#include <cerrno>
#include <cstdio>

#include "FileAccess.h"

namespace Zip::detail {

namespace {

struct FileSourceState {
    std::string path;
    std::FILE* file = nullptr;
    // Set when the file has been opened for the write; its status then
    // stands for the rest of it.
    bool opened = false;
    FileStatus status;
    zip_error_t error;
};

// Opens the file as it is now; the status it then has is what goes into the
// archive.
bool openFile(FileSourceState& state) {
    state.file = openRegularFile(state.path, state.status);
    if (state.file == nullptr) {
        zip_error_set(&state.error, ZIP_ER_OPEN, errno);
        return false;
    }
    state.opened = true;
    return true;
}

// The file's status now, or the one it was opened with for the write.
bool measure(FileSourceState& state) {
    if (state.opened) {
        return true;
    }
    if (!regularFileStatus(state.path, state.status)) {
        zip_error_set(&state.error, ZIP_ER_OPEN, errno);
        return false;
    }
    return true;
}

zip_int64_t readFile(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& state = *static_cast<FileSourceState*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        return openFile(state) ? 0 : -1;
    case ZIP_SOURCE_READ: {
        const std::size_t n = std::fread(data, 1, static_cast<std::size_t>(length), state.file);
        if (n < length && std::ferror(state.file)) {
            zip_error_set(&state.error, ZIP_ER_READ, errno);
            return -1;
        }
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        std::fclose(state.file);
        state.file = nullptr;
        return 0;
    case ZIP_SOURCE_STAT: {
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
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &state.error);
        if (attributes == nullptr || !measure(state)) {
            return -1;
        }
        // Unix permission bits, as libzip's own file source records them.
        attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
        attributes->host_system = ZIP_OPSYS_UNIX;
        attributes->external_file_attributes = (state.status.mode << 16) | ((state.status.mode & S_IWUSR) ? 0u : 1u);
        return 0;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state.error, data, length);
    case ZIP_SOURCE_FREE:
        if (state.file != nullptr) {
            std::fclose(state.file);
        }
        zip_error_fini(&state.error);
        delete &state;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
        zip_error_set(&state.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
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
    zip_source_t* source = zip_source_function(za, readFile, state);
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
    }
    return source;
}

} // namespace Zip::detail
