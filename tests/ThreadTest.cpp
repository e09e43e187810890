// Separately made archives share nothing, so threads may each use their own.
#include "zip/Archive.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

using ThreadTest = TempDirTest;

// Every thread grows an archive of its own by one entry a round: add, comment, close, then reopen
// and read back. Failed steps are counted rather than asserted, so a thread runs all its rounds
// and the main thread reports the totals after the joins.
TEST_F(ThreadTest, ArchivesOnSeparateThreadsShareNothing) {
    constexpr int threadCount = 8;
    constexpr int rounds = 15;
    // Sized before the first thread starts and never resized, so each thread can hold a reference
    // to its own element and add to it without a lock.
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference and outlives the threads, which are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            const std::string zipPath = path("thread-" + std::to_string(t) + ".zip");
            int& failed = failures[static_cast<std::size_t>(t)];
            for (int round = 0; round < rounds; ++round) {
                // The first calls race to build the shared text table.
                failed += ErrorCode(ErrorCode::ArchiveClosed).toString().empty() ? 1 : 0;
                failed += ErrorCode(ErrorCode::ReadError).toString().empty() ? 1 : 0;
                Archive archive;
                // The comparison adds 1 on failure and 0 on success. The file stays between
                // rounds, so this open creates it in round 0 and later finds the entries already
                // written.
                failed += archive.open(zipPath, true) != ErrorCode::NoError;
                const std::string name = "round-" + std::to_string(round);
                failed += archive.add(name, Buffer::createFromString(name + " of thread " + std::to_string(t))) !=
                          ErrorCode::NoError;
                failed += archive.setComment(archive.find(name), "comment") != ErrorCode::NoError;
                // From round 1 on, "round-0" comes from the file written by an earlier close, not
                // from this round's add. Giving it the name it already has must succeed.
                if (round > 0) {
                    failed += archive.rename(archive.find("round-0"), "round-0") != ErrorCode::NoError;
                }
                failed += archive.close() != ErrorCode::NoError;

                failed += archive.open(zipPath, false) != ErrorCode::NoError;
                Buffer content;
                failed += archive.read(archive.find(name), content) != ErrorCode::NoError;
                failed += content.size() != static_cast<int>((name + " of thread " + std::to_string(t)).size());
                // Each finished round leaves one entry behind: in round 3 the archive holds
                // round-0 to round-3, so 4 are expected. A lost or doubled entry shows here even
                // when the newest one reads back well.
                failed += archive.size() != static_cast<unsigned>(round + 1);
                failed += archive.close() != ErrorCode::NoError;
            }
        });
    }
    // The counts may be read only after every join, which also makes the threads' writes visible
    // here.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}

// Run again by CTest with pthread_create refusing after 0, 1 and 2 threads
// (tests/shims/refuse_threads.c): a close asked for more threads than the
// system makes writes everything on those it got.
using ThreadRefusal = TempDirTest;

