// The std::filesystem::path and std::string_view members: each call form picks
// one member, a non-ASCII path reaches the right file (on Windows through the
// wide API), and the string_view members answer as their std::string ones.
#include "zip/Archive.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "TestSupport.h"

using testing_support::TempDirTest;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Whether Call<Args...> is a well-formed call: false for an ambiguous one.
template <class, template <class...> class, class...>
struct Detected : std::false_type {};
// Matches only when Call<Args...> can be formed, since std::void_t then yields void, the very type
// that compiles passes first. A call that is missing, ambiguous or ruled out by its constraints
// drops this specialization and leaves the false primary template, so a bad call becomes a false
// value and not a build error.
template <template <class...> class Call, class... Args>
struct Detected<std::void_t<Call<Args...>>, Call, Args...> : std::true_type {};
// The leading void must stay: with another type in its place the specialization could not match,
// and each check would read false, so the negated assertions would pass for the wrong reason.
template <template <class...> class Call, class... Args>
constexpr bool compiles = Detected<void, Call, Args...>::value;

// Unevaluated, so no archive is opened. declval keeps the value category of each argument:
// fs::path stands for a temporary, const std::string& for a named constant object, and overload
// resolution may treat the two differently.
template <class... Args>
using OpenCall = decltype(std::declval<Archive&>().open(std::declval<Args>()...));
// Asked of a const Archive, so this also holds exists to being a const member. FindCall does the
// same for find.
template <class Name>
using ExistsCall = decltype(std::declval<const Archive&>().exists(std::declval<Name>()));
template <class Name>
using FindCall = decltype(std::declval<const Archive&>().find(std::declval<Name>()));
// The content is fixed as a const Buffer& so that the name alone decides the result.
// AddContentCall below varies both.
template <class Name>
using AddCall = decltype(std::declval<Archive&>().add(std::declval<Name>(), std::declval<const Buffer&>()));
template <class Name>
using RenameCall = decltype(std::declval<Archive&>().rename(std::declval<ArchiveIterator>(), std::declval<Name>()));
template <class Text>
using FromStringCall = decltype(Buffer::createFromString(std::declval<Text>()));
template <class Path>
using FromFileCall = decltype(Buffer::createFromFile(std::declval<Path>()));
// The templates alone, named with the argument type as their parameter.
template <class Path>
using PathOpenTemplate = decltype(std::declval<Archive&>().template open<Path>(std::declval<Path>(), true));
// The explicit template argument leaves the non-template overloads out of the choice, so this
// tells whether the template itself accepts the type. ExistsCall cannot tell that, as the
// std::string member would answer in its place.
template <class Name>
using ViewExistsTemplate = decltype(std::declval<const Archive&>().template exists<Name>(std::declval<Name>()));
template <class Text>
using ViewFromStringTemplate = decltype(Buffer::template createFromString<Text>(std::declval<Text>()));

using Check = Archive::OpenCheck;

// Every way of naming a path or a name that callers write picks exactly one
// member: none of these calls is ambiguous.
static_assert(compiles<OpenCall, const char(&)[6], bool>);
static_assert(compiles<OpenCall, const char*, bool>);
// A pointer to mutable char needs a qualification conversion as well before it fits a const char*
// parameter, so it is checked apart from const char*.
static_assert(compiles<OpenCall, char*, bool>);
static_assert(compiles<OpenCall, std::string, bool>);
static_assert(compiles<OpenCall, const std::string&, bool>);
static_assert(compiles<OpenCall, fs::path, bool>);
static_assert(compiles<OpenCall, const fs::path&, bool>);
static_assert(compiles<OpenCall, const char(&)[6], bool, Check>);
static_assert(compiles<OpenCall, std::string, bool, Check>);
static_assert(compiles<OpenCall, fs::path, bool, Check>);
static_assert(compiles<FromFileCall, const char(&)[6]>);
static_assert(compiles<FromFileCall, const char*>);
static_assert(compiles<FromFileCall, std::string>);
// A named, non-const path: a template that deduces its parameter by forwarding would see fs::path&
// here and not fs::path, so a check for the exact type has to cope with it.
static_assert(compiles<FromFileCall, fs::path&>);

