// Creates an archive from a string and from a file, closes it, opens it again
// and prints each entry with its size.
#include <cstdio>
#include <fstream>
#include <string>

#include "zip/Archive.h"

namespace {

// The archive's message names the file, the entry and the system's reason.
int fail(const Zip::Archive& archive) {
    std::fprintf(stderr, "create-and-list: %s\n", archive.getErrorMessage().c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "example.zip";
    const std::string notePath = path + ".note.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the archive opens it.
    std::ofstream(notePath, std::ios::binary) << "A file added by path; read when the archive is written.\n";

    Zip::Archive archive;
    // With create set, a missing file starts as an empty archive, while an existing one keeps its
    // entries, hence the exists() checks below.
    Zip::ErrorCode error = archive.open(path, true);
    if (error != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    const char* const entries[][2] = {
        {"hello.txt", "Hello from zipkit.\n"},
        {"docs/empty.txt", ""},
    };
    for (const auto& entry : entries) {
        // On a second run with the same path the name is already live, and add() would answer
        // FileExists and end the program.
        if (!archive.exists(entry[0])) {
            if ((error = archive.add(entry[0], Zip::Buffer::createFromString(entry[1]))) != Zip::ErrorCode::NoError) {
                return fail(archive);
            }
        }
    }
    if (!archive.exists("note.txt") &&
        (error = archive.add("note.txt", Zip::Buffer::createFromFile(notePath))) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    archive.setArchiveComment("made by the zipkit example");
    if ((error = archive.close()) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    // The note can go only now: close() reads its content from disk, so removing it earlier would
    // make that write fail.
    std::remove(notePath.c_str());

    if ((error = archive.open(path, false)) != Zip::ErrorCode::NoError) {
        return fail(archive);
    }
    // Both values need the open archive; on a closed one they would be 0 and "".
    std::printf("%s: %u entries, comment \"%s\"\n", path.c_str(), archive.size(), archive.getArchiveComment().c_str());
    for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::Buffer content;
        if ((error = archive.read(it, content)) != Zip::ErrorCode::NoError) {
            return fail(archive);
        }
        std::printf("%8d  %s\n", content.size(), archive.getName(it).c_str());
    }
    return 0;
}
