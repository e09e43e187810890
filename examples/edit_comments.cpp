// Sets the archive comment and one entry's comment, then prints both as
// they read back after the archive was written.
//   edit-comments ARCHIVE ENTRY TEXT
#include <cstdio>

#include "zip/Archive.h"

namespace {

// The archive's message names the file, the entry and the system's reason.
int fail(const Zip::Archive& archive) {
    std::fprintf(stderr, "edit-comments: %s\n", archive.getErrorMessage().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: edit-comments ARCHIVE ENTRY TEXT\n");
        return 2;
    }
    Zip::Archive archive;
    Zip::ErrorCode error = archive.open(argv[1], false);
    if (error != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    if ((error = archive.setArchiveComment(argv[3])) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    // Entry comments are stored with a trailing zero byte; reading stops there.
    if ((error = archive.setComment(archive.find(argv[2]), argv[3])) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    if ((error = archive.close()) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    if ((error = archive.open(argv[1], false)) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    std::printf("archive: %s\n%s: %s\n", archive.getArchiveComment().c_str(), argv[2],
                archive.getComment(archive.find(argv[2])).c_str());
    return 0;
}