// An array of two chars is the type of a one-letter literal such as "a". It stays an array here
// and does not decay to the pointer of the next check.
static_assert(compiles<ExistsCall, const char(&)[2]>);
static_assert(compiles<ExistsCall, const char*>);
static_assert(compiles<ExistsCall, std::string>);
static_assert(compiles<ExistsCall, std::string_view>);
static_assert(compiles<ExistsCall, const std::string_view&>);
// exists also takes an iterator, so the overloads for names must not make that call ambiguous.
static_assert(compiles<ExistsCall, ArchiveIterator>);
static_assert(compiles<FindCall, const char(&)[2]>);
static_assert(compiles<FindCall, std::string>);
static_assert(compiles<FindCall, std::string_view>);
static_assert(compiles<AddCall, const char(&)[2]>);
static_assert(compiles<AddCall, const char*>);
static_assert(compiles<AddCall, std::string>);
static_assert(compiles<AddCall, std::string_view>);
// Beside the members that take content from a reader or a stream.
using ContentReader = std::ptrdiff_t (*)(char*, std::size_t);
template <class Name, class Content>
using AddContentCall = decltype(std::declval<Archive&>().add(std::declval<Name>(), std::declval<Content>()));
static_assert(compiles<AddContentCall, const char(&)[2], ContentReader>);
static_assert(compiles<AddContentCall, std::string, ContentReader>);
// The pointer is to a derived stream, as std::make_unique<std::istringstream> gives it, so the
// call has to work through the conversion from derived to base or through a template.
static_assert(compiles<AddContentCall, const char(&)[2], std::unique_ptr<std::istringstream>>);
static_assert(compiles<AddContentCall, std::string_view, ContentReader>);
static_assert(compiles<AddContentCall, std::string_view, std::unique_ptr<std::istringstream>>);
// A temporary Buffer and, next, a mutable named one: both have to reach the Buffer member and not
// be drawn to the overloads for readers and streams.
static_assert(compiles<AddContentCall, std::string_view, Buffer>);
static_assert(compiles<AddContentCall, std::string_view, Buffer&>);
static_assert(compiles<RenameCall, const char(&)[2]>);
static_assert(compiles<RenameCall, std::string>);
static_assert(compiles<RenameCall, std::string_view>);
static_assert(compiles<FromStringCall, const char(&)[2]>);
static_assert(compiles<FromStringCall, const char*>);
static_assert(compiles<FromStringCall, std::string>);
static_assert(compiles<FromStringCall, std::string_view>);

// The templates take their one type and nothing else, so a literal, a
// pointer or a std::string goes to the std::string member.
static_assert(compiles<PathOpenTemplate, fs::path>);
static_assert(!compiles<PathOpenTemplate, const char*>);
static_assert(!compiles<PathOpenTemplate, std::string>);
// A directory_entry converts to a path by itself, so this refusal shows that the template asks for
// the exact type and not for something convertible. With a looser rule, literals and std::string,
// which convert to a path too, would compete with the std::string member.
static_assert(!compiles<PathOpenTemplate, fs::directory_entry>);
static_assert(compiles<ViewExistsTemplate, std::string_view>);
static_assert(!compiles<ViewExistsTemplate, const char*>);
static_assert(!compiles<ViewExistsTemplate, std::string>);
static_assert(compiles<ViewFromStringTemplate, std::string_view>);
static_assert(!compiles<ViewFromStringTemplate, const char*>);
static_assert(!compiles<ViewFromStringTemplate, std::string>);

static_assert(std::is_same_v<OpenCall<fs::path, bool>, ErrorCode>);
static_assert(std::is_same_v<FindCall<std::string_view>, ArchiveIterator>);
static_assert(std::is_same_v<FromFileCall<fs::path>, Buffer>);
// Checks a return by value: a member returning const fs::path& would give that reference type here
// and fail.
static_assert(std::is_same_v<decltype(std::declval<const Archive&>().getArchiveFilesystemPath()), fs::path>);

// The names of a folder's entries as the platform lists them (UTF-16 on
// Windows), so a name written through a narrow call would show as another.
std::set<fs::path> listing(const fs::path& folder) {
    // directory_iterator gives entries in no set order; the set lets callers compare with a fixed
    // list.
    std::set<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename());
    }
    return names;
}

// Binary mode keeps the bytes as given, where text mode on Windows would turn each \n into \r\n.
// The stream is a temporary, so it is flushed and closed before the function returns, and a reader
// that follows sees the whole file.
void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Sets a file's modification time back, as another writer's change would
// move it. Windows lets nobody write a file libzip holds open, but its times
// may change.
bool makeOlder(const fs::path& file) {
#if defined(_WIN32)
    // Asks only for the right to change attributes and shares reading, writing and deleting, so
    // that the open can succeed beside the handle the archive holds. OPEN_EXISTING makes a missing
    // file fail and not appear empty.
    HANDLE handle = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // 2001-01-01 in 100 ns steps since 1601.
    const ULONGLONG ticks = 126227808000000000ULL;
    // From 1601 to 2001 is 400 years, or 146097 days; times 86400 seconds and 10000000 steps a
    // second this gives 126227808000000000. FILETIME takes the number as two 32-bit halves, low
    // half first.
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // The null pointers leave the creation and access times alone. The result is kept in a
    // variable so that the handle is closed whether or not the call succeeded.
    const bool set = SetFileTime(handle, nullptr, nullptr, &time) != 0;
    CloseHandle(handle);
    return set;
#else
    std::error_code error;
    // A whole hour is far more than the resolution of file times, so the step back cannot be lost
    // to rounding.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1), error);
    return !error;
#endif
}

