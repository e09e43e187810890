// A program outside zipkit's tree: writes an archive, reads it back, and
// prints the versions of the headers it was built with and of the library it
// runs with, which must agree here: a difference means it loaded some other
// zipkit than the one it was built against.
#include <cstdio>
#include <string>

#include "zip/Archive.h"
#include "zip/Version.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer ARCHIVE\n");
        return 2;
    }
    Zip::Archive archive;
    Zip::ErrorCode error = archive.open(argv[1], true);
    if (error == Zip::ErrorCode::NoError) {
        error = archive.add("hello.txt", Zip::Buffer::createFromString("hello from outside"));
    }
    if (error == Zip::ErrorCode::NoError) {
        error = archive.close();
    }
    if (error == Zip::ErrorCode::NoError) {
        error = archive.open(argv[1], false);
    }
    Zip::Buffer content;
    if (error == Zip::ErrorCode::NoError) {
        error = archive.read(archive.find("hello.txt"), content);
    }
    if (error != Zip::ErrorCode::NoError) {
        std::fprintf(stderr, "consumer: %s: %s\n", argv[1], error.toString().c_str());
        return 1;
    }
    std::printf("zipkit %s (headers %s): %.*s\n", Zip::libraryVersion(), ZIPKIT_VERSION_STRING, content.size(),
                content.data());
    if (std::string(Zip::libraryVersion()) != ZIPKIT_VERSION_STRING) {
        std::fprintf(stderr, "consumer: runs with zipkit %s, built with the headers of %s\n", Zip::libraryVersion(),
                     ZIPKIT_VERSION_STRING);
        return 1;
    }
    return std::string(content.data(), static_cast<std::size_t>(content.size())) == "hello from outside" ? 0 : 1;
}
