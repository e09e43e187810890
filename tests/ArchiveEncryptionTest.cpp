// Entries encrypted with AES are written so 7-Zip reads them, and entries
// encrypted by 7-Zip (AES) and Info-ZIP (traditional) read back exactly; a
// missing password and a wrong one are told apart, and never shown.
#include <string>
#include <vector>

#include "zip/EntryStream.h"

#include "TestSupport.h"

namespace {

using namespace testing_support;
using Zip::Archive;
using Zip::Buffer;
using Zip::EncryptionMethod;
using Zip::EntryInfo;
using Zip::ErrorCode;

using ArchiveEncryption = TempDirTest;

// The space forces the shell commands below to put the password in single quotes. A password
// holding a single quote would end that quoting early and break those commands.
const std::string password = "s3cret pass";

std::string sevenZip() {
    return "7zz";
}

// Reads the whole entry and hands back whatever the buffer holds, even after a failed read, so
// callers judge success by `result` and not by the string. With `given` null, the overload without
// a password runs and the archive's default password applies; otherwise the given one is used for
// this read alone.
std::string readText(const Archive& archive, const std::string& name, ErrorCode& result,
                     const std::string* given = nullptr) {
    Buffer buffer;
    result = given != nullptr ? archive.read(archive.find(name), buffer, *given) : archive.read(archive.find(name), buffer);
    return std::string(buffer.data(), buffer.size());
}

// Builds one archive per AES key size with three encrypted entries and one plain one, reopens it,
// and reads it through three paths: a password given with the read, the default password, and
// chunks. 7-Zip then tests the same file, so a fault shared by this library's writer and reader
// would still show.
TEST_F(ArchiveEncryption, AesWrittenHereIsReadHereAndBy7Zip) {
    // The 100000 bytes end in a run of 60000 equal characters, which deflate shrinks well, so this
    // entry is deflated before it is encrypted. The pattern bytes of `noise` cover the other
    // branch, where compression gains nothing.
    const std::string text = patternBytes(40000, 5) + std::string(60000, 't');
    const std::string noise = patternBytes(30000, 9);
    for (const EncryptionMethod method : {EncryptionMethod::Aes128, EncryptionMethod::Aes192, EncryptionMethod::Aes256}) {
        SCOPED_TRACE(static_cast<int>(method));
        if (!Archive::isEncryptionSupported(method)) {
            // GTEST_SKIP returns from the whole test, so the first unsupported method also ends
            // the loop for the key sizes after it.
            GTEST_SKIP() << "the linked libzip has no AES";
        }
        const std::string archivePath = path("aes-" + std::to_string(static_cast<int>(method)) + ".zip");
        {
            Archive archive;
            ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
            ASSERT_EQ(archive.add("text", Buffer::createFromString(text)), ErrorCode::NoError);
            ASSERT_EQ(archive.add("tiny", Buffer::createFromString("x")), ErrorCode::NoError);
            ASSERT_EQ(archive.add("plain", Buffer::createFromString("not secret")), ErrorCode::NoError);
            // Deflating saves nothing here: stored, then encrypted.
            ASSERT_EQ(archive.add("noise", Buffer::createFromString(noise)), ErrorCode::NoError);
            // "plain" is left out on purpose of the list, so that one archive mixes encrypted and
            // unencrypted entries.
            for (const char* name : {"text", "tiny", "noise"}) {
                ASSERT_EQ(archive.setEncryption(archive.find(name), method, password), ErrorCode::NoError);
            }
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        }
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find("text"), info), ErrorCode::NoError);
        EXPECT_TRUE(info.encrypted);
        EXPECT_EQ(info.encryptionMethod, static_cast<std::uint16_t>(method));
        EXPECT_EQ(info.compressionMethod, ZIP_CM_DEFLATE);
        ASSERT_EQ(archive.stat(archive.find("noise"), info), ErrorCode::NoError);
        EXPECT_TRUE(info.encrypted);
        EXPECT_EQ(info.compressionMethod, ZIP_CM_STORE);
        ErrorCode result;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 100000 bytes of content,
        // which EXPECT_EQ would do.
        EXPECT_TRUE(readText(archive, "text", result, &password) == text);
        EXPECT_EQ(result, ErrorCode::NoError);
        EXPECT_TRUE(readText(archive, "noise", result, &password) == noise);
        EXPECT_EQ(result, ErrorCode::NoError);
        // Set only after the reads above, which therefore had to succeed on the password passed
        // with them. From here on the reads pass none and depend on this one; "plain" must still
        // read normally while it is set.
        archive.setDefaultPassword(password);
        EXPECT_EQ(readText(archive, "tiny", result), "x");
        EXPECT_EQ(result, ErrorCode::NoError);
        EXPECT_EQ(readText(archive, "plain", result), "not secret");
        std::string streamed;
        // The callback returns true to ask for the next chunk. The chunks are joined in the order
        // they arrive, so a lost, repeated or swapped chunk makes the comparison below fail.
        EXPECT_EQ(archive.readChunks(archive.find("text"), [&](const char* bytes, std::size_t size) {
            streamed.append(bytes, size);
            return true;
        }),
                  ErrorCode::NoError);
        EXPECT_TRUE(streamed == text);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        if (ZIPKIT_HOST_TOOLS) {
            // Starts at a value that is not success, so a command that never reports a status
            // cannot pass for one that returned 0.
            int status = -1;
            const std::string output = run(sevenZip() + " t -p'" + password + "' '" + archivePath + "' 2>&1", &status);
            EXPECT_EQ(status, 0) << output;
            // The counterpart to the check above: had the entries been left unencrypted, 7-Zip
            // would accept them with a wrong password too, and its success with the right one
            // would prove nothing.
            run(sevenZip() + " t -pwrong '" + archivePath + "' 2>&1", &status);
            EXPECT_NE(status, 0);
        }
    }
}

