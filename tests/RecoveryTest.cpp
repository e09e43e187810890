// Rebuilding damaged archives from their local headers: archives of several
// writers cut at many points, with their central directory zeroed, behind
// other data, with damaged and encrypted entries, and hostile inputs.
#include "zip/Recovery.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;
using Zip::RecoveryReport;

// Reads size bytes, lowest first, as zip stores its numbers: 50 4B 05 06 gives 0x06054b50. The
// cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
// Nothing checks the range, so at + size must lie within bytes.
std::uint64_t little(const std::string& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

struct Entry {
    std::string name;
    std::string content;
    // Lets the tests compare whole vectors, where order counts as well as names and contents.
    bool operator==(const Entry& other) const { return name == other.name && content == other.content; }
};

// GoogleTest finds this by its name and namespace when a comparison fails, and so prints a size
// instead of the raw content.
void PrintTo(const Entry& entry, std::ostream* out) {
    *out << entry.name << " (" << entry.content.size() << " bytes)";
}

// Every entry of an archive held in memory, in index order, read with password.
std::vector<Entry> entriesOf(const std::string& bytes, const std::string& password = "") {
    Archive archive;
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failed open the result depends on what the iterator yields, and the test is marked failed
    // already.
    EXPECT_EQ(archive.openFromMemory(bytes), ErrorCode::NoError);
    // Set before the first read, as the reads below pass no password of their own.
    archive.setDefaultPassword(password);
    std::vector<Entry> entries;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Buffer content;
        EXPECT_EQ(archive.read(it, content), ErrorCode::NoError) << archive.getName(it);
        entries.push_back({archive.getName(it), std::string(content.data(), content.size())});
    }
    return entries;
}

// Whether libzip's own check (ZIP_CHECKCONS) passes: each local header read
// and compared with its central record, as libzip does when it chooses
// among end records, one of which may stand inside an entry's data.
bool passesLibzipCheck(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (za != nullptr) {
        zip_discard(za);
    } else {
        ADD_FAILURE() << "libzip's check: " << zip_error_strerror(&error);
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return za != nullptr;
}

// Each entry's name and sizes, in index order.
std::vector<std::string> listingOf(const std::string& bytes) {
    Archive archive;
    EXPECT_EQ(archive.openFromMemory(bytes), ErrorCode::NoError);
    std::vector<std::string> listing;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::EntryInfo info;
        EXPECT_EQ(archive.stat(it, info), ErrorCode::NoError);
        listing.push_back(archive.getName(it) + " " + std::to_string(info.size) + " " +
                          std::to_string(info.compressedSize));
    }
    return listing;
}

// The outcome of one recovery. The bytes are what the sink received, so they can be partial when
// error is not NoError.
struct Rebuilt {
    ErrorCode error;
    RecoveryReport report;
    std::string bytes;
};

// Collects the pieces the recovery hands out in the order they come. The sink returns true to go
// on; a sink that returns false ends the recovery with WriteError, as a later test checks.
Rebuilt recovered(const std::string& input) {
    Rebuilt rebuilt;
    rebuilt.error = Zip::recoverFromMemory(
        input.data(), input.size(),
        [&rebuilt](const char* bytes, std::size_t size) {
            rebuilt.bytes.append(bytes, size);
            return true;
        },
        rebuilt.report);
    return rebuilt;
}

// Where the central directory of an archive without an archive comment
// starts, and where each entry's local record (header, data, descriptor)
// ends, in the order of the file.
struct Layout {
    std::uint64_t directory = 0;
    // Offsets of the local headers in ascending order. The record at index i runs from
    // recordStarts[i] up to, not including, recordEnds[i].
    std::vector<std::uint64_t> recordStarts;
    std::vector<std::uint64_t> recordEnds;
};

Layout layoutOf(const std::string& bytes) {
    // The end record has 22 fixed bytes and sits at the very end when there is no archive comment.
    // An archive with a comment fails the signature check on the next line.
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(little(bytes, end, 4), 0x06054b50u);
    Layout layout;
    // Offset 16 of the end record holds where the directory starts, in four bytes, so the archive
    // must be one that needs no zip64 offset here.
    layout.directory = little(bytes, end + 16, 4);
    std::vector<std::uint64_t> starts;
    // Walks the directory header by header and stops at the first other signature, at the latest
    // that of the end record.
    for (std::size_t at = layout.directory; little(bytes, at, 4) == 0x02014b50;) {
        starts.push_back(little(bytes, at + 42, 4));
        // A directory header is 46 bytes plus name, extra field and comment, whose lengths stand
        // at 28, 30 and 32. With the 7-byte name "folder/" and neither of the others, the next one
        // is 53 bytes on.
        at += 46 + little(bytes, at + 28, 2) + little(bytes, at + 30, 2) + little(bytes, at + 32, 2);
    }
    // The directory may list entries in another order than the file holds them, and the ends below
    // are taken from the neighbour in the file.
    std::sort(starts.begin(), starts.end());
    layout.recordStarts = starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // A record ends where the next starts, the last one where the directory starts. This
        // counts a data descriptor as part of its entry, and takes for granted that no gaps lie
        // between records.
        layout.recordEnds.push_back(i + 1 < starts.size() ? starts[i + 1] : layout.directory);
    }
    return layout;
}

