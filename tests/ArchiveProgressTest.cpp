// close() reports how far it has written and can be cancelled; a cancelled
// close leaves the file on disk as it was and the archive open with its changes.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

using Progress = TempDirTest;

constexpr int entryCount = 8;

std::string entryName(int i) {
    return "entry" + std::to_string(i) + ".bin";
}

// An archive on disk with one entry, and entryCount entries of 1 MiB pending.
void openWithPending(Archive& archive, const std::string& path) {
    {
        // Closed within its own block, so the archive under test opens a finished file that no
        // other object holds.
        Archive original;
        ASSERT_EQ(original.open(path, true), ErrorCode::NoError);
        ASSERT_EQ(original.add("old.txt", Buffer::createFromString("written before")), ErrorCode::NoError);
        ASSERT_EQ(original.close(), ErrorCode::NoError);
    }
    // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop their own test as well.
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    for (int i = 0; i < entryCount; ++i) {
        // The second argument differs from entry to entry, and tests pass the same pair again to
        // rebuild the expected bytes. Mixed-up entries would therefore show.
        ASSERT_EQ(archive.add(entryName(i), Buffer::createFromString(patternBytes(1 << 20, i + 1))), ErrorCode::NoError);
    }
}

TEST_F(Progress, ReportsAGrowingFractionUpToTheWhole) {
    Archive archive;
    ASSERT_NO_FATAL_FAILURE(openWithPending(archive, path("a.zip")));
    std::vector<double> reports;
    archive.setProgressCallback([&reports](double done) { reports.push_back(done); });
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // With fewer than two reports the loop below would compare nothing and pass.
    ASSERT_GE(reports.size(), 2u);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1], reports[i]) << "report " << i;
    }
    EXPECT_GE(reports.front(), 0.0);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
#if ZIPKIT_HOST_TOOLS
    EXPECT_EQ(pythonTestZip(path("a.zip")), "ok\n");
