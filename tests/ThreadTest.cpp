// Separately made archives share nothing, so threads may each use their own.
#include "zip/Archive.h"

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

TEST_F(ThreadTest, ArchivesOnSeparateThreadsShareNothing) {
    constexpr int threadCount = 8;
    constexpr int rounds = 15;
    std::vector<int> failures(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const std::string zipPath = path("thread-" + std::to_string(t) + ".zip");
            int& failed = failures[static_cast<std::size_t>(t)];
            for (int round = 0; round < rounds; ++round) {
                // The first calls race to build the shared text table.
                failed += ErrorCode(ErrorCode::ArchiveClosed).toString().empty() ? 1 : 0;
                failed += ErrorCode(ErrorCode::ReadError).toString().empty() ? 1 : 0;
                Archive archive;
                failed += archive.open(zipPath, true) != ErrorCode::NoError;
                const std::string name = "round-" + std::to_string(round);
                failed += archive.add(name, Buffer::createFromString(name + " of thread " + std::to_string(t))) !=
                          ErrorCode::NoError;
                failed += archive.setComment(archive.find(name), "comment") != ErrorCode::NoError;
                if (round > 0) {
                    failed += archive.rename(archive.find("round-0"), "round-0") != ErrorCode::NoError;
                }
                failed += archive.close() != ErrorCode::NoError;

                failed += archive.open(zipPath, false) != ErrorCode::NoError;
                Buffer content;
                failed += archive.read(archive.find(name), content) != ErrorCode::NoError;
                failed += content.size() != static_cast<int>((name + " of thread " + std::to_string(t)).size());
                failed += archive.size() != static_cast<unsigned>(round + 1);
                failed += archive.close() != ErrorCode::NoError;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
    }
}