// Works on its own copy and leaves the 22-byte end record alone, so the number of entries it
// states can still be compared with what was recovered.
std::string zeroedDirectory(std::string bytes) {
    const Layout layout = layoutOf(bytes);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(layout.directory), bytes.end() - 22, '\0');
    return bytes;
}

// An archive zipkit writes: stored, deflated, empty entries and a folder.
std::string writtenByZipkit() {
    Archive archive;
    // Opening empty bytes starts a new archive in memory.
    EXPECT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    archive.add("folder/", Buffer());
    archive.add("deflated.txt", Buffer::createFromString(std::string(20000, 'z')));
    // The damaged-entries test looks for this name in the bytes and expects the other three
    // entries to survive, so renaming any of them means changing that test too.
    archive.add("random.bin", Buffer::createFromString(patternBytes(30000)));
    archive.add("empty.txt", Buffer::createFromString(""));
    // Closing writes the added entries, so the bytes are fetched after it.
    EXPECT_EQ(archive.close(), ErrorCode::NoError);
    return archive.getArchiveBytes();
}

// The archives the table runs over: several writers, with and without data
// descriptors (signed, unsigned, zip64).
std::vector<std::pair<std::string, std::string>> sampleArchives() {
    std::vector<std::pair<std::string, std::string>> archives = {{"zipkit", writtenByZipkit()}};
    // An archive added here must suit layoutOf: no archive comment, no gaps between records, and
    // the same order in directory and file. A name containing "descriptors" also makes the cut
    // test demand that some cut falls inside a descriptor.
    for (const char* name : {"five.zip", "sizes.zip", "streamed-descriptors.zip", "unsigned-descriptors.zip"}) {
        archives.emplace_back(name, readFile(fixture(name)));
    }
#if ZIPKIT_HOST_TOOLS
    for (const char* name : {"infozip-tree.zip", "infozip-streamed.zip"}) {
        archives.emplace_back(name, readFile(fixture(name)));
    }
#endif
    return archives;
}

// The entries of original whose records end by cut, as the archive lists them.
std::vector<Entry> wholeBefore(const std::string& original, std::uint64_t cut) {
    const Layout layout = layoutOf(original);
    const std::vector<Entry> all = entriesOf(original);
    // Counts the records that end at or before cut; one that ends exactly there is whole. Taking
    // that many from the front of the list works because the samples list their entries in file
    // order.
    const auto whole = static_cast<std::size_t>(
        std::count_if(layout.recordEnds.begin(), layout.recordEnds.end(), [cut](std::uint64_t end) { return end <= cut; }));
    return std::vector<Entry>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(whole));
}

