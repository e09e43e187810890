// The tool's shell patterns, one table run the same on Linux and on Windows.
#include <gtest/gtest.h>

#include "Pattern.h"

namespace {

// Shared by the three tables below. The filter's table leaves the pattern empty and reads only the
// name and the expected answer.
struct Case {
    const char* pattern;
    const char* name;
    bool matches;
};

TEST(Pattern, MatchesLikeAShellWithinFoldersAndDoubleStarAcross) {
    const Case cases[] = {
        {"a.txt", "a.txt", true},
        {"a.txt", "A.txt", false},
        {"*.cpp", "main.cpp", true},
        {"*.cpp", "src/main.cpp", false},
        {"src/*.cpp", "src/main.cpp", true},
        {"src/*.cpp", "src/sub/main.cpp", false},
        {"*", "", true},
        {"*", "a/b", false},
        {"f?.c", "f1.c", true},
        {"f?.c", "f/.c", false},
        {"f?.c", "f12.c", false},
        {"f[12].c", "f1.c", true},
        {"f[12].c", "f3.c", false},
        {"f[!12].c", "f3.c", true},
        {"f[^12].c", "f1.c", false},
        {"f[a-c].c", "fb.c", true},
        {"f[a-c].c", "fd.c", false},
        {"[]]", "]", true},
        {"[!/]", "/", false},
        {"f[1.c", "f[1.c", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"[\\]]", "]", true},
        {"**", "a/b/c", true},
        {"**/*.o", "a.o", true},
        {"**/*.o", "x/y/a.o", true},
        {"**/*.o", "x/y/a.c", false},
        {"src/**", "src/a/b.c", true},
        {"src/**/b.c", "src/b.c", true},
        {"src/**/b.c", "src/x/y/b.c", true},
        {"src/**/b.c", "srcb.c", false},
        {"**.o", "a/b.o", true},
        {"a*b*c*d*e*f*g", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"caf\xc3\xa9.*", "caf\xc3\xa9.txt", true},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.name);
        EXPECT_EQ(zipkit::matchesPattern(c.pattern, c.name), c.matches);
    }
}

TEST(Pattern, SelectsAnEntryByNamePatternOrAHoldingFolder) {
    // A name is selected when it equals the text, matches it as a pattern, or lies in a folder
    // that does. So f[1].c selects both f[1].c and f1.c, and s* reaches src/deep/a.cpp through the
    // folder src, although the star stops at the slash.
    const Case cases[] = {
        {"src/", "src/", true},
        {"src/", "src/a.cpp", true},
        {"src", "src/deep/a.cpp", true},
        {"src", "srcs/a.cpp", false},
        {"s*", "src/deep/a.cpp", true},
        {"src/*.cpp", "src/a.cpp", true},
        {"src/*.cpp", "src/a.h", false},
        {"f[1].c", "f[1].c", true},
        {"f[1].c", "f1.c", true},
        {"dir[1]", "dir[1]/a", true},
        {"a.txt", "sub/a.txt", false},
        {"", "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " against " + c.name);
        EXPECT_EQ(zipkit::selects(c.pattern, c.name), c.matches);
    }
}

TEST(Pattern, FilterLeavesOutByAnyPartAndIncludesOnlyWhatMatches) {
    const zipkit::NameFilter filter({"*.cpp", "docs/*.md"}, {"*.o", ".git", "build/"});
    const Case cases[] = {
        {"", "proj/main.cpp", true},
        {"", "proj/.git/", false},
        {"", "proj/.git/config.cpp", false},
        {"", "build/x.cpp", false},
        {"", "proj/build/x.cpp", false},
        {"", "proj/main.o", false},
        {"", "proj/main.h", false},
        {"", "docs/guide.md", true},
        {"", "proj/docs/guide.md", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter.admits(c.name), c.matches);
    }
    EXPECT_TRUE(filter.excludes("proj/.git/"));
    // Only the second list counts here: proj/src/ fits no include pattern, yet it is not excluded.
    EXPECT_FALSE(filter.excludes("proj/src/"));
    // An empty include list admits every name instead of none.
    EXPECT_TRUE(zipkit::NameFilter({}, {}).admits("anything/at/all"));
}

} // namespace
