#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <random>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>
#include <zip.h>

#include "zip/Archive.h"

namespace Zip {
// Failures print the code's number and text.
inline void PrintTo(const ErrorCode& error, std::ostream* out) {
    *out << static_cast<int>(error.value) << " (" << ErrorCode(error).toString() << ")";
}
} // namespace Zip

namespace testing_support {

namespace fs = std::filesystem;

// Tests that run Python or Info-ZIP need them on the machine that runs the
// tests; a Windows build run under wine has neither.
#if ZIPKIT_HOST_TOOLS
#define REQUIRE_HOST_TOOLS()
#else
#define REQUIRE_HOST_TOOLS() GTEST_SKIP() << "needs Python and Info-ZIP, which this platform does not run"
#endif

inline std::string fixture(const std::string& name) {
    return std::string(ZIPKIT_FIXTURE_DIR) + "/" + name;
}

// Paths in tests are UTF-8, as the library takes them.
inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Deterministic bytes of every value, so a lost or shifted byte shows.
inline std::string patternBytes(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// Runs a shell command and returns its standard output; status gets the exit
// status.
inline std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
#if defined(_WIN32)
    FILE* pipe = _popen(command.c_str(), "rb");
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
#if defined(_WIN32)
    const int result = _pclose(pipe);
    if (status != nullptr) {
        *status = result;
    }
#else
    const int result = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
#endif
    return output;
}

inline std::string python(const std::string& script, const std::string& args) {
    return run(std::string(ZIPKIT_PYTHON) + " -c '" + script + "' " + args + " 2>&1");
}

// Python's zipfile verdict on an archive: "ok" when every entry's CRC holds.
inline std::string pythonTestZip(const std::string& path) {
    return python("import sys,zipfile; bad=zipfile.ZipFile(sys.argv[1]).testzip(); print(\"ok\" if bad is None else bad)",
                  path);
}

// libzip writes an archive into a temporary file beside it, then renames that
// over the archive: ARCHIVE.XXXXXX in 1.7, ARCHIVE.XXXXXX.part in newer
// releases (X a letter or digit). An append in place writes its journal
// instead, ARCHIVE-journal (first as ARCHIVE-journal.part). Answers the first
// such file left beside the archive, or "".
inline std::string leftoverTemporaryFile(const std::string& archivePath) {
    const fs::path archive = fs::u8path(archivePath);
    const std::string prefix = archive.filename().u8string() + ".";
    const std::string part = ".part";
    const std::string journal = archive.filename().u8string() + "-journal";
    for (const auto& entry : fs::directory_iterator(archive.parent_path())) {
        std::string name = entry.path().filename().u8string();
        if (name.compare(0, journal.size(), journal) == 0) {
            return entry.path().u8string();
        }
        if (name.size() > part.size() && name.compare(name.size() - part.size(), part.size(), part) == 0) {
            name.resize(name.size() - part.size());
        }
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            return entry.path().u8string();
        }
    }
    return "";
}

// An entry as libzip's C API reads it from the file, bytes unconverted.
struct StoredEntry {
    std::string name;
    std::string comment;
    std::string data;
};

struct StoredArchive {
    bool opened = false;
    std::string comment;
    std::vector<StoredEntry> entries;
};

inline StoredArchive readStored(const std::string& path) {
    StoredArchive archive;
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
        return archive;
    }
    archive.opened = true;
    int length = 0;
    const char* comment = zip_get_archive_comment(za, &length, ZIP_FL_ENC_RAW);
    archive.comment.assign(comment != nullptr ? comment : "", static_cast<std::size_t>(length));
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        StoredEntry entry;
        entry.name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        zip_uint32_t commentLength = 0;
        const char* entryComment = zip_file_get_comment(za, static_cast<zip_uint64_t>(i), &commentLength, ZIP_FL_ENC_RAW);
        entry.comment.assign(entryComment != nullptr ? entryComment : "", commentLength);
        if (zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
            char chunk[8192];
            zip_int64_t n;
            while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) {
                entry.data.append(chunk, static_cast<std::size_t>(n));
            }
            zip_fclose(file);
        }
        archive.entries.push_back(entry);
    }
    zip_discard(za);
    return archive;
}

// A fresh, empty directory for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; dir.empty() && attempt < 100; ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("zipkit-test-" + std::to_string(random()));
            if (fs::create_directory(candidate)) {
                dir = candidate.u8string();
            }
        }
        ASSERT_FALSE(dir.empty());
    }

    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fs::u8path(dir), ignored);
    }

    std::string path(const std::string& name) const {
        return (fs::u8path(dir) / fs::u8path(name)).u8string();
    }

    // A copy of a reference archive that the test may change.
    std::string copyOfFixture(const std::string& name) const {
        const std::string copy = path(name);
        fs::copy_file(fs::u8path(fixture(name)), fs::u8path(copy), fs::copy_options::overwrite_existing);
        return copy;
    }

    std::string dir;
};

} // namespace testing_support