TEST(Recovery, CutArchivesKeepExactlyTheEntriesThatCheckOut) {
    for (const auto& [name, original] : sampleArchives()) {
        const Layout layout = layoutOf(original);
        std::vector<std::uint64_t> cuts;
        for (int percent = 5; percent < 100; percent += 5) {
            // Multiplies before dividing, since percent / 100 in whole numbers would be 0.
            cuts.push_back(original.size() * static_cast<std::uint64_t>(percent) / 100);
        }
        // Either side of each record's end, where an off-by-one would show,
        // and inside a data descriptor of 12 to 24 bytes.
        for (const std::uint64_t end : layout.recordEnds) {
            cuts.insert(cuts.end(), {end - 16, end - 12, end - 8, end - 4, end - 1, end, end + 1});
        }
        std::size_t keptWithCutDescriptor = 0;
        for (const std::uint64_t cut : cuts) {
            SCOPED_TRACE(name + " cut at " + std::to_string(cut));
            const Rebuilt rebuilt = recovered(original.substr(0, cut));
            ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
            // True for every cut, even one just after the last record: all entries are whole then,
            // but the directory is not.
            EXPECT_TRUE(rebuilt.report.cut);
            EXPECT_TRUE(rebuilt.report.lostAnything());
            EXPECT_EQ(rebuilt.report.inputSize, cut);
            // The whole records, and the entry the cut runs through when it
            // leaves the entry's data and its descriptor's CRC.
            const std::vector<Entry> whole = wholeBefore(original, cut);
            const std::vector<Entry> got = entriesOf(rebuilt.bytes);
            // The cut entry may be kept if the rest of its descriptor is all that is missing. The
            // longest descriptor has 24 bytes, of which signature and CRC take 8, so at most 16
            // can be gone; moving the cut 16 bytes on must therefore make exactly that entry
            // whole.
            const bool cutDescriptor = got.size() == whole.size() + 1 && got == wholeBefore(original, cut + 16);
            EXPECT_TRUE(got == whole || cutDescriptor) << got.size() << " entries, " << whole.size() << " whole";
            keptWithCutDescriptor += cutDescriptor ? 1 : 0;
            EXPECT_EQ(rebuilt.report.recovered, got.size());
            // The entry the cut runs through is named once its signature is whole.
            std::size_t named = 0;
            for (std::size_t i = 0; i < layout.recordStarts.size(); ++i) {
                // Records do not overlap, so this adds up to 0 or 1. A cut 3 bytes into a record
                // leaves no full signature and nothing to name; from 4 bytes on the entry counts.
                named += cut >= layout.recordStarts[i] + 4 && cut < layout.recordEnds[i] ? 1 : 0;
            }
            // An entry kept despite its cut descriptor must not be listed as lost as well.
            EXPECT_EQ(rebuilt.report.lost.size(), cutDescriptor ? 0 : named);
            // The rebuilt archive is whole: recovering it again loses nothing.
            if (!got.empty()) {
                const Rebuilt again = recovered(rebuilt.bytes);
                // Byte for byte the same, so the form the recovery writes is one it reads back
                // without changing it.
                EXPECT_EQ(again.bytes, rebuilt.bytes);
                EXPECT_FALSE(again.report.lostAnything());
            }
        }
        // Makes sure the more lenient branch above was really taken, as the loop would also pass
        // if such entries were always dropped.
        if (name.find("descriptors") != std::string::npos) {
            EXPECT_GT(keptWithCutDescriptor, 0u) << name;
        }
    }
}

TEST(Recovery, ZeroedCentralDirectoryLosesNothing) {
    for (const auto& [name, original] : sampleArchives()) {
        SCOPED_TRACE(name);
        const Rebuilt rebuilt = recovered(zeroedDirectory(original));
        ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
        EXPECT_FALSE(rebuilt.report.lostAnything());
        // The end record survives the zeroing, so the listed count comes from there and has to
        // match.
        EXPECT_EQ(rebuilt.report.listedEntries, rebuilt.report.recovered);
        EXPECT_EQ(entriesOf(rebuilt.bytes), entriesOf(original));
        // A sound archive comes back the same way.
        EXPECT_EQ(entriesOf(recovered(original).bytes), entriesOf(original));
    }
}

TEST(Recovery, DataBeforeTheFirstEntryIsLeftOut) {
    const std::string original = writtenByZipkit();
    // A stub that holds a local header's signature without a header after it.
    const std::string stub = patternBytes(5000) + "PK\x03\x04" + patternBytes(100, 2);
    // The offsets stored in the archive now fall short by the stub's length, so finding the
    // entries cannot depend on them.
    const Rebuilt rebuilt = recovered(stub + zeroedDirectory(original));
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    // The whole stub counts as prefix: the lone signature inside it must neither start an entry
    // nor end the prefix early.
    EXPECT_EQ(rebuilt.report.prefixBytes, stub.size());
    EXPECT_FALSE(rebuilt.report.lostAnything());
    EXPECT_EQ(entriesOf(rebuilt.bytes), entriesOf(original));
}

