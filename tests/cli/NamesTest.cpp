// Which entry names extraction turns into paths, one table run on Linux and
// on Windows.
#include <gtest/gtest.h>

#include "Names.h"

namespace {

TEST(Names, WindowsNameProblemsAreFoundInEveryForm) {
    const struct {
        const char* part;
        bool problem;
    } cases[] = {
        {"file.txt", false}, {"con", true},        {"CON", true},          {"Con.txt", true},  {"nul.tar.gz", true},
        {"aux", true},       {"prn", true},         {"com1", true},         {"COM9.log", true}, {"lpt1", true},
        {"lpt9.x", true},    {"com0", false},       {"com10", false},       {"console", false}, {"nul .txt", true},
        {"trailing.", true}, {"trailing ", true},   {"name:stream", true},  {"a:b:$DATA", true}, {".hidden", false},
        {"..x", false},      {"x..y", false},       {"conx.txt", false},    {"lpt", false},     {"c o n", false},
        // Names are UTF-8 on Windows: CP437 bytes, overlong forms, surrogates and cut sequences have no file name.
        {"caf\xc3\xa9", false}, {"\xe6\x97\xa5\xf0\x9f\x98\x80", false}, {"caf\xe9", true},
        {"\xc0\xaf", true},     {"\xed\xa0\x80", true},  {"\xf4\x90\x80\x80", true}, {"cut\xe6\x97", true},
        {"\x80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(!zipkit::windowsNameProblem(c.part).empty(), c.problem);
    }
}

TEST(Names, ExtractionRefusesWhatThisPlatformWouldChange) {
    for (const char* name : {"dir/CON", "NUL.txt", "dir./file", "file ", "a/b:stream", "COM1/x"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> parts;
        std::string reason;
#if defined(_WIN32)
        EXPECT_FALSE(zipkit::safeNameParts(name, parts, reason));
        EXPECT_FALSE(reason.empty());
#else
        EXPECT_TRUE(zipkit::safeNameParts(name, parts, reason)) << reason;
#endif
    }
}

} // namespace
