// Fuzz target: the input is an archive's bytes.
//
// They are opened in memory, walked forwards and backwards, and every index
// (removed and out-of-range ones included) is asked for its name, comment,
// information and content. Then a few changes chosen by the input's last
// bytes are made, the archive is closed into memory, opened again from the
// bytes written and read once more.
//
// Oracle: no crash, leak, hang or undefined behaviour (the sanitizers), and
// these invariants: size() equals the number of live entries the iterators
// visit in either direction; read and readChunks agree on every entry, and
// before any change they agree with libzip's own reading of the input (the
// library inflates outside libzip, which must make no difference), except on
// Deflate64 entries, which libzip cannot inflate; names and
// comments libzip would cut (a zero byte, 65536 bytes or more) are refused and
// change nothing; a failed close keeps the archive open; after a successful
// close the written bytes open again (unless no entry is left) and every entry
// added by the fuzzer reads back byte for byte; an archive read past an
// unadjusted prefix is read as libzip reads what follows the prefix, and
// its close gives the input back unchanged. The check of the local
// headers answers as the plain open does, or Inconsistent with its first
// fault as the reason.
//
// The input is also recovered from its local headers (Zip::recoverFromMemory):
// the rebuilt archive passes libzip's consistency check (each local header
// read and compared with its central record), opens, holds as many entries
// as the report says, every
// one not encrypted reads without an error, and recovering a rebuilt archive
// with entries again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zip.h>

#include "zip/Archive.h"
#include "zip/Recovery.h"

namespace {

using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// An entry as libzip itself reads it, up to its declared size: its error
// code, and its bytes on success. libzip reads on beyond the declared size;
// this library answers ZIP_ER_INCONS at the first byte too many.
struct LibzipRead {
    int error = 0;
    std::string bytes;
};

LibzipRead readWithLibzip(zip_t* za, int index) {
    LibzipRead read;
    zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(static_cast<zip_int64_t>(index)), 0);
    if (file == nullptr) {
        read.error = zip_error_code_zip(zip_get_error(za));
        return read;
    }
    zip_stat_t declared;
    zip_stat_init(&declared);
    zip_stat_index(za, static_cast<zip_uint64_t>(static_cast<zip_int64_t>(index)), 0, &declared);
    char chunk[16384];
    zip_int64_t n;
    while ((n = zip_fread(file, chunk, sizeof chunk)) > 0) {
        read.bytes.append(chunk, static_cast<std::size_t>(n));
        if ((declared.valid & ZIP_STAT_SIZE) != 0 && read.bytes.size() > declared.size) {
            zip_fclose(file);
            read.error = ZIP_ER_INCONS;
            read.bytes.clear();
            return read;
        }
    }
    read.error = zip_fclose(file);
    if (n == 0) {
        read.error = 0;
    } else {
        read.bytes.clear();
    }
    return read;
}

bool isDeflate64(zip_t* za, int index) {
    zip_stat_t stat;
    return zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
           (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_DEFLATE64;
}

// libzip's own view of the unchanged input, or null.
zip_t* libzipView(const std::uint8_t* data, std::size_t size) {
    zip_source_t* source = zip_source_buffer_create(data, size, 0, nullptr);
    if (source == nullptr) {
        return nullptr;
    }
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY, nullptr);
    if (za == nullptr) {
        zip_source_free(source);
    }
    return za;
}

void readEverything(Archive& archive, zip_t* unchanged = nullptr) {
    unsigned forwards = 0;
    for (ArchiveIterator it = archive.begin(); it != archive.end(); ++it) {
        check(it.isValid(), "a forward step stopped on a dead index");
        ++forwards;
    }
    unsigned backwards = 0;
    for (ArchiveIterator it = archive.rbegin(); it != archive.rend(); ++it) {
        check(it.isValid(), "a backward step stopped on a dead index");
        ++backwards;
    }
    check(forwards == archive.size(), "size() differs from the live entries walked forwards");
    check(backwards == archive.size(), "size() differs from the live entries walked backwards");

    const int tableSize = static_cast<int>(ArchiveIterator(archive.end()));
    for (int index = -2; index <= tableSize + 1; ++index) {
        const ArchiveIterator it(index, archive, false);
        Zip::EntryInfo info;
        Buffer content;
        archive.exists(it);
        archive.getName(it);
        archive.getComment(it);
        archive.stat(it, info);
        const ErrorCode read = archive.read(it, content);
        const bool longerThanDeclared = read == ErrorCode::Inconsistent &&
                                        archive.getErrorReason().find("bytes its entry declares") != std::string::npos;
        std::string streamed;
        const bool chunked = archive.readChunks(it, [&](const char* bytes, std::size_t length) {
                                 streamed.append(bytes, length);
                                 return true;
                             }) == ErrorCode::NoError;
        if (unchanged != nullptr && index >= 0 && index < tableSize && !isDeflate64(unchanged, index)) {
            const LibzipRead expected = readWithLibzip(unchanged, index);
            check(chunked == (expected.error == 0), "readChunks and libzip disagree on success");
            check(!chunked || streamed == expected.bytes, "readChunks and libzip give different bytes");
            // libzip reads on past the declared size, and may meet a later
            // fault first or not at all, as the piece asked for decides.
            if (read != ErrorCode::InvalidArgument && !(longerThanDeclared && expected.error != 0)) {
                check(read == ErrorCode(expected.error), "read and libzip give different errors");
            }
        }
        if (read == ErrorCode::NoError) {
            check(chunked && streamed == std::string(content.data(), static_cast<std::size_t>(content.size())),
                  "readChunks does not deliver what read does");
        } else if (read != ErrorCode::InvalidArgument) {
            // InvalidArgument also stands for an entry too large for a Buffer,
            // which readChunks can still stream.
            check(!chunked, "readChunks succeeds where read fails");
        }
    }
    archive.getArchiveComment();
}