// Traditional encryption as every writer's reader checks it: each kind of
// content (deflated whole, stored because deflate saves nothing, empty,
// streamed and deflated in chunks, a file, an entry copied from the file,
// one given its own time), read back here and by Info-ZIP, Python, 7-Zip and
// bsdtar with the password.
TEST_F(ArchiveEncryption, TraditionalWrittenHereIsReadEverywhere) {
    const std::string text = patternBytes(40000, 5) + std::string(60000, 't');
    const std::string noise = patternBytes(30000, 9);
    const std::string streamedText = std::string(300000, 's') + patternBytes(5000, 3);
    writeFile(path("file.txt"), text);
    const std::string archivePath = path("zipcrypto.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("copied", Buffer::createFromString("read from the file, then encrypted")),
                  ErrorCode::NoError);
        // Closing and reopening turns "copied" into an entry kept from the file, whose content has
        // to be read back out of the old archive when it is encrypted. The entries added after
        // this point have new content instead.
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
        ASSERT_EQ(archive.add("text", Buffer::createFromString(text)), ErrorCode::NoError);
        ASSERT_EQ(archive.add("noise", Buffer::createFromString(noise)), ErrorCode::NoError);
        ASSERT_EQ(archive.add("empty", Buffer::createFromString("")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("file", Buffer::createFromFile(path("file.txt"))), ErrorCode::NoError);
        ASSERT_EQ(archive.add("dated", Buffer::createFromString(text)), ErrorCode::NoError);
        // Readers compare the last byte of a traditional header with the CRC or, when the data
        // descriptor flag is set, with the DOS time. An entry whose time is changed shows whether
        // the header and the time finally stored agree.
        ASSERT_EQ(archive.setModified(archive.find("dated"), 1000000001), ErrorCode::NoError);
        // Counts the bytes already handed out. The function below captures it and `streamedText`
        // by reference, so both have to live until the archive is closed.
        std::size_t given = 0;
        ASSERT_EQ(archive.add("streamed",
                              [&](char* bytes, std::size_t room) {
                                  // Gives as much as fits and returns 0 once nothing is left,
                                  // which ends the entry. The text has 305000 bytes: with room for
                                  // 100000 the calls would return 100000 three times, then 5000,
                                  // then 0.
                                  const std::size_t n = std::min(room, streamedText.size() - given);
                                  std::copy_n(streamedText.data() + given, n, bytes);
                                  given += n;
                                  return static_cast<std::ptrdiff_t>(n);
                              }),
                  ErrorCode::NoError);
        // Asks for storing outright, where the AES test leaves that choice to the library. The
        // compression is chosen here before the encryption; the own-stored case further down does
        // it the other way round.
        ASSERT_EQ(archive.setCompression(archive.find("noise"), Zip::CompressionMethod::Store, 0), ErrorCode::NoError);
        for (const char* name : {"copied", "text", "noise", "empty", "file", "dated", "streamed"}) {
            ASSERT_EQ(archive.setEncryption(archive.find(name), EncryptionMethod::Traditional, password),
                      ErrorCode::NoError);
        }
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    // Name and content of each entry, shared by the library, Python and bsdtar checks below. An
    // entry added above has to be listed both here and in the encryption loop, or it goes
    // unchecked.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"copied", "read from the file, then encrypted"}, {"text", text}, {"noise", noise}, {"empty", ""},
        {"file", text}, {"dated", text}, {"streamed", streamedText}};
    Archive archive;
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    for (const auto& [name, content] : expected) {
        SCOPED_TRACE(name);
        EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find(name), info), ErrorCode::NoError);
        EXPECT_EQ(info.encryptionMethod, ZIP_EM_TRAD_PKWARE);
        ErrorCode result;
        EXPECT_TRUE(readText(archive, name, result, &password) == content);
        EXPECT_EQ(result, ErrorCode::NoError);
    }
    // Returns instead of skipping, because the checks made so far stand without the outside tools
    // and the test should count as passed.
    if (!ZIPKIT_HOST_TOOLS) {
        return;
    }
    int status = -1;
    std::string output = run("unzip -t -P '" + password + "' '" + archivePath + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    // Prints name, encryption bit and length for each entry; Python's `read` also verifies the CRC
    // and raises an exception on a mismatch. "text" must thus give the line "text 1 100000". The
    // newline in the search keeps a shorter length from matching the start of a longer one.
    output = python("import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist(): print(i.filename, i.flag_bits & 1, len(z.read(i, pwd=sys.argv[2].encode())))\n",
                    "'" + archivePath + "' '" + password + "'");
    for (const auto& [name, content] : expected) {
        EXPECT_NE(output.find(name + " 1 " + std::to_string(content.size()) + "\n"), std::string::npos)
            << name << ": " << output;
    }
    output = run(sevenZip() + " t -p'" + password + "' '" + archivePath + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    for (const auto& [name, content] : expected) {
        SCOPED_TRACE(name);
        // `-xO` writes the entry's content to standard output. As error output is merged in, a
        // warning from bsdtar also spoils the comparison, and "empty" must produce no output
        // whatsoever.
        EXPECT_TRUE(run("bsdtar --passphrase '" + password + "' -xOf '" + archivePath + "' " + name + " 2>&1", &status) ==
                    content);
        EXPECT_EQ(status, 0);
    }
}

// The opposite direction to the tests above: outside tools write the archives, and this library
// has to recognize the method and recover the content.
TEST_F(ArchiveEncryption, ReadsWhat7ZipAndInfoZipEncrypted) {
    if (!ZIPKIT_HOST_TOOLS) {
        GTEST_SKIP() << "needs zip and 7-Zip";
    }
    const std::string text = patternBytes(3000, 8) + std::string(20000, 'z');
    writeFile(path("entry.bin"), text);
    // One archive to make: its file name, the shell command that writes it, and the encryption
    // method that stat() must then report. The name appears again inside the command, and the two
    // must match.
    struct Case {
        const char* archive;
        std::string command;
        std::uint16_t method;
    };
    const std::vector<Case> cases = {
        {"zip-p.zip", "zip -q -P '" + password + "' zip-p.zip entry.bin", ZIP_EM_TRAD_PKWARE},
        {"7z-aes256.zip", sevenZip() + " a -bd -tzip -mem=AES256 -p'" + password + "' 7z-aes256.zip entry.bin",
         ZIP_EM_AES_256},
        {"7z-aes128.zip", sevenZip() + " a -bd -tzip -mem=AES128 -p'" + password + "' 7z-aes128.zip entry.bin",
         ZIP_EM_AES_128},
        {"7z-zipcrypto.zip", sevenZip() + " a -bd -tzip -mem=ZipCrypto -p'" + password + "' 7z-zipcrypto.zip entry.bin",
         ZIP_EM_TRAD_PKWARE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        int status = -1;
        // The command runs inside the test directory so that the entry is stored as plain
        // "entry.bin", the name looked up below, with no directory in front.
        const std::string output = run("cd '" + dir + "' && " + c.command + " >/dev/null 2>&1", &status);
        ASSERT_EQ(status, 0) << output;
        // Moves on to the next case and does not skip the test, so the traditional archives are
        // still checked with a libzip that has no AES.
        if (c.method != ZIP_EM_TRAD_PKWARE && !Archive::isEncryptionSupported(static_cast<EncryptionMethod>(c.method))) {
            continue;
        }
        Archive archive;
        ASSERT_EQ(archive.open(path(c.archive), false), ErrorCode::NoError);
        EntryInfo info;
        ASSERT_EQ(archive.stat(archive.find("entry.bin"), info), ErrorCode::NoError);
        EXPECT_EQ(info.encryptionMethod, c.method);
        ErrorCode result;
        const std::string content = readText(archive, "entry.bin", result, &password);
        // 7-Zip writes AES entries as AE-2, whose CRC field is 0 and whose
        // data the HMAC alone guards; libzip 1.7 checks that CRC anyway.
        if (c.method != ZIP_EM_TRAD_PKWARE && std::string(zip_libzip_version()).rfind("1.7.", 0) == 0) {
            // Only versions that start with "1.7." get here: "1.7.3" does, "1.10.1" does not. The
            // failure is expected exactly, so the content is not compared and the loop goes on.
            EXPECT_EQ(result, ErrorCode::CrcError);
            continue;
        }
        EXPECT_TRUE(content == text);
        EXPECT_EQ(result, ErrorCode::NoError);
    }
}

// First finds a traditional archive whose header rejects the chosen wrong password, adds an AES
// archive if possible, and then runs the same table of password choices over both, through whole
// reads, chunked reads and buffer creation.
TEST_F(ArchiveEncryption, MissingAndWrongPasswordsAreToldApart) {
    if (!ZIPKIT_HOST_TOOLS) {
        GTEST_SKIP() << "needs zip";
    }
    writeFile(path("entry.bin"), std::string(5000, 'e'));
    const std::string wrong = "not the password";
    // A traditional header's check byte lets one wrong password in 256
    // through, to fail later in inflate; zip draws the header at random, so
    // such an archive is made again.
    bool wrongIsTold = false;
    // Each round fails to reject the password with a chance of 1 in 256, so eight misses in a row
    // are practically ruled out, while the limit still ends the loop if something else is wrong.
    for (int attempt = 0; attempt < 8 && !wrongIsTold; ++attempt) {
        int status = -1;
        // zip updates an archive that already exists, so the old one is removed to get a new file
        // with a new header.
        run("cd '" + dir + "' && rm -f traditional.zip && zip -q -P '" + password + "' traditional.zip entry.bin",
            &status);
        ASSERT_EQ(status, 0);
        int error = 0;
        // Calls libzip directly, so the choice of a suitable archive does not depend on the
        // Archive class that is being tested.
        zip_t* za = zip_open(path("traditional.zip").c_str(), ZIP_RDONLY, &error);
        ASSERT_NE(za, nullptr);
        zip_file_t* file = zip_fopen_encrypted(za, "entry.bin", 0, wrong.c_str());
        // The error belongs to `za` and has to be read before zip_close releases it. A file that
        // opens means the wrong password got past the check byte, and another round is needed.
        wrongIsTold = file == nullptr && zip_error_code_zip(zip_get_error(za)) == ZIP_ER_WRONGPASSWD;
        if (file != nullptr) {
            zip_fclose(file);
        }
        zip_close(za);
    }
    ASSERT_TRUE(wrongIsTold);
    std::vector<std::string> archives = {"traditional.zip"};
    // No retry loop is needed here: AES entries carry a two-byte password check value, so a wrong
    // password gets through only about once in 65536.
    if (Archive::isEncryptionSupported(EncryptionMethod::Aes256)) {
        Archive archive;
        ASSERT_EQ(archive.open(path("aes.zip"), true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("entry.bin", Buffer::createFromString(std::string(5000, 'e'))), ErrorCode::NoError);
        ASSERT_EQ(archive.setEncryption(archive.find("entry.bin"), EncryptionMethod::Aes256, password),
                  ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
        archives.push_back("aes.zip");
    }
    // `given` is the password passed with the read, or null to rely on `defaultPassword`. A
    // `libzipError` of 0 marks a case that must succeed, and its `reason` is then not compared.
    struct Case {
        const char* what;
        std::string defaultPassword;
        const std::string* given;
        int libzipError;
        const char* reason;
    };
    // The third and fourth rows set one right and one wrong password in opposite places, which
    // shows that the one given with the read wins over the default in both directions.
    const std::vector<Case> cases = {
        {"none at all", "", nullptr, ZIP_ER_NOPASSWD, "No password provided"},
        {"wrong default", wrong, nullptr, ZIP_ER_WRONGPASSWD, "Wrong password provided"},
        {"wrong with the read", password, &wrong, ZIP_ER_WRONGPASSWD, "Wrong password provided"},
        {"right with the read", wrong, &password, 0, ""},
        {"right default", password, nullptr, 0, ""},
    };
    for (const std::string& name : archives) {
        Archive archive;
        ASSERT_EQ(archive.open(path(name), false), ErrorCode::NoError);
        for (const Case& c : cases) {
            SCOPED_TRACE(name + ": " + c.what);
            // One open archive serves all the cases, so each sets its own default first. The
            // successful rows come after failed ones and so also show that an earlier password
            // error does not stick.
            archive.setDefaultPassword(c.defaultPassword);
            ErrorCode result;
            const std::string content = readText(archive, "entry.bin", result, c.given);
            const ErrorCode streamed =
                c.given != nullptr
                    ? archive.readChunks(archive.find("entry.bin"), [](const char*, std::size_t) { return true; },
                                         *c.given)
                    : archive.readChunks(archive.find("entry.bin"), [](const char*, std::size_t) { return true; });
            if (c.libzipError == 0) {
                EXPECT_EQ(result, ErrorCode::NoError);
                EXPECT_EQ(streamed, ErrorCode::NoError);
                EXPECT_EQ(content, std::string(5000, 'e'));
                continue;
            }
            // A missing password and a wrong one share this ErrorCode. Only the libzip error and
            // the reason tell them apart, so code that has to ask the user again must look at
            // those.
            EXPECT_EQ(result, ErrorCode::CompressionNotSupported);
            EXPECT_EQ(streamed, ErrorCode::CompressionNotSupported);
            EXPECT_EQ(archive.getLibzipError(), c.libzipError);
            EXPECT_EQ(archive.getErrorReason(), c.reason);
            // createFromLibZipFile is called without a password and can only work from the default
            // one, so the rows that pass their own are left out.
            if (c.given == nullptr) {
                ErrorCode viaBuffer;
                Buffer::createFromLibZipFile(archive, archive.find("entry.bin"), viaBuffer);
                EXPECT_EQ(viaBuffer, ErrorCode::CompressionNotSupported);
                EXPECT_EQ(archive.getLibzipError(), c.libzipError);
            }
        }
    }
}

// Traditional encryption checks a password by one byte of its header, so
// one wrong password in 256 passes and decrypts to noise, which then fails
// as damaged data does. The reason says which it may be, with the code kept;
// damaged data of an entry that is not encrypted says nothing of passwords.
TEST_F(ArchiveEncryption, AWrongTraditionalPasswordPastTheCheckIsNamedAsOneCause) {
    // Half pattern, half run: 8000 bytes that deflate can shrink, so the entries not marked as
    // stored really go through inflate when they are read.
    const std::string content = patternBytes(4000, 3) + std::string(4000, 'w');
    writeFile(path("entry.bin"), content);
    struct Writer {
        const char* archive;
        // Info-ZIP's command, or "" for this library's own write.
        std::string command;
        // Decides which error codes are accepted below. For this library's own write it also
        // selects Store; for Info-ZIP it has to agree with the -0 in the command.
        bool stored;
    };
    std::vector<Writer> writers = {{"own-stored.zip", "", true}, {"own-deflated.zip", "", false}};
    if (ZIPKIT_HOST_TOOLS) {
        writers.push_back({"zip-stored.zip", "zip -q -0 -P '" + password + "' zip-stored.zip entry.bin", true});
        writers.push_back({"zip-deflated.zip", "zip -q -P '" + password + "' zip-deflated.zip entry.bin", false});
    }
    const std::string hint = "wrong password, or damaged data";
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.archive);
        if (w.command.empty()) {
            Archive archive;
            ASSERT_EQ(archive.open(path(w.archive), true), ErrorCode::NoError);
            ASSERT_EQ(archive.add("entry.bin", Buffer::createFromString(content)), ErrorCode::NoError);
            const Zip::ArchiveIterator it = archive.find("entry.bin");
            ASSERT_EQ(archive.setEncryption(it, EncryptionMethod::Traditional, password), ErrorCode::NoError);
            if (w.stored) {
                ASSERT_EQ(archive.setCompression(it, Zip::CompressionMethod::Store), ErrorCode::NoError);
            }
            ASSERT_EQ(archive.close(), ErrorCode::NoError);
        } else {
            int status = -1;
            run("cd '" + dir + "' && " + w.command, &status);
            ASSERT_EQ(status, 0);
        }
        Archive archive;
        ASSERT_EQ(archive.open(path(w.archive), false), ErrorCode::NoError);
        const Zip::ArchiveIterator it = archive.find("entry.bin");
        int passing = 0;
        // About one candidate in 256 passes the check byte, so three are found after some 770
        // tries on average, and 20000 tries would give about 78. The high limit makes falling
        // short of three very unlikely.
        for (int candidate = 0; candidate < 20000 && passing < 3; ++candidate) {
            const std::string wrong = "wrong-" + std::to_string(candidate);
            Zip::EntryStream stream;
            // Opening already runs the header check, so most candidates are turned away here
            // without reading any content. The refusal must be libzip's wrong password error and
            // nothing else.
            if (stream.open(archive, it, wrong) != ErrorCode::NoError) {
                ASSERT_EQ(archive.getLibzipError(), ZIP_ER_WRONGPASSWD);
                continue;
            }
            ++passing;
            SCOPED_TRACE(wrong);
            std::string bytes(65536, '\0');
            // Drains the stream until it returns 0 or a negative value; the bytes are of no
            // interest, only the error left behind.
            while (stream.read(&bytes[0], bytes.size()) > 0) {
            }
            const ErrorCode streamed = stream.error();
            // `rfind(hint, 0)` looks at position 0 only, so the reason has to begin with the hint.
            // It is checked after the stream and again after read(), before the next call can
            // replace it.
            EXPECT_EQ(archive.getErrorReason().rfind(hint, 0), 0u) << archive.getErrorReason();
            Buffer buffer;
            const ErrorCode read = archive.read(it, buffer, wrong);
            EXPECT_EQ(archive.getErrorReason().rfind(hint, 0), 0u) << archive.getErrorReason();
            // The three ways of reading must end in the same code for the same password, also in
            // the deflated case, where the code itself varies from one password to the next.
            EXPECT_EQ(read, streamed);
            const ErrorCode chunked = archive.readChunks(
                it, [](const char*, std::size_t) { return true; }, wrong);
            EXPECT_EQ(chunked, read);
            EXPECT_NE(archive.getErrorMessage().find(hint), std::string::npos) << archive.getErrorMessage();
            if (w.stored) {
                // The codes stay as they were: noise of the right length fails its CRC.
                EXPECT_EQ(read, ErrorCode::CrcError);
            } else {
                // Where inflate trips over the noise depends on the password: it may meet an
                // invalid block, run out of input, or finish with the wrong length or checksum.
                // Several codes are therefore right.
                EXPECT_TRUE(read == ErrorCode::CrcError || read == ErrorCode::ZlibError ||
                            read == ErrorCode::Inconsistent || read == ErrorCode::PrematureEof)
                    << read.toString();
            }
        }
        // Without this the test would also pass if no candidate had got past the check and none of
        // the expectations in the loop had run.
        EXPECT_EQ(passing, 3);
        Buffer buffer;
        // Read on the same open archive after all the failures, which shows that they leave
        // neither the archive nor the entry unusable.
        EXPECT_EQ(archive.read(it, buffer, password), ErrorCode::NoError);
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), content);
    }
    if (ZIPKIT_HOST_TOOLS) {
        Archive damaged;
        ASSERT_EQ(damaged.open(fixture("bad-crc.zip"), false), ErrorCode::NoError);
        for (Zip::ArchiveIterator it = damaged.begin(); it.isValid(); ++it) {
            Buffer buffer;
            if (damaged.read(it, buffer) == ErrorCode::CrcError) {
                EXPECT_EQ(damaged.getErrorReason().find("password"), std::string::npos);
            }
        }
    }
}