std::string contentOf(const Archive& archive, const std::string& name) {
    Buffer content;
    const ErrorCode read = archive.read(archive.find(name), content);
    // The length is passed so that zero bytes in the content count. A failed read gives the text
    // "error", which no entry in these tests holds, so a comparison fails with a readable message.
    return read == ErrorCode::NoError ? std::string(content.data(), content.length()) : "error";
}

} // namespace

using ArchivePathTest = TempDirTest;

TEST_F(ArchivePathTest, ANonAsciiPathOpensChangesClosesAndReopensItsOwnFile) {
    // fs::u8path reads the bytes as UTF-8 on each platform. A path made from the plain narrow
    // string would be read in the active code page on Windows and name another folder.
    const fs::path folder = fs::u8path(dir) / fs::u8path(u8"Ordner-ü-папка-フォルダ");
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path zipPath = folder / fs::u8path(u8"Ünïcødé-архив-日本.zip");
    const fs::path source = folder / fs::u8path(u8"Dätei-файл-ファイル.txt");
    // The line end and the byte 0x1a reveal a text-mode read on Windows, which would shorten \r\n
    // to \n and take 0x1a for the end of the file.
    writeBytes(source, "from a file\r\n\x1a end");

    Archive archive;
    ASSERT_EQ(archive.open(zipPath, true), ErrorCode::NoError);
    EXPECT_EQ(archive.getArchiveFilesystemPath(), zipPath);
    EXPECT_EQ(archive.getArchiveFilePath(), zipPath.u8string());
    const Buffer fileBuffer = Buffer::createFromFile(source);
    EXPECT_EQ(fileBuffer.filename(), source.u8string());
    ASSERT_NE(fileBuffer.data(), nullptr) << fileBuffer.getErrorReason();
    EXPECT_EQ(std::string(fileBuffer.data(), fileBuffer.length()), "from a file\r\n\x1a end");
    ASSERT_EQ(archive.add("memory.txt", Buffer::createFromString("in memory")), ErrorCode::NoError);
    ASSERT_EQ(archive.add("file.txt", fileBuffer), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // Exactly these two names: no mangled twin, no temporary file left.
    EXPECT_EQ(listing(folder), (std::set<fs::path>{zipPath.filename(), source.filename()}));

    // Reopened by its path, changed, written through the temporary file and
    // the rename over the non-ASCII name.
    ASSERT_EQ(archive.open(zipPath, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError);
    EXPECT_EQ(contentOf(archive, "memory.txt"), "in memory");
    EXPECT_EQ(contentOf(archive, "file.txt"), "from a file\r\n\x1a end");
    ASSERT_EQ(archive.replace(archive.find("memory.txt"), Buffer::createFromString("replaced")), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("file.txt")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(listing(folder), (std::set<fs::path>{zipPath.filename(), source.filename()}));

    // The same file by its UTF-8 string.
    ASSERT_EQ(archive.open(zipPath.u8string(), false), ErrorCode::NoError);
    // One entry is left of the two, as file.txt was removed before the last close.
    EXPECT_EQ(archive.size(), 1u);
    EXPECT_EQ(contentOf(archive, "memory.txt"), "replaced");

    // The change check looks at the same file: another writer's change shows.
    ASSERT_EQ(archive.add("late.txt", Buffer::createFromString("late")), ErrorCode::NoError);
    // Taken before the time is moved. makeOlder changes no content, so an equal file after the
    // refused close shows that the close wrote nothing.
    const std::string before = testing_support::readFile(zipPath.u8string());
    ASSERT_TRUE(makeOlder(zipPath));
    EXPECT_EQ(archive.close(), ErrorCode::Inconsistent);
    EXPECT_EQ(testing_support::readFile(zipPath.u8string()), before);
    // The refused close left the archive open with late.txt still pending. Once that change is
    // dropped there is nothing to write, so the next close succeeds although the file's time still
    // differs.
    ASSERT_EQ(archive.unchangeAll(), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);

    // Removing the last entry deletes the file by its name.
    ASSERT_EQ(archive.open(zipPath, false), ErrorCode::NoError);
    ASSERT_EQ(archive.remove(archive.find("memory.txt")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    EXPECT_EQ(listing(folder), std::set<fs::path>{source.filename()});
}

#if !defined(_WIN32)
TEST_F(ArchivePathTest, ANonAsciiLinkIsWrittenThroughToItsNonAsciiTarget) {
    const fs::path folder = fs::u8path(dir) / fs::u8path(u8"Ordner-ü");
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path target = folder / fs::u8path(u8"Ziel-цель.zip");
    const fs::path link = fs::u8path(dir) / fs::u8path(u8"Verknüpfung-ссылка.zip");
    // The link holds a relative target, which the system resolves from the link's own folder and
    // not from the working directory. The target does not exist yet, so the archive is opened
    // through a dangling link.
    fs::create_symlink(fs::u8path(u8"Ordner-ü/Ziel-цель.zip"), link);
    Archive archive;
    ASSERT_EQ(archive.open(link, true), ErrorCode::NoError);
    ASSERT_EQ(archive.add("a.txt", Buffer::createFromString("through the link")), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // Renaming a finished temporary file over the link's own name would have replaced the link
    // with a plain file.
    EXPECT_TRUE(fs::is_symlink(link));
    ASSERT_EQ(archive.open(target, false), ErrorCode::NoError);
    EXPECT_EQ(contentOf(archive, "a.txt"), "through the link");
}
#endif

// Bytes that are no UTF-8 are a name like any other on POSIX; on Windows, where
// names are UTF-16, they name no file, and nothing throws.
TEST_F(ArchivePathTest, BytesThatAreNoUtf8) {
    // 0xe9 opens a three-byte sequence in UTF-8 and needs two continuation bytes after it, but a
    // full stop follows, so the name cannot be decoded.
    const std::string latin1 = dir + "/caf\xe9.zip";
    const std::string latin1Source = dir + "/caf\xe9.txt";
    Archive archive;
    ErrorCode opened = ErrorCode::NoError;
    EXPECT_NO_THROW(opened = archive.open(latin1, true));
    // No file of this name exists yet, and making the Buffer does not need one.
    const Buffer fileBuffer = Buffer::createFromFile(latin1Source);
#if defined(_WIN32)
    EXPECT_EQ(opened, ErrorCode::InvalidArgument);
    EXPECT_TRUE(archive.isClosed());
    EXPECT_EQ(fileBuffer.data(), nullptr);
    // The wording for EILSEQ differs between C libraries, so it is asked for and not written out.
    EXPECT_EQ(fileBuffer.getErrorReason(), std::strerror(EILSEQ));
    // Nothing was created under a substitute name either.
    EXPECT_TRUE(fs::is_empty(fs::u8path(dir)));
#else
    ASSERT_EQ(opened, ErrorCode::NoError);
    // Written after the Buffer was made, yet data() below returns this text: the file is read when
    // its content is asked for and not in createFromFile.
    testing_support::writeFile(latin1Source, "latin-1 name");
    ASSERT_STREQ(fileBuffer.data(), "latin-1 name");
    ASSERT_EQ(archive.add("a.txt", fileBuffer), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // On POSIX a narrow path is taken byte for byte, so these compare equal only if 0xe9 reached
    // the disk unchanged.
    EXPECT_EQ(listing(fs::u8path(dir)), (std::set<fs::path>{fs::path("caf\xe9.zip"), fs::path("caf\xe9.txt")}));
    EXPECT_EQ(testing_support::readStored(latin1).entries.at(0).data, "latin-1 name");
#endif
}

#if defined(_WIN32)
TEST_F(ArchivePathTest, AWindowsNameWithAnUnpairedSurrogateNamesNoFile) {
    const fs::path lone = fs::u8path(dir) / std::wstring(L"lone-\xD800.zip");
    Archive archive;
    EXPECT_EQ(archive.open(lone, true), ErrorCode::InvalidArgument);
    EXPECT_TRUE(archive.isClosed());
    const Buffer fileBuffer = Buffer::createFromFile(lone);
    // The surrogate 0xD800 is spelled out as if it were a character: its bits 1101 100000 000000
    // become ed a0 80. Strict UTF-8 has no such sequence, so the stored name stays readable in a
    // message but leads back to no file.
    EXPECT_EQ(fileBuffer.filename(), (fs::u8path(dir) / "lone-").u8string() + "\xed\xa0\x80.zip");
    EXPECT_EQ(fileBuffer.data(), nullptr);
    EXPECT_EQ(fileBuffer.getErrorReason(), std::strerror(EILSEQ));
    ASSERT_EQ(archive.open(fs::u8path(dir) / "ok.zip", true), ErrorCode::NoError);
    // The archive itself has a good name here, so the refusal comes from the buffer alone, and it
    // comes at add and not later at close.
    EXPECT_EQ(archive.add("a.txt", fileBuffer), ErrorCode::InvalidArgument);
    EXPECT_TRUE(fs::is_empty(fs::u8path(dir)));
}
#endif

TEST_F(ArchivePathTest, StringViewMembersAnswerAsTheirStringOnes) {
    Archive archive;
    ASSERT_EQ(archive.open(path("names.zip"), true), ErrorCode::NoError);
    // Taken from the middle of a longer text: a view ends where its size says.
    const std::string text = "alpha.txt|beta.txt|gamma";
    // "alpha.txt" fills positions 0 to 8 and "beta.txt" 10 to 17, with a bar after each, and
    // "gamma" starts at 19. Code that read on to a terminating zero would take the rest of the
    // text into the name.
    const std::string_view alpha = std::string_view(text).substr(0, 9);
    const std::string_view beta = std::string_view(text).substr(10, 8);
    ASSERT_EQ(archive.add(alpha, Buffer::createFromString(std::string_view(text).substr(19))), ErrorCode::NoError);
    ASSERT_EQ(archive.add(beta, Buffer::createFromString("beta"sv)), ErrorCode::NoError);
    EXPECT_EQ(archive.add(alpha, Buffer()), ErrorCode::FileExists);
    // Frees the name beta.txt, which is why the table below expects it to be gone and gamma.txt to
    // be live.
    EXPECT_EQ(archive.rename(archive.find(beta), "gamma.txt"sv), ErrorCode::NoError);

    // A ZIP header stores the length of a name in 16 bits, so 65535 bytes is the most it can hold;
    // this is one more.
    const std::string tooLong(65536, 'n');
    const struct {
        std::string_view name;
        bool live;
    } cases[] = {
        {alpha, true},
        {"gamma.txt"sv, true},
        {beta, false},
        {"alpha.txt\0"sv, false},
        {"alpha"sv, false},
        {""sv, false},
        {tooLong, false},
    };
    for (const auto& expected : cases) {
        // Cut to 20 characters so that a failure does not print the name of 65536 bytes.
        SCOPED_TRACE(std::string(expected.name).substr(0, 20));
        const std::string name(expected.name);
        EXPECT_EQ(archive.exists(expected.name), expected.live);
        EXPECT_EQ(archive.exists(expected.name), archive.exists(name));
        // Compared as numbers, so the two forms must agree on the index of a live name and also on
        // the value that stands for a name not found.
        EXPECT_EQ(static_cast<int>(archive.find(expected.name)), static_cast<int>(archive.find(name)));
        EXPECT_EQ(archive.find(expected.name).isValid(), expected.live);
    }

    // A zero byte inside the view is kept, so the name is refused rather than
    // cut short.
    EXPECT_EQ(archive.add("delta\0.txt"sv, Buffer()), ErrorCode::InvalidArgument);
    EXPECT_EQ(archive.rename(archive.find(alpha), "epsilon\0.txt"sv), ErrorCode::InvalidArgument);
    // A name cut at its zero byte would have been stored as "delta", and the rename would have
    // given "epsilon".
    EXPECT_FALSE(archive.exists("delta"));
    EXPECT_FALSE(archive.exists("epsilon"));
    // Equal answers mean that neither call stored the name: had the first one succeeded, the
    // second would have met a duplicate and answered differently.
    EXPECT_EQ(archive.add(std::string_view(tooLong), Buffer()), archive.add(tooLong, Buffer()));

    const Buffer zeroes = Buffer::createFromString("a\0b\0"sv);
    // The view counts the two written zeroes but not the terminator the compiler adds to the
    // literal: a, 0, b, 0.
    EXPECT_EQ(zeroes.length(), 4u);
    EXPECT_EQ(std::string(zeroes.data(), zeroes.length()), "a\0b\0"s);
    // A default string_view has a null data pointer, so the copy must not depend on one being
    // there.
    EXPECT_TRUE(Buffer::createFromString(std::string_view()).isEmpty());

    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(path("names.zip"), false), ErrorCode::NoError);
    // Names and contents are crossed on purpose: alpha.txt was added with the text "gamma", and
    // gamma.txt is the renamed beta.txt.
    EXPECT_EQ(contentOf(archive, "alpha.txt"), "gamma");
    EXPECT_EQ(contentOf(archive, "gamma.txt"), "beta");
    EXPECT_EQ(archive.size(), 2u);
}