// Applies one change picked by two bytes of the input. Changes aim at the
// entries the file brought (or at index -1), never at the fuzzer's own
// additions, whose content the oracle checks.
void change(Archive& archive, std::uint8_t what, std::uint8_t where, int serial, int fileEntries,
            std::vector<std::string>& added) {
    ArchiveIterator target = archive.begin();
    for (int steps = where % 8; steps > 0 && target.isValid(); --steps) {
        ++target;
    }
    if (static_cast<int>(target) >= fileEntries) {
        target = archive.rend();
    }
    const std::string tag = std::to_string(serial);
    switch (what % 11) {
    case 0:
        archive.rename(target, "renamed-" + tag);
        break;
    case 1:
        archive.setComment(target, "comment " + tag);
        break;
    case 2:
        archive.removeComment(target);
        break;
    case 3:
        archive.remove(target);
        break;
    case 4:
        if (archive.add("added-" + tag, Buffer::createFromString("payload " + tag)) == ErrorCode::NoError) {
            added.push_back("added-" + tag);
        }
        break;
    case 5:
        archive.replace(target, Buffer::createFromString("replacement " + tag));
        break;
    case 6:
        if (archive.unchangeAll() == ErrorCode::NoError) {
            added.clear();
        }
        break;
    case 7:
        archive.setArchiveComment("archive " + tag);
        break;
    case 8:
        archive.removeArchiveComment();
        break;
    case 9: {
        // Names and comments libzip would cut are refused, and change nothing.
        const std::string cut = std::string("cut") + '\0' + tag;
        const std::string tooLong(65536 + where, 'n');
        const unsigned before = archive.size();
        check(archive.add(cut, Buffer::createFromString(tag)) == ErrorCode::InvalidArgument,
              "a name with a zero byte was added");
        check(archive.add(tooLong, Buffer::createFromString(tag)) == ErrorCode::InvalidArgument,
              "a name of 65536 bytes or more was added");
        check(!archive.exists(cut) && !archive.find(tooLong).isValid(), "a name libzip cannot hold was found");
        check(archive.rename(target, cut) != ErrorCode::NoError, "a rename to a name with a zero byte worked");
        check(archive.size() == before, "a refused name changed the entry count");
        break;
    }
    default: {
        const std::string before = archive.getArchiveComment();
        check(archive.setComment(target, std::string("a\0b", 3)) != ErrorCode::NoError,
              "an entry comment with a zero byte was set");
        check(archive.setArchiveComment(std::string(65535, 'c')) == ErrorCode::InvalidArgument,
              "an archive comment of 65535 bytes was set");
        check(archive.getArchiveComment() == before, "a refused archive comment changed it");
        break;
    }
    }
}

// Whether libzip's consistency check (ZIP_CHECKCONS) passes: each local
// header read and compared with its central record. Names that repeat, which
// the check refuses after that, are no fault of a rebuilt archive.
bool passesLibzipCheck(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    const bool passed = za != nullptr || zip_error_code_zip(&error) == ZIP_ER_EXISTS;
    if (za != nullptr) {
        zip_discard(za);
    } else {
        zip_source_free(source);
    }
    zip_error_fini(&error);
    return passed;
}

// The archive recovered from bytes, or "" when recovery found nothing.
std::string recovered(const char* bytes, std::size_t size, Zip::RecoveryReport& report) {
    std::string rebuilt;
    const ErrorCode error = Zip::recoverFromMemory(
        bytes, size,
        [&rebuilt](const char* piece, std::size_t length) {
            rebuilt.append(piece, length);
            return true;
        },
        report);
    check(error == ErrorCode::NoError || error == ErrorCode::NotZipArchive, "recovery failed in memory");
    check(error == ErrorCode::NoError || rebuilt.empty(), "recovery wrote something for nothing found");
    return rebuilt;
}