TEST_F(ThreadRefusal, CloseWritesEveryEntryOnTheThreadsItGot) {
    const std::string zipPath = path("refused.zip");
    std::vector<std::string> contents;
    for (unsigned i = 0; i < 8; ++i) {
        // Half varied bytes and half one repeated letter, 300000 in all. The seed differs for each
        // entry, so contents written under the wrong name are noticed.
        contents.push_back(testing_support::patternBytes(150000, i) + std::string(150000, 'z'));
    }
    // Read as it is written, in chunks of 1 MiB, which want threads too.
    const std::string streamed = std::string(3u << 20, 's') + testing_support::patternBytes(1000);
    // The first round adds all entries to a new file, the second replaces them in the file the
    // first one left, so the order of the rounds matters.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new archive" : "every entry replaced");
        Archive archive;
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        archive.setCompressionThreads(4);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const std::string name = "whole-" + std::to_string(i);
            const Buffer buffer = Buffer::createFromString(contents[i]);
            ASSERT_EQ(round == 0 ? archive.add(name, buffer) : archive.replace(archive.find(name), buffer),
                      ErrorCode::NoError);
        }
        // Starts at zero in each round, so the second round streams the whole content again. The
        // reader holds it by reference, and it stays in scope through the close.
        std::size_t given = 0;
        auto reader = [&](char* bytes, std::size_t room) {
            // Hands out no more than is left. With 3145728 of the 3146728 bytes given, a request
            // for 4096 gets the last 1000, and the next returns 0, which ends the stream.
            const std::size_t n = std::min(room, streamed.size() - given);
            std::copy_n(streamed.data() + given, n, bytes);
            given += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        ASSERT_EQ(round == 0 ? archive.add("streamed", reader) : archive.replace(archive.find("streamed"), reader),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorReason();

        ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            Buffer content;
            ASSERT_EQ(archive.read(archive.find("whole-" + std::to_string(i)), content), ErrorCode::NoError);
            EXPECT_EQ(std::string(content.data(), static_cast<std::size_t>(content.size())), contents[i]) << i;
        }
        Buffer content;
        ASSERT_EQ(archive.read(archive.find("streamed"), content), ErrorCode::NoError);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
        EXPECT_TRUE(std::string(content.data(), static_cast<std::size_t>(content.size())) == streamed);
        EXPECT_EQ(archive.close(), ErrorCode::NoError);
        // The second round thus replaces whole-0 with what whole-7 held, and so on. An entry left
        // unreplaced would read back as the old bytes and fail.
        std::reverse(contents.begin(), contents.end());
    }
}

#if defined(__linux__)
// The threads of this process now, as Linux lists them.
std::size_t threadsNow() {
    // The directory has one entry for each thread, the calling one included, so callers compare
    // two counts instead of using one alone.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}
#endif

// A memory limit lets a close deflate on as many of its threads as fit in it
// at 10 MiB each, and always on one; the archive is the same.
TEST_F(ThreadTest, AMemoryLimitDeflatesOnTheThreadsThatFitInIt) {
#if !defined(__linux__)
    GTEST_SKIP() << "the threads are counted in /proc/self/task";
#else
    // Entries deflated whole, and one in chunks.
    std::vector<std::string> files;
    for (unsigned i = 0; i < 8; ++i) {
        files.push_back(path("whole-" + std::to_string(i)));
        testing_support::writeFile(files.back(),
                                   testing_support::patternBytes(100000, i) + std::string(200000, 'w'));
    }
    files.push_back(path("chunks"));
    testing_support::writeFile(files.back(), testing_support::patternBytes(6u << 20, 9));
    // At 10 MiB a thread, 20 MiB allows 2, hence at most two more than before. One byte fits none,
    // yet the closing thread still deflates, hence zero more. A limit of 0 must not hold back the
    // six threads asked for, hence at least five.
    const struct {
        std::size_t memory;
        // Threads besides the closing one.
        std::size_t fewestMore;
        std::size_t mostMore;
    } cases[] = {
        {0, 5, 10},
        {std::size_t{20} << 20, 1, 2},
        {1, 0, 0},
    };
    std::vector<std::string> written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.memory);
        const std::string zipPath = path("limit-" + std::to_string(c.memory) + ".zip");
        Archive archive;
        archive.setCompressionThreads(6);
        archive.setCompressionMemory(c.memory);
        EXPECT_EQ(archive.compressionMemory(), c.memory);
        ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
        for (const std::string& file : files) {
            ASSERT_EQ(archive.add(std::filesystem::path(file).filename().string(), Buffer::createFromFile(file)),
                      ErrorCode::NoError);
        }
        // Taken before the close, so threads that already run are subtracted from the peak.
        const std::size_t before = threadsNow();
        std::size_t most = before;
        // The callback samples the count while the close works. Since the peak starts at the
        // earlier count, the unsigned subtraction below cannot wrap.
        archive.setProgressCallback([&](double) { most = std::max(most, threadsNow()); });
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        EXPECT_GE(most - before, c.fewestMore);
        EXPECT_LE(most - before, c.mostMore);
        written.push_back(testing_support::readFile(zipPath));
    }
    // Entry names come from the file names, not from the archive's path, so the limit is what
    // differs between these archives.
    for (const std::string& archive : written) {
        EXPECT_TRUE(archive == written.front()) << "the archive depends on the memory limit";
    }
#endif
}