TEST(Recovery, DamagedEntriesAreNamedAndTheOthersKept) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> kept;
        std::string lostName;
        // Left empty when the wording is not to be checked. A flipped bit in deflated data may
        // break the stream or just change the content, so that case names no reason.
        std::string reason;
    };
    std::string flipped = zeroedDirectory(writtenByZipkit());
    // The directory is zeroed, so the search meets the name in the local header. The 10 steps over
    // the name's own characters, and the rest leads into the entry's data.
    const std::size_t randomData = flipped.find("random.bin") + 10 + 36 + 1000;
    flipped[randomData] = static_cast<char>(flipped[randomData] ^ 0x20);
    std::string stored = readFile(fixture("streamed-descriptors.zip"));
    // "zip64-stored.bin" contains this text too; the search gives the right place because
    // stored.bin comes earlier in the fixture. Here too the 10 is the name's length.
    const std::size_t storedData = stored.find("stored.bin") + 10 + 100;
    stored[storedData] = static_cast<char>(stored[storedData] ^ 0x20);
    std::string contradicting = readFile(fixture("streamed-descriptors.zip"));
    contradicting[14] = '\x01'; // the first header's CRC, which its descriptor gives
    const std::vector<Case> cases = {
        {"a byte of deflated data flipped", flipped, {"folder/", "deflated.txt", "empty.txt"}, "random.bin", ""},
        {"a byte of stored data flipped, a signed descriptor after it", stored,
         {"deflated.txt", "empty.txt", "zip64-deflated.txt", "zip64-stored.bin"}, "stored.bin",
         "its data does not match its CRC"},
        {"a stored entry's CRC fails", zeroedDirectory(readFile(fixture("bad-crc.zip"))), {"good.txt"}, "bad.bin",
         "its data does not match its CRC"},
        {"an invalid deflate block", zeroedDirectory(readFile(fixture("bad-deflate.zip"))), {}, "broken.txt",
         "its compressed data is corrupt"},
        {"a header with a CRC its descriptor contradicts", contradicting,
         {"stored.bin", "empty.txt", "zip64-deflated.txt", "zip64-stored.bin"}, "deflated.txt",
         "its local header disagrees with its data descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rebuilt rebuilt = recovered(c.input);
        ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
        std::vector<std::string> kept;
        for (const Entry& entry : entriesOf(rebuilt.bytes)) {
            kept.push_back(entry.name);
        }
        EXPECT_EQ(kept, c.kept);
        // An ASSERT, since the next lines read the first element.
        ASSERT_EQ(rebuilt.report.lost.size(), 1u);
        EXPECT_EQ(rebuilt.report.lost[0].name, c.lostName);
        if (!c.reason.empty()) {
            EXPECT_EQ(rebuilt.report.lost[0].reason, c.reason);
        }
        EXPECT_TRUE(rebuilt.report.lostAnything());
        // Damage inside an entry is not a cut, so the two must be reported apart.
        EXPECT_FALSE(rebuilt.report.cut);
    }
}

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Stored content written with a data descriptor may hold a descriptor of its
// own first bytes, CRC and sizes right (fake-descriptor.zip, by Python): the
// entry ends at the descriptor that a record follows, or where a sound
// central directory says, and where two fit with junk after each it is left
// out rather than guessed.
TEST(Recovery, ADescriptorInsideStoredDataCutsNothing) {
    const std::string original = readFile(fixture("fake-descriptor.zip"));
    const std::vector<Entry> whole = entriesOf(original);
    ASSERT_EQ(whole.size(), 3u);
    const Layout layout = layoutOf(original);
    const auto junkAfter = [&](std::size_t entry) {
        return zeroedDirectory(original).insert(layout.recordEnds[entry], "junk ends me");
    };
    const std::string beforeASignature = readFile(fixture("fake-descriptor-before-a-signature.zip"));
    struct Case {
        const char* what;
        std::string input;
        std::vector<Entry> kept;
        const char* reason; // why tricky.bin is left out, or null
    };
    const std::vector<Case> cases = {
        {"as written", original, whole, nullptr},
        {"the central directory zeroed", zeroedDirectory(original), whole, nullptr},
        {"cut where the central directory starts", original.substr(0, layout.directory), whole, nullptr},
        {"junk after the first entry", junkAfter(0), whole, nullptr},
        {"junk after the real descriptor too",
         junkAfter(1),
         {whole[0], whole[2]},
         "more than one data descriptor fits its data"},
        {"a signature after the look-alike, the directory sound", beforeASignature, entriesOf(beforeASignature),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rebuilt rebuilt = recovered(c.input);
        ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
        EXPECT_EQ(entriesOf(rebuilt.bytes), c.kept);
        if (c.reason == nullptr) {
            EXPECT_TRUE(rebuilt.report.lost.empty());
        } else {
            ASSERT_EQ(rebuilt.report.lost.size(), 1u);
            EXPECT_EQ(rebuilt.report.lost[0].name, "tricky.bin");
            EXPECT_EQ(rebuilt.report.lost[0].reason, c.reason);
        }
    }
}

// A local header's fields, as a writer of its own would set them.
struct Header {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
};

std::string localRecord(const std::string& name, const Header& header, const std::string& extra,
                        const std::string& data) {
    std::string record("PK\x03\x04\x14\x00", 6);
    const auto put = [&record](std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) {
            record.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    };
    put(header.flags, 2);
    put(header.method, 2);
    put(0x50210000, 4);
    put(header.crc, 4);
    put(header.compressedSize, 4);
    put(header.size, 4);
    put(name.size(), 2);
    put(extra.size(), 2);
    return record + name + extra + data;
}

// A stored entry's local record with the given extra field.
std::string storedRecord(const std::string& name, const std::string& data, const std::string& extra) {
    const auto size = static_cast<std::uint32_t>(data.size());
    return localRecord(name, {0, 0, crcOf(data), size, size}, extra, data);
}

TEST(Recovery, ExtraFieldPaddingOfZerosOnly) {
    // An Info-ZIP Unix field (0x7875) of 11 bytes, then what aligning tools leave.
    const std::string field("ux\x0b\x00\x01\x04\xe8\x03\x00\x00\x04\xe8\x03\x00\x00", 15);
    // After the field, three zeros or the bytes 01 02 are left over, both too short for another
    // field's 4-byte head. The zeros pass as padding and the other two get the header refused.
    // These records have no directory or end record behind them at all.
    const std::string input = storedRecord("padded.txt", "aligned", field + std::string(3, '\0')) +
                              storedRecord("garbage.txt", "after the field", field + "\x01\x02") +
                              storedRecord("plain.txt", "no extra field", "");
    const Rebuilt rebuilt = recovered(input);
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_EQ(entriesOf(rebuilt.bytes),
              (std::vector<Entry>{{"padded.txt", "aligned"}, {"plain.txt", "no extra field"}}));
    // Nothing was counted for the refused header, which may be no header at all.
    EXPECT_TRUE(rebuilt.report.lost.empty());
}

// A name flagged UTF-8 that is no UTF-8 text would make libzip refuse the
// whole rebuilt directory (libzip 1.7.3 a control character too): such an
// entry is named as lost, and the rest open. Names without the flag are kept
// as stored.
TEST(Recovery, NamesFlaggedUtf8MustBeUtf8Text) {
    const auto flaggedUtf8 = [](std::string record) {
        // Offset 7 is the high byte of the flags at 6, so this sets 0x0800, bit 11, which marks
        // the name as UTF-8.
        record[7] = '\x08';
        return record;
    };
    // C3 A9 is a valid two-byte sequence, while E9 followed by a full stop is not. The last record
    // holds the same E9 without the flag and has to be kept.
    const std::string input = flaggedUtf8(storedRecord("caf\xc3\xa9.txt", "utf-8", "")) +
                              flaggedUtf8(storedRecord("bell\x07.txt", "a control character", "")) +
                              flaggedUtf8(storedRecord("caf\xe9.txt", "a CP437 byte", "")) +
                              storedRecord("cp437-caf\xe9.txt", "no flag", "");
    const Rebuilt rebuilt = recovered(input);
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_EQ(rebuilt.report.recovered, 2u);
    // Asserted before the list is indexed. The lost entries come in file order, so the control
    // character is first and the bad sequence second.
    ASSERT_EQ(rebuilt.report.lost.size(), 2u);
    EXPECT_EQ(rebuilt.report.lost[0].name, "bell\x07.txt");
    EXPECT_EQ(rebuilt.report.lost[1].reason, "its name is flagged UTF-8 but is not UTF-8 text");
    Archive archive;
    // Opening the result shows that no refused name got into the new directory, where one would
    // have cost all entries.
    ASSERT_EQ(archive.openFromMemory(rebuilt.bytes), ErrorCode::NoError);
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive.getName(archive.begin()), "caf\xc3\xa9.txt");
}