void checkRecovery(const std::uint8_t* data, std::size_t size) {
    Zip::RecoveryReport report;
    const std::string rebuilt = recovered(reinterpret_cast<const char*>(data), size, report);
    if (rebuilt.empty()) {
        return;
    }
    check(passesLibzipCheck(rebuilt), "a rebuilt archive fails libzip's consistency check");
    Archive archive;
    const ErrorCode opened = archive.openFromMemory(rebuilt);
    check(opened == ErrorCode::NoError, "a rebuilt archive does not open");
    check(archive.size() == report.recovered, "the rebuilt archive holds another number of entries");
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::EntryInfo info;
        check(archive.stat(it, info) == ErrorCode::NoError, "a rebuilt entry has no information");
        if (!info.encrypted) {
            check(archive.readChunks(it, [](const char*, std::size_t) { return true; }) == ErrorCode::NoError,
                  "a recovered entry does not read");
        }
    }
    if (report.recovered != 0) {
        Zip::RecoveryReport again;
        check(recovered(rebuilt.data(), rebuilt.size(), again) == rebuilt, "recovering a rebuilt archive changes it");
        check(!again.lostAnything(), "recovering a rebuilt archive loses something");
    }
}

} // namespace

// Opens the input with the check of the local headers, which parses the
// records itself: it answers what the plain open answers, or Inconsistent
// with its faults named.
void checkLayout(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    Archive plain;
    const ErrorCode opened = plain.openFromMemory(bytes, size);
    Archive checked;
    const ErrorCode result = checked.openFromMemory(bytes, size, Archive::OpenCheck::LocalHeaders);
    if (opened != ErrorCode::NoError || result == ErrorCode::NoError) {
        check(result == opened, "the checked open answers otherwise than the plain one");
        check(checked.getLayoutFaults().empty(), "faults beside a successful or plain failure");
        check(result != ErrorCode::NoError || checked.size() == plain.size(), "the check changed the entries");
        return;
    }
    check(result == ErrorCode::Inconsistent, "the check refused with another code than Inconsistent");
    const std::vector<std::string> faults = checked.getLayoutFaults();
    check(!faults.empty() && checked.getErrorReason() == faults.front(), "a refusal without its fault named");
    check(checked.isClosed(), "a refused archive stayed open");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkLayout(data, size);
    {
        Archive archive;
        if (archive.openFromMemory(reinterpret_cast<const char*>(data), size) == ErrorCode::NoError) {
            // An archive read past an unadjusted prefix is libzip's view of
            // what follows it, and takes no change.
            const std::size_t prefix = static_cast<std::size_t>(archive.unadjustedPrefixSize());
            check(prefix == 0 || prefix < size, "a prefix as long as the input");
            zip_t* unchanged = libzipView(data + prefix, size - prefix);
            readEverything(archive, unchanged);
            if (unchanged != nullptr) {
                zip_discard(unchanged);
            }

            std::vector<std::string> added;
            const int fileEntries = static_cast<int>(ArchiveIterator(archive.end()));
            const std::size_t changes = size >= 8 ? 4 : size / 2;
            for (std::size_t i = 0; i < changes; ++i) {
                change(archive, data[size - 1 - 2 * i], data[size - 2 - 2 * i], static_cast<int>(i), fileEntries,
                       added);
                check(archive.isOpened(), "a change closed the archive");
            }
            readEverything(archive);

            if (archive.close() != ErrorCode::NoError) {
                check(archive.isOpened(), "a failed close did not keep the archive open");
                check(archive.unchangeAll() == ErrorCode::NoError, "unchangeAll after a failed close failed");
                added.clear();
                check(archive.close() == ErrorCode::NoError, "a close after unchangeAll failed");
            }
            const std::string written = archive.getArchiveBytes();
            check(prefix == 0 || written == std::string(reinterpret_cast<const char*>(data), size),
                  "an archive past its prefix was changed");
            if (!written.empty() && archive.openFromMemory(written) == ErrorCode::NoError) {
                readEverything(archive);
                for (const std::string& name : added) {
                    Buffer content;
                    check(archive.read(archive.find(name), content) == ErrorCode::NoError, "an added entry is lost");
                    const std::string expected = "payload " + name.substr(6);
                    check(std::string(content.data(), static_cast<std::size_t>(content.size())) == expected,
                          "an added entry came back changed");
                }
            } else {
                check(added.empty() || archive.size() == 0, "a written archive does not open again");
            }
        }
    }
    checkRecovery(data, size);
    return 0;
}
