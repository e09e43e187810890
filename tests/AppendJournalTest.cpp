// The journal of an append in place, from a program using the library: a
// crash mid-append leaves a journal that readers read through without
// changing the file and the next close puts back, that close succeeding the
// first time; and two processes closing one archive at the same moment never
// both succeed over each other. (Planted journals, restores from backups and
// kills at every call are driven on the tool by the CLI suite's Appends.)
#include "zip/Archive.h"
#include "zip/FileLock.h"
#include "zip/Recovery.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#include "TestSupport.h"

using testing_support::patternBytes;
using testing_support::readFile;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::Buffer;
using Zip::ErrorCode;

#if !defined(_WIN32)

namespace {

std::vector<std::string> namesIn(const std::string& path) {
    Archive archive;
    std::vector<std::string> names;
    if (archive.open(path, false) != ErrorCode::NoError) {
        return names;
    }
    for (auto it = archive.begin(); it != archive.end(); ++it) {
        names.push_back(archive.getName(it));
    }
    (void)archive.close();
    return names;
}

// Makes an archive of a few small entries at path.
void makeArchive(const std::string& path) {
    Archive archive;
    ASSERT_EQ(archive.open(path, true), ErrorCode::NoError);
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        ASSERT_EQ(archive.add(name, Buffer::createFromString(std::string(name) + " content")), ErrorCode::NoError);
    }
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
}

} // namespace

class AppendJournalTest : public TempDirTest {};

TEST_F(AppendJournalTest, AnAppendCutOffIsReadAsBeforeAndPutBackByTheFirstCloseAfter) {
    const std::string path = this->path("a.zip");
    makeArchive(path);
    const std::string old = readFile(path);
    // A child dies in the middle of an append, when libzip asks whether to
    // cancel its large entry's write, long after the first bytes went out.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Archive archive;
        int asked = 0;
        archive.setCancelCallback([&asked] {
            if (++asked == 200) {
                _exit(0);
            }
            return false;
        });
        if (archive.open(path, false) != ErrorCode::NoError) {
            _exit(2);
        }
        archive.setDefaultCompression(Zip::CompressionMethod::Store);
        (void)archive.add("large.bin", Buffer::createFromString(patternBytes(8 << 20)));
        (void)archive.close();
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string killed = readFile(path);
    ASSERT_NE(killed, old);
    ASSERT_FALSE(readFile(path + "-journal").empty());

    Archive archive;
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    EXPECT_EQ(archive.openNote(),
              "an interrupted append waits in " + path +
                  "-journal; the archive is read as it was before it; the next change puts it back");
    EXPECT_TRUE(archive.readThroughJournal());
    EXPECT_EQ(namesIn(path), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
    EXPECT_EQ(readFile(path), killed) << "an open changed the file";
    // Recovery gives that archive byte for byte, read through a link too,
    // rather than the old entries and the new one cut short.
    const std::string link = this->path("link.zip");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& recovered : {path, link}) {
        SCOPED_TRACE(recovered);
        std::string rebuilt;
        Zip::RecoveryReport report;
        ASSERT_EQ(Zip::recover(
                      recovered,
                      [&rebuilt](const char* bytes, std::size_t size) {
                          rebuilt.append(bytes, size);
                          return true;
                      },
                      report),
                  ErrorCode::NoError);
        EXPECT_EQ(rebuilt, old);
        EXPECT_EQ(report.journal, path + "-journal");
        EXPECT_FALSE(report.lostAnything());
        EXPECT_EQ(report.summary(), "recovered all 3 entries; the archive as it was before an unfinished append, "
                                    "byte for byte, read through " +
                                        path + "-journal");
    }
    EXPECT_EQ(readFile(path), killed) << "recovery changed the file";
    ASSERT_EQ(archive.add("four.txt", Buffer::createFromString("four")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorMessage();
    EXPECT_EQ(archive.lastWriteDescription(),
              "put back the archive an interrupted append had left; appended 1 entry in place");
    EXPECT_EQ(namesIn(path), (std::vector<std::string>{"one.txt", "two.txt", "three.txt", "four.txt"}));
    EXPECT_TRUE(readFile(path + "-journal").empty());
    EXPECT_TRUE(archive.readThroughJournal()) << "the open read through it, though the close put it back";
}

TEST_F(AppendJournalTest, ALinkPlantedAsTheJournalsPartBetweenOpenAndCloseIsNeverWrittenThrough) {
    const std::string path = this->path("a.zip");
    makeArchive(path);
    const std::string victim = this->path("victim");
    testing_support::writeFile(victim, "precious");
    Archive archive;
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("four.txt", Buffer::createFromString("four")), ErrorCode::NoError);
    ASSERT_EQ(symlink(victim.c_str(), (path + "-journal.part").c_str()), 0);
    ASSERT_EQ(archive.close(), ErrorCode::NoError) << archive.getErrorMessage();
    EXPECT_EQ(archive.lastWriteDescription(),
              "rewrote the whole archive, as no journal could be written beside it (File exists)");
    EXPECT_EQ(readFile(victim), "precious");
    char target[256] = {};
    EXPECT_GT(readlink((path + "-journal.part").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(namesIn(path), (std::vector<std::string>{"one.txt", "two.txt", "three.txt", "four.txt"}));
}

TEST_F(AppendJournalTest, TwoProcessesClosingAtOnceNeverBothWinOverEachOther) {
    const std::string path = this->path("a.zip");
    makeArchive(path);
    std::vector<std::string> expected = namesIn(path);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        int go[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int side = 0; side < 2; ++side) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Archive archive;
                const std::string name = "r" + std::to_string(round) + "-" + std::to_string(side);
                if (archive.open(path, false) != ErrorCode::NoError ||
                    archive.add(name, Buffer::createFromString(name)) != ErrorCode::NoError) {
                    _exit(10);
                }
                char byte = 0;
                // Both have opened the same archive; then both close at once.
                if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) {
                    _exit(11);
                }
                const ErrorCode closed = archive.close();
                if (closed != ErrorCode::NoError) {
                    (void)archive.unchangeAll();
                }
                _exit(closed == ErrorCode::NoError ? 0 : closed == ErrorCode::Inconsistent ? 1 : 12);
            }
            children.push_back(child);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(write(go[1], "gg", 2), 2);
        std::vector<std::string> written;
        for (int side = 0; side < 2; ++side) {
            int status = 0;
            ASSERT_EQ(waitpid(children[static_cast<std::size_t>(side)], &status, 0), children[side]);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_LE(WEXITSTATUS(status), 1) << "side " << side;
            if (WEXITSTATUS(status) == 0) {
                written.push_back("r" + std::to_string(round) + "-" + std::to_string(side));
            }
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) {
            close(fd);
        }
        // Each that answered NoError is in the archive; the other answered
        // Inconsistent, as the file changed since it opened it.
        ASSERT_EQ(written.size(), 1u);
        expected.insert(expected.end(), written.begin(), written.end());
        ASSERT_EQ(namesIn(path), expected);
    }
}

