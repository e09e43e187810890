// Lists an archive: every live entry with its size, then the archive comment.
//   list ARCHIVE
#include <cstdio>

#include "zip/Archive.h"

int main(int argc, char** argv) {
    // The program name counts too, so one ARCHIVE argument makes argc 2. Wrong usage exits with 2,
    // an archive failure with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: list ARCHIVE\n");
        return 2;
    }
    Zip::Archive archive;
    Zip::ErrorCode error = archive.open(argv[1], false);
    if (error != Zip::ErrorCode::NoError) {
        std::fprintf(stderr, "list: %s\n", archive.getErrorMessage().c_str());
        return 1;
    }
    for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::EntryInfo info;
        // stat() gives the size without reading the content, so large entries cost no
        // decompression here.
        if ((error = archive.stat(it, info)) != Zip::ErrorCode::NoError) {
            std::fprintf(stderr, "list: %s\n", archive.getErrorMessage().c_str());
            return 1;
        }
        // The cast matches %llu whatever integer type holds the size.
        std::printf("%10llu  %s\n", static_cast<unsigned long long>(info.size), info.name.c_str());
    }
    std::printf("%u entries\n", archive.size());
    // An archive without a comment gives "", and the line is then left out.
    if (!archive.getArchiveComment().empty()) {
        std::printf("comment: %s\n", archive.getArchiveComment().c_str());
    }
    return 0;
}