TEST(Recovery, EncryptedEntriesAreKeptUnchecked) {
    REQUIRE_HOST_TOOLS();
    const Rebuilt rebuilt = recovered(zeroedDirectory(readFile(fixture("encrypted.zip"))));
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_EQ(rebuilt.report.recovered, 1u);
    EXPECT_EQ(rebuilt.report.unchecked, 1u);
    EXPECT_EQ(entriesOf(rebuilt.bytes, "password"), (std::vector<Entry>{{"secret.txt", "secret\n"}}));
    EXPECT_EQ(rebuilt.report.summary(), "recovered the 1 entry; 1 encrypted, kept unchecked");

    // Stored and deflated, Deflate64 inside, traditional and AES, by Info-ZIP
    // and 7-Zip: every entry comes back, and libzip reads each header.
    const bool aes = Archive::isEncryptionSupported(Zip::EncryptionMethod::Aes256);
    for (const auto& [name, password] :
         std::vector<std::pair<std::string, std::string>>{{"encrypted.zip", "password"},
                                                          {"encrypted-stored.zip", "password"},
                                                          {"deflate64-zipcrypto.zip", "s3cret pass"},
                                                          {"deflate64-aes.zip", "s3cret pass"},
                                                          {"7zip-aes-stored.zip", "s3cret pass"}}) {
        SCOPED_TRACE(name);
        const std::string original = readFile(fixture(name));
        const Rebuilt fromZeroed = recovered(zeroedDirectory(original));
        ASSERT_EQ(fromZeroed.error, ErrorCode::NoError);
        EXPECT_FALSE(fromZeroed.report.lostAnything());
        EXPECT_EQ(fromZeroed.report.unchecked, fromZeroed.report.recovered);
        EXPECT_TRUE(passesLibzipCheck(fromZeroed.bytes));
        EXPECT_EQ(listingOf(fromZeroed.bytes), listingOf(original));
        // libzip 1.7.3 checks a CRC-32 in 7-Zip's AES entries (AE-2), which hold none.
        if (name.find("aes") == std::string::npos || (aes && name != "7zip-aes-stored.zip")) {
            EXPECT_EQ(entriesOf(fromZeroed.bytes, password), entriesOf(original, password));
        }
    }
}

