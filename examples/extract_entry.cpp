// Writes one entry's content to a file.
//   extract-entry ARCHIVE ENTRY OUTPUT
#include <cstdio>
#include <string_view>

#include "zip/Archive.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: extract-entry ARCHIVE ENTRY OUTPUT\n");
        return 2;
    }
    Zip::Archive archive;
    Zip::ErrorCode error = archive.open(argv[1], false);
    const Zip::ArchiveIterator entry = archive.find(argv[2]);
    Zip::Buffer content;
    if (error == Zip::ErrorCode::NoError) {
        // find() gives an invalid iterator for a missing name; read() then
        // answers InvalidArgument.
        error = archive.read(entry, content);
    }
    if (error != Zip::ErrorCode::NoError) {
        std::fprintf(stderr, "extract-entry: %s\n", archive.getErrorMessage().c_str());
        return 1;
    }
    // The bytes and their count from one call.
    const std::string_view bytes = content.view();
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        std::fprintf(stderr, "extract-entry: %s: cannot write\n", argv[3]);
        return 1;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
