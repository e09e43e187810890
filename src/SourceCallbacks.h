#pragma once

// The one shape of this library's own libzip sources: an object whose
// members answer libzip's commands, owned by its source and deleted when
// libzip frees the source. A source's type derives from SourceState and
// defines open(), read(data, length), close(), stat(zip_stat_t&) and a static
// supported() bitmap; fileAttributes(zip_file_attributes_t&) and tell() too
// where supported() names them.

#include <memory>

#include <zip.h>

namespace Zip::detail {

class SourceState {
public:
    SourceState() { zip_error_init(&error); }
    ~SourceState() { zip_error_fini(&error); }
    SourceState(const SourceState&) = delete;
    SourceState& operator=(const SourceState&) = delete;

    zip_int64_t failWith(int libzipError, int systemError = 0) {
        zip_error_set(&error, libzipError, systemError);
        return -1;
    }

    // Fails with the error source recorded.
    zip_int64_t failedWith(zip_source_t* source) {
        zip_error_t* reason = zip_source_error(source);
        return failWith(zip_error_code_zip(reason), zip_error_code_system(reason));
    }

    zip_int64_t fileAttributes(zip_file_attributes_t&) { return failWith(ZIP_ER_OPNOTSUPP); }
    zip_int64_t tell() { return failWith(ZIP_ER_OPNOTSUPP); }

    zip_error_t error;
};

template <typename State>
zip_int64_t answerCommand(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* state = static_cast<State*>(userdata);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        return state->open();
    case ZIP_SOURCE_READ:
        return state->read(data, length);
    case ZIP_SOURCE_CLOSE:
        return state->close();
    case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state->error);
        return stat != nullptr ? state->stat(*stat) : -1;
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
        auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &state->error);
        return attributes != nullptr ? state->fileAttributes(*attributes) : -1;
    }
    case ZIP_SOURCE_TELL:
        return state->tell();
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
        delete state;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return State::supported();
    default:
        return state->failWith(ZIP_ER_OPNOTSUPP);
    }
}

// A source of za answering through state, which it owns from now on; null
// (and state freed) when libzip cannot make it.
template <typename State>
zip_source_t* createSourceOf(zip_t* za, std::unique_ptr<State> state) {
    zip_source_t* source = zip_source_function(za, answerCommand<State>, state.get());
    if (source != nullptr) {
        state.release();
    }
    return source;
}

} // namespace Zip::detail