// An encrypted entry's data cannot be checked without its password, but
// what readers check of its header and sizes can: one that fails is left
// out, or libzip would refuse the whole rebuilt directory (and might then
// open one found in an entry's data).
TEST(Recovery, EncryptedEntriesReadersCannotReadAreLeftOut) {
    const std::string content(50, 'c');
    // The AES field: its id and length, the version, vendor "AE", the
    // strength and the method inside (stored).
    const auto aesField = [](char version, char strength) {
        std::string field("\x01\x99\x07\x00", 4);
        field += version;
        field += '\0';
        field += "AE";
        field += strength;
        return field + std::string(2, '\0');
    };
    const std::uint16_t encrypted = 1;
    const std::uint16_t aes = 99;
    struct Case {
        std::string name;
        std::string record;
        const char* reason; // "" for an entry kept
    };
    const std::vector<Case> cases = {
        {"zipcrypto.bin", localRecord("zipcrypto.bin", {encrypted, 0, 1, 62, 50}, "", std::string(12, 'h') + content),
         ""},
        {"aes.bin", localRecord("aes.bin", {encrypted, aes, 0, 78, 50}, aesField(2, 3), std::string(28, 'h') + content),
         ""},
        {"no-header.bin", localRecord("no-header.bin", {encrypted, 0, 1, 50, 50}, "", content), "its sizes disagree"},
        {"aes-short.bin",
         localRecord("aes-short.bin", {encrypted, aes, 0, 62, 50}, aesField(2, 3), std::string(12, 'h') + content),
         "its sizes disagree"},
        {"aes-unnamed.bin",
         localRecord("aes-unnamed.bin", {encrypted, aes, 0, 78, 50}, "", std::string(28, 'h') + content),
         "its AES field is missing or damaged"},
        {"aes-version-3.bin",
         localRecord("aes-version-3.bin", {encrypted, aes, 0, 78, 50}, aesField(3, 3), std::string(28, 'h') + content),
         "its AES field is missing or damaged"},
        {"no-zip64.txt", localRecord("no-zip64.txt", {encrypted, 8, 1, 50, 0xFFFFFFFF}, "", content),
         "its local header leaves a size to a zip64 field it does not hold"},
    };
    std::string input;
    for (const Case& c : cases) {
        input += c.record;
    }
    const Rebuilt rebuilt = recovered(input);
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_TRUE(passesLibzipCheck(rebuilt.bytes));
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(rebuilt.bytes), ErrorCode::NoError);
    std::size_t lost = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.reason == '\0') {
            EXPECT_TRUE(archive.find(c.name).isValid());
        } else {
            ASSERT_LT(lost, rebuilt.report.lost.size());
            EXPECT_EQ(rebuilt.report.lost[lost].name, c.name);
            EXPECT_EQ(rebuilt.report.lost[lost].reason, c.reason);
            ++lost;
        }
    }
    EXPECT_EQ(rebuilt.report.lost.size(), lost);
    EXPECT_EQ(archive.size(), cases.size() - lost);
}

