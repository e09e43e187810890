// Memory that runs out at any one allocation of an open, a change and a
// close (appends in place included), or of a read (pushed by readChunks, pulled by an EntryStream): each
// allocation in turn is made to fail by the preloaded shim
// (tests/shims/fail_allocation.cpp), and no exception may leave a member or
// cross libzip, each call answers NoError or OutOfMemory, no descriptor
// stays open, a failed change leaves the archive as it was, a failed close
// leaves no journal or part beside it, a later close writes the change, and
// the next append is made in place; a read that succeeds gives the whole content. Without the shim
// the tests skip.
#include "zip/Archive.h"
#include "zip/Buffer.h"
#include "zip/EntryStream.h"

#include <dirent.h>
#include <dlfcn.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

namespace {

using Arm = void (*)(long);
using Count = long (*)();
const auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "zipkitFailAllocation"));
const auto counted = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "zipkitAllocationsCounted"));

// More allocations than any of these changes makes, so that a sweep that
// never gets past one still ends.
constexpr long mostAllocations = 20000;

int openDescriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder) != nullptr) {
            ++count;
        }
        closedir(folder);
    }
    return count;
}

struct Change {
    const char* what;
    // Whether the archive is there before, with three entries.
    bool existing;
    std::function<ErrorCode(Archive&, const Buffer&)> make;
    std::size_t entriesAfter;
    // Whether the close may append in place.
    bool inPlace;
};

bool acceptable(ErrorCode error) {
    return error == ErrorCode::NoError || error == ErrorCode::OutOfMemory;
}

using AllocationFailure = TempDirTest;

TEST_F(AllocationFailure, AtEveryAllocationOfAnOpenAChangeAndAClose) {
    if (arm == nullptr || counted == nullptr) {
        GTEST_SKIP() << "needs tests/shims/fail_allocation.cpp preloaded";
    }
    const auto addition = [](Archive& archive, const Buffer& content) { return archive.add("new.txt", content); };
    const Change changes[] = {
        {"a new archive", false, addition, 1, false},
        {"an entry added", true, addition, 4, true},
        {"the archive comment", true, [](Archive& archive, const Buffer&) { return archive.setArchiveComment("a"); }, 3,
         true},
        {"an entry removed", true,
         [](Archive& archive, const Buffer&) { return archive.remove(archive.find("b.txt")); }, 2, false},
    };
    // Made while memory does not run out: Buffer's factories throw
    // std::bad_alloc as std::string does.
    const Buffer content = Buffer::createFromString("new entry");
    const Buffer later = Buffer::createFromString("added later");
    const std::string zipPath = path("a.zip");
    // What a close leaves beside the archive: nothing, whether it wrote or
    // rolled back.
    const auto beside = [&] {
        std::string names;
        for (const auto& file : std::filesystem::directory_iterator(dir)) {
            if (file.path().filename() != "a.zip") {
                names += file.path().filename().string() + " ";
            }
        }
        return names;
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        bool sweptWhole = false;
        int appendsSwept = 0;
        for (long failing = 1; !sweptWhole && failing <= mostAllocations; ++failing) {
            SCOPED_TRACE("the allocation that fails: " + std::to_string(failing));
            std::filesystem::remove_all(dir);
            std::filesystem::create_directory(dir);
            if (change.existing) {
                Archive base;
                base.setDurableWrites(false);
                ASSERT_EQ(base.open(zipPath, true), ErrorCode::NoError);
                for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
                    ASSERT_EQ(base.add(name, Buffer::createFromString(name)), ErrorCode::NoError);
                }
                ASSERT_EQ(base.close(), ErrorCode::NoError);
            }
            const int descriptors = openDescriptors();
            {
                Archive archive;
                ErrorCode opened = ErrorCode::InternalError;
                ErrorCode changed = ErrorCode::InternalError;
                ErrorCode closed = ErrorCode::InternalError;
                // The open's, the change's and the close's allocations are
                // counted as one run.
                const char* step = "open";
                long left = failing;
                const auto countDown = [&] {
                    left -= left > 0 ? counted() : 0;
                    arm(left > 0 ? left : 0);
                };
                try {
                    arm(left);
                    opened = archive.open(zipPath, !change.existing);
                    countDown();
                    step = "the change";
                    changed = opened == ErrorCode::NoError ? change.make(archive, content) : opened;
                    countDown();
                    step = "close";
                    closed = changed == ErrorCode::NoError ? archive.close() : changed;
                    countDown();
                } catch (...) {
                    ADD_FAILURE() << "an exception left " << step;
                }
                arm(0);
                sweptWhole = left > 0;
                EXPECT_TRUE(acceptable(opened)) << opened.toString();
                EXPECT_TRUE(acceptable(changed)) << changed.toString();
                EXPECT_TRUE(acceptable(closed)) << closed.toString();
                appendsSwept += closed == ErrorCode::NoError && archive.appendedInPlace() ? 1 : 0;
                if (opened == ErrorCode::NoError && changed != ErrorCode::NoError) {
                    // The failed change left the archive as it was, and the
                    // change is made with memory.
                    EXPECT_EQ(archive.size(), change.existing ? 3U : 0U);
                    ASSERT_EQ(change.make(archive, content), ErrorCode::NoError);
                    EXPECT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorReason();
                } else if (closed != ErrorCode::NoError && changed == ErrorCode::NoError) {
                    // The close rolled back, leaving nothing beside, and kept
                    // the change: the next close writes it.
                    EXPECT_EQ(beside(), "");
                    EXPECT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorReason();
                } else if (closed != ErrorCode::NoError) {
                    ASSERT_FALSE(archive.isOpened());
                    ASSERT_EQ(archive.open(zipPath, !change.existing), ErrorCode::NoError);
                    ASSERT_EQ(change.make(archive, content), ErrorCode::NoError);
                    EXPECT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorReason();
                }
            }
            EXPECT_EQ(openDescriptors(), descriptors);
            // The change is in the file, nothing else stays beside it, and
            // the next append is made in place.
            Archive written;
            written.setDurableWrites(false);
            ASSERT_EQ(written.open(zipPath, false), ErrorCode::NoError);
            EXPECT_EQ(written.size(), change.entriesAfter);
            ASSERT_EQ(written.add("later.txt", later), ErrorCode::NoError);
            ASSERT_EQ(written.close(), ErrorCode::NoError);
            EXPECT_TRUE(written.appendedInPlace()) << written.lastWriteDescription();
            EXPECT_EQ(beside(), "");
            ASSERT_FALSE(HasFailure());
        }
        EXPECT_TRUE(sweptWhole);
        // The sweep reached the journal's steps: appends in place were made.
        EXPECT_EQ(appendsSwept > 0, change.inPlace) << appendsSwept;
    }
}