TEST_F(AppendJournalTest, TheFileLockIsTakenAgainByItsThreadsCloseAndMakesOtherThreadsWait) {
    const std::string path = this->path("a.zip");
    makeArchive(path);
    Zip::FileLock lock;
    ASSERT_EQ(lock.lock(path), ErrorCode::NoError);
    EXPECT_TRUE(lock.isLocked());
    EXPECT_EQ(lock.lock(path), ErrorCode::InvalidArgument);
    // The holder's own close: without waiting on itself.
    Archive archive;
    ASSERT_EQ(archive.open(path, false), ErrorCode::NoError);
    ASSERT_EQ(archive.add("four.txt", Buffer::createFromString("four")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // It is the flock other programs see.
    int held = 0;
    testing_support::run("flock -n '" + path + "' true", &held);
    EXPECT_NE(held, 0);
    // Another thread waits until it is let go.
    std::atomic<bool> waited{false};
    std::atomic<bool> taken{false};
    std::thread other([&] {
        Zip::FileLock second;
        taken = second.lock(path, [&waited] { waited = true; }) == ErrorCode::NoError;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(waited.load());
    EXPECT_FALSE(taken.load());
    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    other.join();
    EXPECT_TRUE(taken.load());
    int free = 1;
    testing_support::run("flock -n '" + path + "' true", &free);
    EXPECT_EQ(free, 0);
    // Nothing there: nothing to lock.
    EXPECT_EQ(lock.lock(this->path("missing.zip")), ErrorCode::NoError);
    EXPECT_FALSE(lock.isLocked());
}

#endif