// Checks which calls to setEncryption() are refused and with what code, then which combinations of
// encryption, time and new content are accepted, and finally reopens the archive to see that just
// the last accepted choices were written.
TEST_F(ArchiveEncryption, ChoicesAndRefusals) {
    const std::string archivePath = path("choices.zip");
    {
        Archive archive;
        ASSERT_EQ(archive.open(archivePath, true), ErrorCode::NoError);
        ASSERT_EQ(archive.add("kept", Buffer::createFromString("kept plain")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("later", Buffer::createFromString("encrypted later")), ErrorCode::NoError);
        ASSERT_EQ(archive.add("timed", Buffer::createFromString("timed")), ErrorCode::NoError);
        ASSERT_EQ(archive.close(), ErrorCode::NoError);
    }
    Archive archive;
    // The archive has not been opened yet, and that is reported ahead of any complaint about the
    // iterator.
    EXPECT_EQ(archive.setEncryption(archive.begin(), EncryptionMethod::Aes256, password), ErrorCode::ArchiveClosed);
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    // This iterator and `timed` are used again after the archive is closed and reopened. The test
    // counts on them naming the same entries, so no entry may be added or deleted in between.
    const auto kept = archive.find("kept");
    struct Case {
        const char* what;
        EncryptionMethod method;
        std::string password;
        ErrorCode expected;
    };
    const std::vector<Case> cases = {
        {"empty password", EncryptionMethod::Aes256, "", ErrorCode::InvalidArgument},
        {"traditional, empty password", EncryptionMethod::Traditional, "", ErrorCode::InvalidArgument},
        {"unnamed method", static_cast<EncryptionMethod>(2), password, ErrorCode::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(archive.setEncryption(kept, c.method, c.password), c.expected);
        // A refusal must not repeat the password in its text, since error reasons tend to end up
        // in logs.
        EXPECT_EQ(archive.getErrorReason().find(password), std::string::npos);
    }
    EXPECT_EQ(archive.setEncryption(archive.find("missing"), EncryptionMethod::Aes256, password),
              ErrorCode::InvalidArgument);
    // An entry kept from the file takes traditional encryption only with its
    // stored time, whichever comes first; with new content it takes both.
    const auto timed = archive.find("timed");
    // Tries both orders on one entry. Encryption first makes the time change fail; after
    // encryption is taken back, the time is accepted and encryption fails instead. Each refused
    // call must leave the earlier choice in force, or the next step would behave differently.
    ASSERT_EQ(archive.setEncryption(timed, EncryptionMethod::Traditional, password), ErrorCode::NoError);
    EXPECT_EQ(archive.setModified(timed, 1000000001), ErrorCode::CompressionNotSupported);
    EXPECT_EQ(archive.getErrorReason(), "traditional encryption of an entry kept from the file keeps its stored time");
    ASSERT_EQ(archive.setEncryption(timed, EncryptionMethod::None, ""), ErrorCode::NoError);
    ASSERT_EQ(archive.setModified(timed, 1000000001), ErrorCode::NoError);
    EXPECT_EQ(archive.setEncryption(timed, EncryptionMethod::Traditional, password), ErrorCode::CompressionNotSupported);
    // New content lifts the restriction. The time set before it has to survive the replacement, as
    // the check of `info.modified` after reopening shows.
    ASSERT_EQ(archive.replace(timed, Buffer::createFromString("timed anew")), ErrorCode::NoError);
    ASSERT_EQ(archive.setEncryption(timed, EncryptionMethod::Traditional, password), ErrorCode::NoError);
    if (Archive::isEncryptionSupported(EncryptionMethod::Aes256)) {
        // Chosen and taken back: written plain.
        ASSERT_EQ(archive.setEncryption(kept, EncryptionMethod::Aes128, password), ErrorCode::NoError);
        ASSERT_EQ(archive.setEncryption(kept, EncryptionMethod::None, ""), ErrorCode::NoError);
        // An entry read from the file is encrypted anew.
        ASSERT_EQ(archive.setEncryption(archive.find("later"), EncryptionMethod::Aes256, password),
                  ErrorCode::NoError);
    }
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    ASSERT_EQ(archive.open(archivePath, false), ErrorCode::NoError);
    EntryInfo info;
    ASSERT_EQ(archive.stat(kept, info), ErrorCode::NoError);
    EXPECT_FALSE(info.encrypted);
    ErrorCode result;
    EXPECT_EQ(readText(archive, "kept", result), "kept plain");
    ASSERT_EQ(archive.stat(timed, info), ErrorCode::NoError);
    EXPECT_EQ(info.encryptionMethod, ZIP_EM_TRAD_PKWARE);
    // An odd number of seconds. The DOS time field counts in steps of two and could not hold it,
    // so an exact match means that the time was also kept in a finer form.
    EXPECT_EQ(info.modified, 1000000001);
    EXPECT_EQ(readText(archive, "timed", result, &password), "timed anew");
    EXPECT_EQ(result, ErrorCode::NoError);
    // The same condition as where "later" was encrypted; without AES that entry was left plain and
    // there is nothing to check.
    if (Archive::isEncryptionSupported(EncryptionMethod::Aes256)) {
        ASSERT_EQ(archive.stat(archive.find("later"), info), ErrorCode::NoError);
        EXPECT_EQ(info.encryptionMethod, ZIP_EM_AES_256);
        EXPECT_EQ(readText(archive, "later", result, &password), "encrypted later");
        EXPECT_EQ(result, ErrorCode::NoError);
    }
}

// Writes an encrypted entry into an archive held in memory, takes its bytes, and opens them again
// in the same Archive object.
TEST_F(ArchiveEncryption, InMemoryArchivesEncryptToo) {
    if (!Archive::isEncryptionSupported(EncryptionMethod::Aes256)) {
        GTEST_SKIP() << "the linked libzip has no AES";
    }
    Archive archive;
    ASSERT_EQ(archive.openFromMemory(std::string()), ErrorCode::NoError);
    ASSERT_EQ(archive.add("secret", Buffer::createFromString("in memory")), ErrorCode::NoError);
    ASSERT_EQ(archive.setEncryption(archive.find("secret"), EncryptionMethod::Aes256, password), ErrorCode::NoError);
    ASSERT_EQ(archive.close(), ErrorCode::NoError);
    // Taken after close(), which writes the pending entry and its encryption into the archive.
    const std::string bytes = archive.getArchiveBytes();
    // Nine bytes like these do not get smaller by deflating, so without encryption they would be
    // stored as they are and this search would find them.
    EXPECT_EQ(bytes.find("in memory"), std::string::npos);
    ASSERT_EQ(archive.openFromMemory(bytes), ErrorCode::NoError);
    archive.setDefaultPassword(password);
    ErrorCode result;
    EXPECT_EQ(readText(archive, "secret", result), "in memory");
    EXPECT_EQ(result, ErrorCode::NoError);
}

} // namespace