#endif

    // The callback is kept for the next close; an empty one reports nothing.
    reports.clear();
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    // The close needs a change to write, or silence would say nothing about whether the callback
    // was kept.
    ASSERT_EQ(archive.add("more", Buffer::createFromString(patternBytes(1 << 20))), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_FALSE(reports.empty());
    reports.clear();
    archive.setProgressCallback(nullptr);
    ASSERT_EQ(archive.open(path("a.zip"), false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("again", Buffer::createFromString("x")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(reports.empty());
}

TEST_F(Progress, TheLastHolderWritesWithoutReportingOrCancelling) {
    // Declared outside the block because the archive's destructor does the writing, and the
    // callback it still holds refers to this vector.
    std::vector<double> reports;
    {
        Archive archive;
        ASSERT_NO_FATAL_FAILURE(openWithPending(archive, path("a.zip")));
        archive.setProgressCallback([&reports](double done) { reports.push_back(done); });
        // Would stop a close() at its first question. The destructor has no caller to report a
        // cancelled write to, and the count of 8 + 1 = 9 entries below shows that it wrote them
        // all.
        archive.setCancelCallback([] { return true; });
    }
    EXPECT_TRUE(reports.empty());
    Archive reopened;
    ASSERT_EQ(reopened.open(path("a.zip"), false), ErrorCode::NoError);
    EXPECT_EQ(reopened.size(), static_cast<unsigned>(entryCount + 1));
}

TEST_F(Progress, ACancelledCloseKeepsTheFileAndEveryChange) {
    struct Case {
        const char* what;
        double cancelAt; // the progress from which the cancel callback answers true
        unsigned threads;
    };
    const Case cases[] = {
        {"at once", -1.0, 1},
        {"half way", 0.5, 1},
        {"half way, compressed ahead on threads", 0.5, 4},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("a" + std::to_string(round++) + ".zip");
        Archive archive;
        archive.setCompressionThreads(c.threads);
        ASSERT_NO_FATAL_FAILURE(openWithPending(archive, file));
        // The eight new entries are only pending, so this is the file with old.txt alone.
        const std::string before = readFile(file);

        // Starts at -1.0, so the case with cancelAt -1.0 cancels at the first question, even
        // before any progress was reported. With 0.5 the callback answers false until a report
        // reaches one half.
        double done = -1.0;
        double doneAtCancel = -2.0;
        archive.setProgressCallback([&done](double fraction) { done = fraction; });
        archive.setCancelCallback([&] {
            if (done >= c.cancelAt) {
                doneAtCancel = done;
                return true;
            }
            return false;
        });
        EXPECT_EQ(archive.close(), ErrorCode::WriteError);
        // WriteError is what any failed write gives; libzip's own code tells a cancel from a full
        // disk.
        EXPECT_EQ(archive.getLibzipError(), ZIP_ER_CANCELLED);
        EXPECT_EQ(archive.getErrorReason(), "Operation cancelled");
        EXPECT_LT(doneAtCancel, 1.0);
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(leftoverTemporaryFile(file), "");

        ASSERT_TRUE(archive.isOpened());
        EXPECT_EQ(archive.size(), static_cast<unsigned>(entryCount + 1));
        // Without this the next close would be cancelled as well, since done keeps its last value
        // and still satisfies the condition.
        archive.setCancelCallback(nullptr);
        // Succeeds only if the stopped write left each source readable from its start, also those
        // that threads had already compressed. The loop below compares all the content for that
        // reason.
        ASSERT_EQ(archive.close(), ErrorCode::NoError);

        Archive reopened;
        ASSERT_EQ(reopened.open(file, false), ErrorCode::NoError);
        ASSERT_EQ(reopened.size(), static_cast<unsigned>(entryCount + 1));
        for (int i = 0; i < entryCount; ++i) {
            Buffer content;
            ASSERT_EQ(reopened.read(reopened.find(entryName(i)), content), ErrorCode::NoError);
            EXPECT_EQ(std::string(content.data(), content.length()), patternBytes(1 << 20, i + 1)) << entryName(i);
        }
        Buffer old;
        ASSERT_EQ(reopened.read(reopened.find("old.txt"), old), ErrorCode::NoError);
        EXPECT_EQ(std::string(old.data(), old.length()), "written before");
    }
}

TEST_F(Progress, ACancelAmidManyEntriesStopsTheThreadsAndKeepsEveryChange) {
    // Many more entries than the threads take ahead of the write.
    constexpr int manyEntries = 40;
    // Each entry is 1 MiB: half of it pattern bytes that depend on i, half a run of one letter,
    // which compresses to very little.
    const auto content = [](int i) { return patternBytes(1 << 19, static_cast<unsigned>(i)) + std::string(1 << 19, 'z'); };
    const std::string file = path("many.zip");
    {
        Archive original;
        ASSERT_EQ(original.open(file, true), ErrorCode::NoError);
        ASSERT_EQ(original.add("old.txt", Buffer::createFromString("written before")), ErrorCode::NoError);
        ASSERT_EQ(original.close(), ErrorCode::NoError);
    }
    const std::string before = readFile(file);
    Archive archive;
    archive.setCompressionThreads(2);
    ASSERT_EQ(archive.open(file, false), ErrorCode::NoError);
    for (int i = 0; i < manyEntries; ++i) {
        ASSERT_EQ(archive.add(entryName(i), Buffer::createFromString(content(i))), ErrorCode::NoError);
    }
    // Starts below 0.5, so the write gets going and is stopped midway, with entries still waiting
    // for the threads.
    double done = 0.0;
    archive.setProgressCallback([&done](double fraction) { done = fraction; });
    archive.setCancelCallback([&done] { return done >= 0.5; });
    EXPECT_EQ(archive.close(), ErrorCode::WriteError);
    EXPECT_EQ(archive.getLibzipError(), ZIP_ER_CANCELLED);
    // The cancel is due from 0.5 on. The bound leaves 0.1 for a report made before the callback is
    // asked again, and fails if the write runs on to the end.
    EXPECT_LT(done, 0.6);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(leftoverTemporaryFile(file), "");
    ASSERT_TRUE(archive.isOpened());

    archive.setCancelCallback(nullptr);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    Archive reopened;
    ASSERT_EQ(reopened.open(file, false), ErrorCode::NoError);
    ASSERT_EQ(reopened.size(), static_cast<unsigned>(manyEntries + 1));
    for (int i = 0; i < manyEntries; ++i) {
        Buffer read;
        ASSERT_EQ(reopened.read(reopened.find(entryName(i)), read), ErrorCode::NoError);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 1 MiB on a
        // mismatch.
        EXPECT_TRUE(std::string(read.data(), read.length()) == content(i)) << entryName(i);
    }
}

TEST_F(Progress, ACancelledWriteIntoMemoryKeepsTheArchiveOpen) {
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(""), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a", Buffer::createFromString(patternBytes(1 << 20))), ErrorCode::NoError);
    archive.setCancelCallback([] { return true; });
    EXPECT_EQ(archive.close(), ErrorCode::WriteError);
    EXPECT_TRUE(archive.isOpened());
    EXPECT_EQ(archive.getArchiveBytes(), "");
    archive.setCancelCallback(nullptr);
    // The cancelled write kept the pending entry, so the same close can be repeated without adding
    // it again.
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_NE(archive.getArchiveBytes(), "");
}

} // namespace

namespace {

// Not derived from std::exception, so only a catch-all handler stops it. It carries no message,
// which is why the expected reason in its case ends after "threw".
struct Thrown {};

} // namespace

// An exception from a callback never passes through libzip: the close fails
// with a reason that names the callback, the file stays as it was, and every
// change is kept for the next close.
TEST_F(Progress, ACallbackThatThrowsFailsTheCloseAndKeepsEveryChange) {
    struct Case {
        const char* what;
        bool progressThrows; // else the cancel callback throws
        bool standardException;
        bool streamed; // an entry from a reader, which asks the cancel callback itself
        unsigned threads;
        const char* reason;
    };
    const Case cases[] = {
        {"progress, std::exception", true, true, false, 1, "the progress callback threw: display gone"},
        {"progress, four threads", true, true, false, 4, "the progress callback threw: display gone"},
        {"progress, anything else", true, false, false, 1, "the progress callback threw"},
        {"cancel, std::exception", false, true, false, 1, "the cancel callback threw: display gone"},
        {"cancel, asked by a reader", false, true, true, 4, "the cancel callback threw: display gone"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("t" + std::to_string(round++) + ".zip");
        Archive archive;
        archive.setCompressionThreads(c.threads);
        ASSERT_NO_FATAL_FAILURE(openWithPending(archive, file));
        if (c.streamed) {
            // The callbacks are asked only within the streamed entry.
            for (int i = 0; i < entryCount; ++i) {
                // Takes back the pending entries, so old.txt is the one entry left beside the
                // streamed one and the archive ends with two.
                ASSERT_EQ(archive.remove(archive.find(entryName(i))), ErrorCode::NoError);
            }
            const std::string content = patternBytes(3 << 20);
            // The string stream owns a copy of the text, so it stays valid when content goes out
            // of scope here, long before close reads it.
            ASSERT_EQ(archive.add("streamed", std::make_unique<std::istringstream>(content)), ErrorCode::NoError);
        }
        const std::string before = readFile(file);
        int calls = 0;
        const auto fail = [&c, &calls] {
            // Without a streamed entry the first call throws. With one, the first call passes and
            // the second throws, so the exception comes from a later question, after the write has
            // begun.
            if (++calls > 1 || !c.streamed) {
                if (c.standardException) {
                    throw std::runtime_error("display gone");
                }
                throw Thrown{};
            }
        };
        if (c.progressThrows) {
            archive.setProgressCallback([&fail](double) { fail(); });
        } else {
            archive.setCancelCallback([&fail] {
                fail();
                // Never asks for a cancel, so a failed close can only come from the exception, and
                // its reason must differ from "Operation cancelled".
                return false;
            });
        }
        EXPECT_EQ(archive.close(), ErrorCode::WriteError);
        EXPECT_EQ(archive.getErrorReason(), c.reason);
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(leftoverTemporaryFile(file), "");
        ASSERT_TRUE(archive.isOpened());

        // Both are cleared, as calls keeps its count and the callback in use would throw again at
        // once.
        archive.setProgressCallback(nullptr);
        archive.setCancelCallback(nullptr);
        ASSERT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorReason();
        Archive reopened;
        ASSERT_EQ(reopened.open(file, false), ErrorCode::NoError);
        // Two entries are old.txt and the streamed one; otherwise it is old.txt and the eight
        // added ones, nine in all.
        EXPECT_EQ(reopened.size(), c.streamed ? 2u : static_cast<unsigned>(entryCount + 1));
        Buffer content;
        const std::string last = c.streamed ? "streamed" : entryName(entryCount - 1);
        ASSERT_EQ(reopened.read(reopened.find(last), content), ErrorCode::NoError);
        // The streamed entry must have its full 3 MiB, or 3145728 bytes. Had the failed close used
        // up part of the stream without going back to its start, the second one would have stored
        // less.
        EXPECT_EQ(content.length(), c.streamed ? std::size_t{3} << 20 : std::size_t{1} << 20);
    }
}
