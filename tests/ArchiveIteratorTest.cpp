/*
 * Exercises how an archive iterator moves, compares, converts to an int and holds on to its
 * archive. The fixture opens a fresh copy of a five-entry zip for a test, which then removes or
 * renames entries in memory and checks where iterators land. A removed entry keeps its index, so
 * walks must step over gaps instead of finding the rest renumbered. Positions run from -1, before
 * the first entry, to the entry count, after the last, and the tests read them through the
 * iterator's conversion to int.
 */
#include "zip/ArchiveIterator.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::readStored;
using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

namespace {

// Takes the iterator by value, so const iterators and temporaries can be passed as well; the
// return converts that copy to its plain index, which the expectations then compare as an int.
int indexOf(ArchiveIterator it) {
    return it;
}

// five.zip with entries 0 and 3 removed, as the examples below use it.
class ArchiveIteratorTest : public TempDirTest {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can count on an open
    // archive. Opening a copy keeps their changes away from the shared fixture.
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_EQ(archive.open(copyOfFixture("five.zip"), false), ErrorCode::NoError);
    }

    // Leaves entries 1, 2 and 4 live: one gap at the very start, one in the middle. A failed
    // ASSERT returns from this helper alone, and the calling test runs on.
    void removeZeroAndThree() {
        ASSERT_EQ(archive.remove(archive.find("e0.txt")), ErrorCode::NoError);
        ASSERT_EQ(archive.remove(archive.find("e3.txt")), ErrorCode::NoError);
    }

    Archive archive;
};

} // namespace

TEST_F(ArchiveIteratorTest, WalksLiveEntriesBothWays) {
    removeZeroAndThree();
    EXPECT_EQ(archive.size(), 3u);
    // size() counts the live entries, while end() still stands after the last index, so the two
    // differ once something is removed.
    EXPECT_EQ(indexOf(archive.end()), 5);

    std::vector<int> forwards;
    ArchiveIterator it = archive.begin();
    // The steps go 1, 2, 4, 5: index 3 is passed over in a single increment.
    for (; it != archive.end(); ++it) {
        forwards.push_back(it);
    }
    EXPECT_EQ(forwards, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(indexOf(it), 5);

    std::vector<int> backwards;
    ArchiveIterator back = archive.rbegin();
    // For a reverse iterator ++ lowers the index: 4, 2, 1, then past the removed 0 to -1.
    for (; back != archive.rend(); ++back) {
        backwards.push_back(back);
    }
    EXPECT_EQ(backwards, (std::vector<int>{4, 2, 1}));
    EXPECT_EQ(indexOf(back), -1);
}

TEST_F(ArchiveIteratorTest, StepsPastTheEndWithoutClamping) {
    ArchiveIterator it = archive.end();
    ++it;
    EXPECT_EQ(indexOf(it), 6);
    EXPECT_NE(it, archive.end());
    EXPECT_FALSE(it.isValid());
    it++;
    EXPECT_EQ(indexOf(it), 7);

    ArchiveIterator back = archive.rend();
    ++back;
    EXPECT_EQ(indexOf(back), -2);

    // An index outside the archive is kept as given, and the step moves it by one to -4 without
    // jumping ahead to entry 0.
    ArchiveIterator far(-5, archive, false);
    ++far;
    EXPECT_EQ(indexOf(far), -4) << "a step from outside enters only at its first index";
}

TEST_F(ArchiveIteratorTest, DecrementGoesAgainstTheDirection) {
    removeZeroAndThree();
    ArchiveIterator fromEnd = archive.end();
    // On a forward iterator -- lowers the index, here from 5 to 4, the last live entry.
    --fromEnd;
    EXPECT_EQ(fromEnd, archive.rbegin());
    ArchiveIterator first = archive.begin();
    // Entry 0 is removed, so one step back from 1 lands on -1.
    first--;
    EXPECT_EQ(indexOf(first), -1);
    EXPECT_EQ(first, archive.rend()) << "the direction is not compared";
}

TEST_F(ArchiveIteratorTest, ConstructorSettlesOnALiveEntry) {
    ASSERT_EQ(archive.remove(archive.find("e2.txt")), ErrorCode::NoError);
    // Index 2 is removed, so the constructor moves on in its own direction: up to 3 when forward,
    // down to 1 when reverse.
    EXPECT_EQ(indexOf(ArchiveIterator(2, archive, false)), 3);
    EXPECT_EQ(indexOf(ArchiveIterator(2, archive, true)), 1);
    // Both outside positions stay put in either direction; otherwise end() and rend() could not
    // serve as stops.
    for (const bool reverse : {false, true}) {
        EXPECT_EQ(indexOf(ArchiveIterator(-1, archive, reverse)), -1);
        EXPECT_EQ(indexOf(ArchiveIterator(5, archive, reverse)), 5);
    }
}

TEST_F(ArchiveIteratorTest, EmptyRangesWhenNothingIsLive) {
    for (const char* name : {"e0.txt", "e1.txt", "e2.txt", "e3.txt", "e4.txt"}) {
        ASSERT_EQ(archive.remove(archive.find(name)), ErrorCode::NoError);
    }
    EXPECT_EQ(archive.begin(), archive.end());
    EXPECT_EQ(archive.rbegin(), archive.rend());

    // Drops the five removals first, so that the close has no changes to write. Once closed, the
    // archive counts no entries, which puts begin() and end() at 0 and the reverse pair at -1.
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(archive.begin(), archive.end());
    EXPECT_EQ(indexOf(archive.begin()), 0);
    EXPECT_EQ(indexOf(archive.rbegin()), -1);
    EXPECT_EQ(archive.rbegin(), archive.rend());
}

TEST_F(ArchiveIteratorTest, FindMatchesWholeCurrentNamesExactly) {
    ASSERT_EQ(archive.rename(archive.find("e1.txt"), "dir/a.txt"), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("e2.txt")), ErrorCode::NoError);
    EXPECT_EQ(indexOf(archive.find("dir/a.txt")), 1);
    // In turn: the name before the rename, a removed entry, the last path component alone, a
    // different case, and a name that was never there.
    for (const char* missing : {"e1.txt", "e2.txt", "a.txt", "DIR/A.TXT", "nothing"}) {
        SCOPED_TRACE(missing);
        const ArchiveIterator it = archive.find(missing);
        EXPECT_EQ(indexOf(it), -1);
        EXPECT_FALSE(it.isValid());
        // A miss is -1, the position of rend() and not of end(), so comparing find()'s result with
        // end() would take a miss for a hit.
        EXPECT_NE(it, archive.end());
        EXPECT_EQ(it, archive.rend());
    }
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(indexOf(archive.find("dir/a.txt")), -1) << "closed";
}