TEST(Recovery, AesEncryptedEntriesAreKeptUnchecked) {
    if (!Archive::isEncryptionSupported(Zip::EncryptionMethod::Aes256)) {
        GTEST_SKIP() << "this libzip writes no AES";
    }
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    archive.add("plain.txt", Buffer::createFromString("in the clear"));
    archive.add("secret.txt", Buffer::createFromString(std::string(5000, 's')));
    // Has to come before close, which writes the entry. Just this one is encrypted, so the plain
    // entry is still checked and the unchecked count is 1.
    ASSERT_EQ(archive.setEncryption(archive.find("secret.txt"), Zip::EncryptionMethod::Aes256, "pw"), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    const std::string original = archive.getArchiveBytes();
    const Rebuilt rebuilt = recovered(zeroedDirectory(original));
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_EQ(rebuilt.report.unchecked, 1u);
    // Both sides are read with the password, so this compares the decrypted contents.
    EXPECT_EQ(entriesOf(rebuilt.bytes, "pw"), entriesOf(original, "pw"));
}

TEST(Recovery, SummaryLines) {
    struct Case {
        RecoveryReport report;
        const char* summary;
    };
    // listedEntries is left alone, as in an archive that lost its directory. The total is then
    // what is known, 484 recovered plus 1 lost, and the line says "at least 485".
    RecoveryReport cut;
    cut.recovered = 484;
    cut.lost.push_back({"linux/usb/functionfs.h", 800000, "the archive ends inside it"});
    cut.cut = true;
    cut.inputSize = 792771;
    RecoveryReport listed;
    listed.recovered = 11;
    // One entry is missing by count though lost is empty: the directory listed 12 and 11 were
    // found, so the summary has to go by the listed number.
    listed.listedEntries = 12;
    RecoveryReport whole;
    whole.recovered = 12;
    whole.listedEntries = 12;
    const Case cases[] = {
        {cut, "recovered 484 of at least 485 entries; the archive is cut at byte 792771"},
        {listed, "recovered 11 of 12 entries"},
        {whole, "recovered all 12 entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        EXPECT_EQ(c.report.summary(), c.summary);
    }
}

TEST(Recovery, HostileInputsEndWithoutGuessing) {
    // A local header's fixed part: stored with a data descriptor, name
    // length 16 and no extra field; the data claims the rest of the input.
    const std::string header = std::string("PK\x03\x04\x14\x00\x08\x00\x00\x00", 10) + std::string(16, '\0') +
                               std::string("\x10\x00\x00\x00", 4);
    std::string headers;
    while (headers.size() < (1u << 20)) {
        headers += header + "name-of-16-bytes";
    }
    std::string signatures;
    while (signatures.size() < (1u << 20)) {
        signatures += "PK\x03\x04PK\x01\x02PK\x07\x08";
    }
    // Headers whose long names run into the next header's signature.
    std::string longNames;
    while (longNames.size() < (1u << 20)) {
        longNames += std::string("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10) + std::string(16, '\0') +
                     std::string("\xff\xff\xff\xff", 4) + "long";
    }
    for (const std::string& input : {headers, signatures, longNames}) {
        const Rebuilt rebuilt = recovered(input);
        EXPECT_TRUE(rebuilt.error == ErrorCode::NoError || rebuilt.error == ErrorCode::NotZipArchive);
        EXPECT_EQ(rebuilt.report.recovered, 0u);
    }
}

#if !defined(_WIN32)
std::string rawDeflated(const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Run by CTest with zlib's inflate() counted by a preloaded shim
// (tests/shims/count_inflated.cpp): a stream that inflates to far more than
// its entry declares is stopped once it passes the declared size, whether
// the header alone declares it or a data descriptor follows too (as Info-ZIP
// writes it), so such entries cost what they declare, not what they hold.
TEST(RecoveryWork, InflatingStopsPastTheDeclaredSize) {
    using Counter = unsigned long long (*)();
    const auto inflatedBytes = reinterpret_cast<Counter>(dlsym(RTLD_DEFAULT, "zipkitInflatedBytes"));
    if (inflatedBytes == nullptr) {
        GTEST_SKIP() << "needs tests/shims/count_inflated.cpp preloaded";
    }
    const std::string held(16u << 20, 'z');
    const std::string bomb = rawDeflated(held);
    const auto compressed = static_cast<std::uint32_t>(bomb.size());
    const std::string declared(10, 'z');
    std::string descriptor("PK\x07\x08", 4);
    for (const std::uint64_t value :
         {std::uint64_t{crcOf(held)}, std::uint64_t{compressed}, std::uint64_t{held.size()}}) {
        for (int i = 0; i < 4; ++i) {
            descriptor.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    }
    const std::string after = rawDeflated("kept after them");
    const std::string input =
        localRecord("declares-10.bin", {0, 8, crcOf(declared), compressed, 10}, "", bomb) +
        localRecord("declares-10-and-descriptor.bin", {8, 8, crcOf(declared), compressed, 10}, "", bomb + descriptor) +
        localRecord("after.txt", {0, 8, crcOf("kept after them"), static_cast<std::uint32_t>(after.size()), 15}, "",
                    after);
    const unsigned long long before = inflatedBytes();
    const Rebuilt rebuilt = recovered(input);
    const unsigned long long inflated = inflatedBytes() - before;
    ASSERT_EQ(rebuilt.error, ErrorCode::NoError);
    EXPECT_EQ(entriesOf(rebuilt.bytes), (std::vector<Entry>{{"after.txt", "kept after them"}}));
    ASSERT_EQ(rebuilt.report.lost.size(), 2u);
    EXPECT_EQ(rebuilt.report.lost[0].reason, "its sizes disagree");
    EXPECT_EQ(rebuilt.report.lost[1].reason, "its sizes disagree");
    // One piece of output (64 KiB) past each declared size at most; the
    // streams hold 32 MiB.
    EXPECT_LE(inflated, 3u * 64 * 1024) << inflated << " bytes inflated";
}
#endif

class RecoveryFile : public TempDirTest {};

TEST_F(RecoveryFile, ReadsAFileAsItsBytesAndSaysWhyNot) {
    const std::string original = readFile(fixture("sizes.zip"));
    const std::string cut = path("cut.zip");
    writeFile(cut, original.substr(0, original.size() / 2));
    std::string fromFile;
    RecoveryReport report;
    // The comma expression appends first and then yields true, the sink's sign to go on.
    ASSERT_EQ(Zip::recover(cut, [&](const char* bytes, std::size_t size) { return fromFile.append(bytes, size), true; },
                           report),
              ErrorCode::NoError);
    EXPECT_EQ(fromFile, recovered(original.substr(0, original.size() / 2)).bytes);
    EXPECT_EQ(report.inputSize, original.size() / 2);

    const auto accept = [](const char*, std::size_t) { return true; };
    writeFile(path("text.txt"), "no archive here\n");
    EXPECT_EQ(Zip::recover(path("missing.zip"), accept, report), ErrorCode::NoSuchFile);
    // A folder exists but cannot be read as a file, so it must give another error than a missing
    // path.
    EXPECT_EQ(Zip::recover(dir, accept, report), ErrorCode::OpenFailed);
    EXPECT_EQ(Zip::recover(path("text.txt"), accept, report), ErrorCode::NotZipArchive);
    // Uses the cut archive because it still holds entries: the sink has to be called for its
    // refusal to matter.
    EXPECT_EQ(Zip::recover(cut, [](const char*, std::size_t) { return false; }, report), ErrorCode::WriteError);
}

TEST_F(RecoveryFile, RebuiltArchivesPassLibzipsConsistencyCheck) {
    for (const auto& [name, original] : sampleArchives()) {
        SCOPED_TRACE(name);
        const std::string rebuilt = path("rebuilt.zip");
        writeFile(rebuilt, recovered(zeroedDirectory(original)).bytes);
        Archive archive;
        EXPECT_EQ(archive.open(rebuilt, false, Archive::OpenCheck::LocalHeaders), ErrorCode::NoError)
            << archive.getErrorReason();
        EXPECT_TRUE(passesLibzipCheck(readFile(rebuilt)));
    }
}

TEST_F(RecoveryFile, OpenSaysWhenRecoveryMayHelp) {
    const std::string original = readFile(fixture("sizes.zip"));
    writeFile(path("cut.zip"), original.substr(0, original.size() / 2));
    writeFile(path("text.txt"), "no archive here, not even a local header\n");
    const std::string hint = "recovery may read what its local headers hold";
    // The one object is opened again and again, so the later checks also show that a hint from an
    // earlier failure does not linger.
    Archive archive;
    // Half of the file has no end record, so libzip finds no archive, but the local headers at its
    // front remain and the hint applies.
    EXPECT_EQ(archive.open(path("cut.zip"), false), ErrorCode::NotZipArchive);
    EXPECT_NE(archive.getErrorReason().find(hint), std::string::npos) << archive.getErrorReason();
    EXPECT_EQ(archive.openFromMemory(original.substr(0, original.size() / 2)), ErrorCode::NotZipArchive);
    EXPECT_NE(archive.getErrorReason().find(hint), std::string::npos) << archive.getErrorReason();
    // The same error code as for the cut archive, but without any local header there is nothing to
    // recover and the hint must be absent.
    EXPECT_EQ(archive.open(path("text.txt"), false), ErrorCode::NotZipArchive);
    EXPECT_EQ(archive.getErrorReason().find(hint), std::string::npos) << archive.getErrorReason();
    // Nor when only the check of local headers refuses an archive that opens.
    const std::string streamed = copyOfFixture("unsigned-descriptors.zip");
    // Offset 30 is the first letter of the first entry's name, right after the fixed header.
    // Changing it there makes the local name differ from the directory's, which a plain open does
    // not compare.
    writeFile(streamed, readFile(streamed).replace(30, 1, "D"));
    EXPECT_EQ(archive.open(streamed, false, Archive::OpenCheck::LocalHeaders), ErrorCode::Inconsistent);
    EXPECT_EQ(archive.getErrorReason().find(hint), std::string::npos) << archive.getErrorReason();
}

} // namespace