// How an entry is read while the failing-th allocation of the read fails
// (0: none): the read's result and the bytes it gave. What the read needs
// that the caller makes (the stream) is made first.
using ReadWay = std::function<ErrorCode(Archive&, const std::string& name, long failing, std::string& bytes)>;

TEST_F(AllocationFailure, AtEveryAllocationOfARead) {
    if (arm == nullptr || counted == nullptr) {
        GTEST_SKIP() << "needs tests/shims/fail_allocation.cpp preloaded";
    }
    // Names short enough for std::string to hold without allocating, so the
    // allocations swept are the read's own.
    const std::string ours = path("a.zip");
    {
        Archive made;
        made.setDurableWrites(false);
        ASSERT_EQ(made.open(ours, true), ErrorCode::NoError);
        ASSERT_EQ(made.add("deflated", Buffer::createFromString(testing_support::patternBytes(300000, 5))),
                  ErrorCode::NoError);
        ASSERT_EQ(made.add("stored", Buffer::createFromString(std::string(70000, 's'))), ErrorCode::NoError);
        ASSERT_EQ(made.setCompression(made.find("stored"), Zip::CompressionMethod::Store, 0), ErrorCode::NoError);
        ASSERT_EQ(made.close(), ErrorCode::NoError);
    }
    const ReadWay pushed = [](Archive& archive, const std::string& name, long failing, std::string& bytes) {
        const Zip::ArchiveIterator it = archive.find(name);
        arm(failing);
        return archive.readChunks(it, [&](const char* piece, std::size_t size) {
            bytes.append(piece, size);
            return true;
        });
    };
    const ReadWay pulled = [](Archive& archive, const std::string& name, long failing, std::string& bytes) {
        Zip::EntryStream stream;
        const Zip::ArchiveIterator it = archive.find(name);
        char piece[4096];
        arm(failing);
        const ErrorCode opened = stream.open(archive, it);
        if (opened != ErrorCode::NoError) {
            return opened;
        }
        std::ptrdiff_t n = 0;
        while ((n = stream.read(piece, sizeof piece)) > 0) {
            bytes.append(piece, static_cast<std::size_t>(n));
        }
        return stream.error();
    };
    const struct {
        std::string archive;
        const char* entry;
    } entries[] = {
        {ours, "deflated"},
        {ours, "stored"},
        {testing_support::fixture("deflate64.zip"), "far.bin"},
    };
    for (const auto& entry : entries) {
        for (const auto& [how, way] : {std::pair<const char*, const ReadWay&>{"readChunks", pushed},
                                       std::pair<const char*, const ReadWay&>{"EntryStream", pulled}}) {
            SCOPED_TRACE(std::string(entry.entry) + " through " + how);
            Archive archive;
            ASSERT_EQ(archive.open(entry.archive, false), ErrorCode::NoError);
            std::string whole;
            ASSERT_EQ(way(archive, entry.entry, 0, whole), ErrorCode::NoError);
            const int descriptors = openDescriptors();
            bool sweptWhole = false;
            for (long failing = 1; !sweptWhole && failing <= mostAllocations; ++failing) {
                SCOPED_TRACE("the allocation that fails: " + std::to_string(failing));
                std::string bytes;
                bytes.reserve(whole.size());
                ErrorCode result = ErrorCode::InternalError;
                try {
                    result = way(archive, entry.entry, failing, bytes);
                    sweptWhole = counted() < failing;
                } catch (...) {
                    ADD_FAILURE() << "an exception left the read";
                }
                arm(0);
                EXPECT_TRUE(acceptable(result)) << result.toString();
                if (result == ErrorCode::NoError) {
                    EXPECT_TRUE(bytes == whole);
                }
                EXPECT_EQ(openDescriptors(), descriptors);
                ASSERT_FALSE(HasFailure());
            }
            EXPECT_TRUE(sweptWhole);
        }
    }
}

} // namespace