// An iterator converts to its index alone, so as a condition find()'s
// result says whether the index is 0, not whether the name was found:
// isValid() and exists() say that.
TEST_F(ArchiveIteratorTest, FindInAConditionTestsTheIndexNotTheName) {
    ASSERT_EQ(archive.remove(archive.find("e3.txt")), ErrorCode::NoError);
    const struct {
        const char* name;
        bool asCondition;
        bool found;
    } cases[] = {
        {"e0.txt", false, true}, // entry 0
        {"e4.txt", true, true}, // any other entry
        {"missing.txt", true, false},
        {"e3.txt", true, false}, // removed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ArchiveIterator it = archive.find(c.name);
        // The conversion goes through int, so -1 counts as true just as 4 does, and 0 alone is
        // false.
        EXPECT_EQ(static_cast<bool>(it), c.asCondition);
        EXPECT_EQ(it.isValid(), c.found);
        EXPECT_EQ(archive.exists(c.name), c.found);
    }
    archive.unchangeAll();
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_TRUE(static_cast<bool>(archive.find("e0.txt"))) << "closed: -1";
    EXPECT_FALSE(archive.exists("e0.txt"));
}

TEST_F(ArchiveIteratorTest, ComparesIndexAndRecord) {
    for (const char* name : {"e0.txt", "e1.txt", "e3.txt", "e4.txt"}) {
        ASSERT_EQ(archive.remove(archive.find(name)), ErrorCode::NoError);
    }
    // With only entry 2 left, the forward and reverse walks start at the same place and compare
    // equal despite their directions.
    EXPECT_EQ(archive.begin(), archive.rbegin()) << "one live entry";
    // A copied handle refers to the same open archive, so its iterators equal the original's.
    const Archive copy = archive;
    EXPECT_EQ(copy.begin(), archive.begin());

    Archive other;
    ASSERT_EQ(other.open(archive.getArchiveFilePath(), false), ErrorCode::NoError);
    // Index 2 is live in both archives and both come from one path; the separate open is what
    // makes the iterators differ.
    EXPECT_NE(ArchiveIterator(2, other, false), ArchiveIterator(2, archive, false));
}

TEST_F(ArchiveIteratorTest, PostfixReturnsTheMovedIterator) {
    ArchiveIterator it = archive.begin();
    // Unlike the usual postfix form, this returns the position after the step: from 0, both
    // iterators end up at 1.
    const ArchiveIterator after = it++;
    EXPECT_EQ(indexOf(it), 1);
    EXPECT_EQ(after, it);
    const ArchiveIterator back = it--;
    EXPECT_EQ(indexOf(back), 0);
}

TEST_F(ArchiveIteratorTest, RemovingTheCurrentEntryVisitsEveryOtherOnce) {
    std::vector<std::string> seen;
    // The step runs before the next isValid() check, so removing the current entry does not end
    // the loop. Entries 0, 2 and 4 are removed on the odd turns, leaving two.
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        seen.push_back(archive.getName(it));
        if (seen.size() % 2 == 1) {
            ASSERT_EQ(archive.remove(it), ErrorCode::NoError);
            EXPECT_FALSE(it.isValid());
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"e0.txt", "e1.txt", "e2.txt", "e3.txt", "e4.txt"}));
    EXPECT_EQ(archive.size(), 2u);
}

