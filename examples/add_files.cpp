// Adds files to an archive (creating it if needed) under their own paths, or
// replaces entries of the same name. The files are read when the archive is
// written, by the explicit close() whose result is checked.
//   add-files ARCHIVE FILE...
#include <cstdio>

#include "zip/Archive.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: add-files ARCHIVE FILE...\n");
        return 2;
    }
    Zip::Archive archive;
    Zip::ErrorCode error = archive.open(argv[1], true);
    for (int i = 2; i < argc && error == Zip::ErrorCode::NoError; ++i) {
        const Zip::Buffer file = Zip::Buffer::createFromFile(argv[i]);
        const Zip::ArchiveIterator existing = archive.find(argv[i]);
        error = existing.isValid() ? archive.replace(existing, file) : archive.add(argv[i], file);
        if (error != Zip::ErrorCode::NoError) {
            std::fprintf(stderr, "add-files: %s\n", archive.getErrorMessage().c_str());
            archive.unchangeAll();  // write nothing rather than half
            return 1;
        }
    }
    if (error == Zip::ErrorCode::NoError) {
        error = archive.close();
    }
    if (error != Zip::ErrorCode::NoError) {
        std::fprintf(stderr, "add-files: %s\n", archive.getErrorMessage().c_str());
        return 1;
    }
    return 0;
}