TEST_F(ArchiveIteratorTest, OperationsUseTheIndexAgainstTheirOwnArchive) {
    Archive other;
    ASSERT_EQ(other.open(path("other.zip"), true), ErrorCode::NoError);
    ASSERT_EQ(other.add("o0", Buffer::createFromString("zero")), ErrorCode::NoError);
    ASSERT_EQ(other.add("o1", Buffer::createFromString("one")), ErrorCode::NoError);
    const ArchiveIterator second = other.find("o1");
    // Only the index counts here: the iterator for "o1" holds 1, which this archive reads as its
    // own entry 1.
    EXPECT_EQ(archive.getName(second), "e1.txt");
    Buffer content;
    ASSERT_EQ(archive.read(second, content), ErrorCode::NoError);
    EXPECT_EQ(std::string(content.data(), static_cast<std::size_t>(content.size())), "e1.txt");
}

TEST_F(ArchiveIteratorTest, OutlivingEveryHandleKeepsTheArchiveOpen) {
    // Saved now because the handle is replaced below, while the path is still needed after that.
    const std::string zipPath = archive.getArchiveFilePath();
    {
        ArchiveIterator it = archive.find("e1.txt");
        ASSERT_EQ(archive.rename(it, "written-by-iterator.txt"), ErrorCode::NoError);
        // Drops the last Archive handle, leaving the iterator as sole holder of the open archive
        // and its pending rename.
        archive = Archive();
        EXPECT_TRUE(it.isValid());
        // An assignment that released the old archive before taking the new one would close it
        // here, as nothing else holds it.
        it = it;
        EXPECT_TRUE(it.isValid()) << "self-assignment of the last holder";
        EXPECT_EQ(readStored(zipPath).entries[1].name, "e1.txt") << "nothing written yet";
    }
    // Leaving the scope destroyed the iterator, and releasing the last hold wrote the rename to
    // disk.
    EXPECT_EQ(readStored(zipPath).entries[1].name, "written-by-iterator.txt");
}

TEST_F(ArchiveIteratorTest, RangeForAndAlgorithmsVisitTheLiveEntries) {
    static_assert(std::is_same_v<std::iterator_traits<ArchiveIterator>::iterator_category, std::input_iterator_tag>);
    removeZeroAndThree();

    std::vector<std::string> names;
    for (const ArchiveIterator& entry : archive) {
        names.push_back(archive.getName(entry));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"e1.txt", "e2.txt", "e4.txt"}));

    // For an input iterator the distance is the number of increments, 1 to 2 to 4 to 5, so it
    // gives 3 and not the index difference of 4.
    EXPECT_EQ(std::distance(archive.begin(), archive.end()), 3);
    const ArchiveIterator found = std::find_if(archive.begin(), archive.end(), [&](const ArchiveIterator& entry) {
        return archive.getName(entry) == "e4.txt";
    });
    EXPECT_EQ(indexOf(found), 4);
    // The removed entry is never handed to the predicate, so the search runs through to end().
    EXPECT_EQ(std::find_if(archive.begin(), archive.end(), [&](const ArchiveIterator& entry) {
                  return archive.getName(entry) == "e0.txt";
              }),
              archive.end());
    EXPECT_EQ(std::count_if(archive.begin(), archive.end(),
                            [&](const ArchiveIterator& entry) { return archive.getName(entry) != "e2.txt"; }),
              2);
    // Dereferencing gives an iterator, not a separate entry type, which is why the lambdas above
    // take one as their element.
    EXPECT_EQ(indexOf(*archive.begin()), 1);
    EXPECT_TRUE(archive.begin()->isValid());

    // An archive that was never opened can still be iterated, and its range is empty.
    Archive closed;
    EXPECT_EQ(std::distance(closed.begin(), closed.end()), 0);
}

// A range-for hands out const iterators, which convert to their index as
// mutable ones do; the mutable form stays exported for programs built
// against it.
TEST_F(ArchiveIteratorTest, AConstIteratorGivesItsIndex) {
    removeZeroAndThree();
    std::vector<int> indices;
    for (const ArchiveIterator& it : archive) {
        indices.push_back(it);
    }
    EXPECT_EQ(indices, (std::vector<int>{1, 2, 4}));
    // The declared pointer types select one overload each, so the test stops compiling if either
    // form is taken away.
    int (ArchiveIterator::*const constForm)() const = &ArchiveIterator::operator int;
    int (ArchiveIterator::*const mutableForm)() = &ArchiveIterator::operator int;
    ArchiveIterator first = archive.begin();
    const ArchiveIterator last = archive.rbegin();
    EXPECT_EQ((first.*mutableForm)(), 1);
    EXPECT_EQ((last.*constForm)(), 4);
}
