// Archive's public members: each checks the archive's state and its
// arguments, then delegates to the record (ArchiveData.h) or to the step
// that owns the work (ArchiveOpen.h, ArchiveWrite.h, ArchiveRead.cpp).
// docs/internals.md maps the files.

#include "zip/Archive.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include <zip.h>

#include "ArchiveData.h"
#include "ArchiveOpen.h"
#include "ArchiveWrite.h"
#include "CompressionChoice.h"
#include "EntryAttributes.h"
#include "ErrorReason.h"
#include "FileAccess.h"
#include "FileSource.h"
#include "Libzip.h"
#include "LibzipQuirks.h"
#include "NameCharset.h"
#include "PrintableText.h"
#include "ReaderSource.h"

namespace Zip {

using detail::entryIndex;
using detail::isLiveEntry;
using detail::lastError;

namespace {

// Memory that ran out in a member's own steps (a copy of a path, a reason's
// text): the member answers OutOfMemory, recorded without a reason should
// even that need memory. What libzip allocated, the step that made it has
// released.
ErrorCode outOfMemory(detail::FailureRecord& failures) {
    try {
        return failures.record(ErrorCode::OutOfMemory, nullptr);
    } catch (const std::bad_alloc&) {
        return ErrorCode::OutOfMemory;
    }
}

// Runs a member's steps so that memory running out in them answers
// OutOfMemory: each step that changes libzip's table brings the record in
// step with it without allocating, so the archive is as before the call or
// as after it.
template <class Steps>
ErrorCode outOfMemoryAnswered(detail::FailureRecord& failures, const Steps& steps) {
    try {
        return steps();
    } catch (const std::bad_alloc&) {
        return outOfMemory(failures);
    }
}

// libzip 1.7.3 takes traditional encryption's check byte from the time of the
// entry's new content, which a set time reaches only by stampEntryTime: an
// entry kept from the file cannot have both.
detail::Outcome traditionalWithOwnTime() {
    return detail::Outcome::because(ErrorCode::CompressionNotSupported,
                                    "traditional encryption of an entry kept from the file keeps its stored time");
}

// A stored comment is at most 65535 bytes; entry comments carry a zero byte
// after the text.
constexpr std::size_t maxCommentLength = 65535;

// The format's name length field is 16 bits wide, and libzip takes names as
// zero-terminated text: a longer name would be stored cut to its length
// modulo 65536, one holding a zero byte cut at it.
bool isStorableName(const std::string& name) {
    // A name of 65541 bytes would be stored with length 5 (65541 - 65536); 65535 bytes still fit.
    // An empty name passes this test, so a member that cannot take one, such as addSymbolicLink,
    // tests for it itself.
    return name.size() <= 65535 && name.find('\0') == std::string::npos;
}

// A comment is read back up to its first zero byte, so one holding a zero
// byte would come back cut.
bool isStorableComment(const std::string& text) {
    // The comparison is strict because setComment stores the text and its zero byte: 65534 bytes
    // of text make a stored length of 65535, the largest the 16-bit field holds, while 65535 would
    // make 65536 and wrap to 0. setArchiveComment applies the same bound.
    return text.size() < maxCommentLength && text.find('\0') == std::string::npos;
}

// Why a file buffer's file cannot be added now: the system's words, or that
// it is no regular file; "" when it can.
std::string whyUnreadable(const std::string& path) {
    // Cleared first, as a value left by some earlier call would otherwise be reported as the
    // reason. When the check fails without a system error, errno stays 0 and the fixed text below
    // is used instead.
    errno = 0;
    if (detail::isReadableRegularFile(path)) {
        return std::string();
    }
    return errno != 0 ? std::strerror(errno) : "not a regular file";
}

// A rename refused as another entry has the name: the failure concerns that
// name. libzip compares names as it reads them, so the entry holding it may
// store other bytes (a code page's, read as CP437).
detail::Outcome nameTaken(zip_t* za, const std::string& previous, const std::string& newName) {
    // Copied before zip_name_locate is called, since that call can set a new error on the same
    // handle and the rename's own reason would be lost.
    detail::ErrorReason reason = detail::reasonOf(zip_get_error(za));
    reason.ownText = previous + " keeps its name";
    // Looked up without ZIP_FL_ENC_RAW, so libzip compares converted names, while the next call
    // asks for the stored bytes. Renaming to "ü.txt" in UTF-8 can thus collide with an entry whose
    // stored name begins with the byte 0x81, which is "ü" in CP437. The two differ as bytes, and
    // the reason then says how libzip reads the stored one.
    const zip_int64_t holder = zip_name_locate(za, newName.c_str(), 0);
    const char* stored = holder >= 0 ? zip_get_name(za, static_cast<zip_uint64_t>(holder), ZIP_FL_ENC_RAW) : nullptr;
    if (stored != nullptr && newName != stored) {
        reason.ownText += ": libzip reads " + std::string(stored) + " as that name";
    }
    return detail::Outcome{ErrorCode::FileExists, std::move(reason), newName};
}

// A trailing slash alone makes a folder in the zip format. The test for an empty name has to come
// first, because back() on an empty string is undefined.
bool isFolderName(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// The comment bytes as stored, or null when there is none.
const char* rawComment(zip_t* za, int index, zip_uint32_t& length) {
    // Set before the call, so that a lookup that fails without touching length counts as no
    // comment rather than using whatever the caller's variable held.
    length = 0;
    const char* bytes = zip_file_get_comment(za, entryIndex(index), &length, ZIP_FL_ENC_RAW);
    return length > 0 ? bytes : nullptr;
}

// The lines are made printable on their way out to the caller; the layout record itself keeps them
// as they were noted.
std::vector<std::string> printableLines(const std::vector<std::string>& lines) {
    std::vector<std::string> shown;
    shown.reserve(lines.size());
    for (const std::string& line : lines) {
        shown.push_back(detail::printable(line));
    }
    return shown;
}

// Undoes the zero byte that setComment appends: "hi" is stored as 3 bytes and comes back as 2. A
// comment with no zero byte is returned at its full length, and the loop never reads past length.
// Null gives an empty string, as std::string cannot be built from a null pointer.
std::string textUpToZero(const char* bytes, std::size_t length) {
    if (bytes == nullptr) {
        return std::string();
    }
    std::size_t end = 0;
    while (end < length && bytes[end] != '\0') {
        ++end;
    }
    return std::string(bytes, end);
}

} // namespace

// Defined here too, so the DLL exports it for programs that take its address
// (std::min takes a reference): an inline member of an imported class is
// imported like any other.
constexpr std::size_t Archive::minimumReaderRoom;

// Each handle owns a share of a record from construction on, also while no archive is open, which
// is why the members use d without testing it for null. The moves below keep this rule by giving
// the moved-from handle a record of its own.
Archive::Archive() : d(new ArchiveData) {
    incr();
}

Archive::Archive(const Archive& other) : d(other.d) {
    incr();
}

// Destroying the last handle writes pending changes, see decr. A program that wants to know
// whether the write succeeded has to call close before that.
Archive::~Archive() {
    decr();
}

// Without the test, assigning a handle to itself, or to another holder of the same record, would
// drop a share and take it again. For a sole holder the record would be deleted by decr and then
// used by incr.
Archive& Archive::operator=(const Archive& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        incr();
    }
    return *this;
}

// The share passes from other to this handle, so the count of the moved record stays as it is.
// other gets a fresh record and can be used like a newly constructed Archive. It is also why the
// move allocates memory and can throw.
Archive::Archive(Archive&& other) : d(other.d) {
    other.d = new ArchiveData;
    other.incr();
}

// The handle's former record is released first, which writes its pending changes if this was the
// last holder. The test keeps a self-move, or a move between two handles of one record, from
// releasing what is about to be taken over.
Archive& Archive::operator=(Archive&& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        other.d = new ArchiveData;
        other.incr();
    }
    return *this;
}

// Handles are equal when they share one record, so a copy equals its source. Two handles that each
// opened the same path have separate records and are unequal, whatever the file holds.
bool Archive::operator==(const Archive& other) const {
    return d == other.d;
}

bool Archive::operator!=(const Archive& other) const {
    return d != other.d;
}

ErrorCode Archive::open(const std::string& path, bool create) {
    return open(path, create, OpenCheck::CentralDirectory);
}

// The form without a check and openFilesystemPath both end here. When memory runs out while
// openPath records an archive that libzip has opened, openPath has discarded that handle before
// the exception arrives, so OutOfMemory leaves no archive open.
ErrorCode Archive::open(const std::string& path, bool create, OpenCheck check) {
    try {
        return openPath(path, create, check);
    } catch (const std::bad_alloc&) {
        return outOfMemory(d->failures);
    }
}

ErrorCode Archive::openPath(const std::string& path, bool create, OpenCheck check) {
    // The path becomes the subject of a failure only while nothing is open. With an archive open,
    // this call can only be refused, and getErrorMessage then works with the path of the archive
    // that is open.
    const detail::FailureRecord::Subject subject(d->failures, std::string(),
                                                 d->zipArchive == nullptr ? path : std::string());
    if (d->zipArchive != nullptr) {
        return noted(ErrorCode::ArchiveAlreadyOpened);
    }
    // Neither names a file: libzip would create an archive there that no
    // close can ever write.
    if (path.empty() || detail::endsInPathSeparator(path)) {
        return noted(ErrorCode::InvalidArgument);
    }
    detail::OpenedFile opened;
    const detail::Outcome outcome = detail::openFile(path, create, check, &d->fileWrites, opened, d->layout);
    // Taken over before the outcome is looked at, so unadjustedPrefixSize also answers for an open
    // that failed. The layout is handled likewise: openFile gets d->layout itself to fill.
    d->unadjustedPrefix = opened.unadjustedPrefix;
    if (outcome.failed()) {
        // A journal that may be why the file is refused is told of.
        d->openNote.clear();
        if (opened.journal.state == detail::JournalState::Unreadable) {
            d->foundJournal(opened.journal);
        }
        // There is no handle to ask for an error here, hence the null; whatever reason there is
        // comes with the outcome.
        return d->failures.record(outcome, nullptr);
    }
    // libzip has opened the archive, but the record may still need memory to take it in. If that
    // fails, the handle is discarded without writing and the pointer reset, because decr would
    // otherwise write or discard a dead handle later. The exception goes on to open, which answers
    // OutOfMemory.
    try {
        d->opened(opened.za, path, opened.written, opened.flags, opened.identity);
        d->foundJournal(opened.journal);
    } catch (const std::bad_alloc&) {
        zip_discard(opened.za);
        d->zipArchive = nullptr;
        throw;
    }
    return noted(ErrorCode::NoError);
}

// Through the UTF-8 text, so both kinds of path take one route to the file,
// whose every step is wide on Windows.
ErrorCode Archive::openFilesystemPath(const std::filesystem::path& path, bool create, OpenCheck check) {
    return open(detail::textOfPath(path), create, check);
}

ErrorCode Archive::openFromMemory(const std::string& bytes) {
    return openFromMemory(bytes.data(), bytes.size(), OpenCheck::CentralDirectory);
}

ErrorCode Archive::openFromMemory(const char* bytes, std::size_t size) {
    return openFromMemory(bytes, size, OpenCheck::CentralDirectory);
}

ErrorCode Archive::openFromMemory(const std::string& bytes, OpenCheck check) {
    return openFromMemory(bytes.data(), bytes.size(), check);
}

ErrorCode Archive::openFromMemory(const char* bytes, std::size_t size, OpenCheck check) {
    if (d->zipArchive != nullptr) {
        return noted(ErrorCode::ArchiveAlreadyOpened);
    }
    zip_t* za = nullptr;
    zip_source_t* memory = nullptr;
    // openMemory returns two things that live on differently: the handle za, which a close ends,
    // and the source memory, from which writeArchiveBytes reads the finished archive after that.
    const detail::Outcome outcome = detail::openMemory(bytes, size, check, za, memory, d->layout, d->unadjustedPrefix);
    if (outcome.failed()) {
        return d->failures.record(outcome, nullptr);
    }
    // An archive in memory has no path and no file identity, so both are passed empty. An
    // unadjusted prefix makes it read-only; otherwise it is open for changes.
    d->opened(za, std::string(), std::string(), d->unadjustedPrefix != 0 ? ZIP_RDONLY : ZIP_CREATE,
              detail::FileIdentity{});
    d->openedInMemory(memory);
    return noted(ErrorCode::NoError);
}

// Collects the pieces that writeArchiveBytes hands out; its sink returns true to go on. If reading
// fails midway, the part gathered so far is dropped and an empty string returned, with the failure
// recorded for getErrorReason.
std::string Archive::getArchiveBytes() const {
    std::string bytes;
    const ErrorCode written = writeArchiveBytes([&bytes](const char* piece, std::size_t size) {
        bytes.append(piece, size);
        return true;
    });
    return written == ErrorCode::NoError ? bytes : std::string();
}

ErrorCode Archive::writeArchiveBytes(const std::function<bool(const char* bytes, std::size_t size)>& sink) const {
    // The bytes can be had only between a close and the next open, and only for an archive opened
    // from memory. One that is still open fails the first test, and one that was opened from a
    // path has no memory source and fails the second. Both answer InvalidArgument.
    if (d->zipArchive != nullptr || d->memory == nullptr) {
        return noted(ErrorCode::InvalidArgument);
    }
    return d->failures.record(detail::readMemory(d->memory, sink), nullptr);
}

ErrorCode Archive::close() {
    // What the previous close reported is wiped first, so appendedInPlace, lastWriteDescription
    // and readThroughJournal's neighbours in the record speak of this call even if it fails.
    // Closing an archive that is not open does just this, drops the kept changes and answers
    // NoError.
    d->fileWrites.path = detail::WritePath::None;
    d->fileWrites.declined.clear();
    d->fileWrites.anotherWriter = false;
    d->lastWrite.clear();
    d->restoredFromJournal = false;
    if (d->zipArchive != nullptr) {
        // Read before the write, because the description is made after it, when the count in the
        // record need no longer be that of the entries written.
        const int entriesToWrite = d->fileCount;
        try {
            const detail::Outcome written = detail::writeArchive(*d, true);
            if (written.failed()) {
                // Leaving here skips changesGone below: the handle and the buffers it reads from
                // stay, so the caller can remove the cause and call close again, or give up the
                // changes with unchangeAll.
                return d->failures.record(written, d->zipArchive);
            }
        } catch (const std::bad_alloc&) {
            // Before libzip's write, or after it failed: the archive stays
            // open with every change.
            return outOfMemory(d->failures);
        }
        // The file is written; a description that finds no memory is none.
        try {
            d->lastWrite = detail::describeWrite(*d, entriesToWrite);
        } catch (const std::bad_alloc&) {
            d->lastWrite.clear();
        }
    }
    // Only now: libzip read the kept buffers while it wrote the archive.
    d->changesGone();
    return noted(ErrorCode::NoError);
}

ErrorCode Archive::unchangeAll() {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    return noted(detail::discardPendingChanges(*d));
}

void Archive::setProgressCallback(ProgressCallback callback) {
    d->progressCallback = std::move(callback);
}

void Archive::setCancelCallback(CancelCallback callback) {
    d->cancelCallback = std::move(callback);
}

// This setting and those that follow are kept in the shared record, not in the handle: a copy of
// this Archive sees them at once, while a handle that has been moved from starts again with the
// defaults of a new record.
void Archive::setCompressionThreads(unsigned threads) {
    d->compression.threads = threads;
}

unsigned Archive::compressionThreads() const {
    return d->compression.threads;
}

void Archive::setCompressionMemory(std::size_t bytes) {
    d->compression.memory = bytes;
}

std::size_t Archive::compressionMemory() const {
    return d->compression.memory;
}

void Archive::setDurableWrites(bool durable) {
    d->fileWrites.durable = durable;
}

bool Archive::durableWrites() const {
    return d->fileWrites.durable;
}

void Archive::setAppendInPlace(bool inPlace) {
    d->fileWrites.inPlace = inPlace;
}

bool Archive::appendInPlace() const {
    return d->fileWrites.inPlace;
}

bool Archive::appendedInPlace() const {
    return d->fileWrites.path == detail::WritePath::Appended;
}

std::string Archive::lastWriteDescription() const {
    return d->lastWrite;
}

std::string Archive::openNote() const {
    return detail::printable(d->openNote);
}

bool Archive::readThroughJournal() const {
    return d->readThroughJournal;
}

ErrorCode Archive::setDefaultCompression(CompressionMethod method, int level) {
    const detail::CompressionChoice choice{method, level};
    // Checked before anything is stored, so a refused method or level leaves the earlier default
    // in force.
    const ErrorCode checked = detail::checkCompression(choice);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    d->compression.byDefault = choice;
    return noted(ErrorCode::NoError);
}

CompressionMethod Archive::defaultCompressionMethod() const {
    return d->compression.byDefault.method;
}

int Archive::defaultCompressionLevel() const {
    return d->compression.byDefault.level;
}

ErrorCode Archive::setCompression(ArchiveIterator it, CompressionMethod method, int level) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::CompressionChoice choice{method, level};
    const detail::Outcome entry = detail::checkEntryArgument(za, it.index);
    if (entry.failed()) {
        return d->failures.record(entry, za);
    }
    const ErrorCode checked = detail::checkCompression(choice);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    // Recorded by libzip now, so an entry read from the file is compressed
    // again when the archive is written; new content is compressed at close.
    if (detail::setEntryCompression(za, it.index, choice) != 0) {
        return noted(lastError(za));
    }
    // Noted only after libzip has accepted the choice, so the record does not claim a change the
    // handle lacks. changes.of gives a record to write into, while changes.find, used where the
    // question is whether there is one, may return null.
    d->changes.of(it.index).compression = choice;
    d->changeMade();
    return noted(ErrorCode::NoError);
}

ErrorCode Archive::setEncryption(ArchiveIterator it, EncryptionMethod method, const std::string& password) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, za);
    }
    // Sorts out the arguments before libzip is touched. None needs no password and skips the
    // support test, since isEncryptionSupported answers false for it. The default case catches
    // numbers that were cast to EncryptionMethod without being one of its values.
    switch (method) {
    case EncryptionMethod::None:
        break;
    case EncryptionMethod::Traditional:
    case EncryptionMethod::Aes128:
    case EncryptionMethod::Aes192:
    case EncryptionMethod::Aes256:
        if (password.empty()) {
            return noted(ErrorCode::InvalidArgument);
        }
        if (!isEncryptionSupported(method)) {
            return noted(ErrorCode::CompressionNotSupported);
        }
        break;
    default:
        return noted(ErrorCode::InvalidArgument);
    }
    const bool traditional = method == EncryptionMethod::Traditional;
    const detail::EntryChange* change = d->changes.find(it.index);
    // The counterpart of the test in setModified; together they refuse the pair in whichever order
    // the calls come. For an entry kept from the file, setModified followed by Traditional fails
    // here. After a replace the entry has content of its own, hasContent is true, and both are
    // allowed.
    if (traditional && change != nullptr && change->modified && !change->hasContent()) {
        return d->failures.record(traditionalWithOwnTime(), za);
    }
    const bool none = method == EncryptionMethod::None;
    // The cast passes the enum's number straight to libzip, so the values of EncryptionMethod must
    // stay equal to libzip's ZIP_EM_ constants.
    if (zip_file_set_encryption(za, entryIndex(it.index), static_cast<zip_uint16_t>(method),
                                none ? nullptr : password.c_str()) != 0) {
        return noted(lastError(za));
    }
    // Written for every accepted method, not just for Traditional: changing the entry to AES or to
    // None sets it to false, and setModified then accepts the entry again.
    d->changes.of(it.index).traditionallyEncrypted = traditional;
    d->changeMade();
    return noted(ErrorCode::NoError);
}

void Archive::setDefaultPassword(const std::string& password) {
    d->passwordGiven(password);
}

bool Archive::isCompressionSupported(CompressionMethod method) {
    return detail::isWritableMethod(method);
}

bool Archive::isEncryptionSupported(EncryptionMethod method) {
    switch (method) {
    case EncryptionMethod::Aes128:
    case EncryptionMethod::Aes192:
    case EncryptionMethod::Aes256:
        // Asks the libzip in use, since AES depends on the cryptographic library it was built
        // with. The 1 asks about encrypting rather than decrypting.
        return zip_encryption_method_supported(static_cast<zip_uint16_t>(method), 1) != 0;
    case EncryptionMethod::Traditional:
        return true;
    case EncryptionMethod::None:
        // None is no encryption to support, so it answers false, as does a number outside the
        // enum. Callers that accept None have to handle it before they ask, as setEncryption does.
        break;
    }
    return false;
}

bool Archive::isOpened() const {
    return d->zipArchive != nullptr;
}

bool Archive::isClosed() const {
    return d->zipArchive == nullptr;
}

unsigned int Archive::size() const {
    return isOpened() ? static_cast<unsigned int>(d->fileCount) : 0;
}

std::string Archive::getArchiveFilePath() const {
    return d->filePath;
}

std::filesystem::path Archive::getArchiveFilesystemPath() const {
    // The text of a successful open, which the platform took as a name.
    std::filesystem::path path;
    detail::pathOfText(d->filePath, path);
    return path;
}

bool Archive::exists(const std::string& name) const {
    // The name is tested first because libzip would stop at a zero byte: a name made of "a", a
    // zero byte and "b" could otherwise be found as "a". Such a name cannot be in an archive, so
    // the answer is false.
    return isOpened() && isStorableName(name) && d->names.locate(d->zipArchive, name) != -1;
}

bool Archive::exists(ArchiveIterator it) const {
    return isLiveIndex(it.index);
}

bool Archive::isLiveIndex(int index) const {
    return isOpened() && isLiveEntry(d->zipArchive, index);
}

std::string Archive::getName(ArchiveIterator it) {
    // The cast selects the const overload; without it this member would call itself without end.
    return static_cast<const Archive&>(*this).getName(it);
}

std::string Archive::entryNamed(const ArchiveIterator& it) const {
    // An iterator from a find that failed has index -1 and carries the name looked for. In
    // remove(find("x")) without an entry "x", the recorded failure therefore still names "x"
    // instead of nothing.
    return it.index >= 0 ? getName(it) : it.sought;
}

std::string Archive::getName(ArchiveIterator it) const {
    // A negative index comes from a failed find or from rend. It has to be stopped here, before
    // entryIndex makes a libzip index of it. The name returned is the stored bytes, unconverted;
    // getNameFrom is the member that converts. A removed entry gives an empty string, as libzip
    // has no name for it.
    if (isClosed() || it.index < 0) {
        return std::string();
    }
    const char* name = zip_get_name(d->zipArchive, entryIndex(it.index), ZIP_FL_ENC_RAW);
    return name != nullptr ? std::string(name) : std::string();
}

ErrorCode Archive::getNameFrom(ArchiveIterator it, const std::string& charset, std::string& name) const {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome entry = detail::checkEntryArgument(za, it.index);
    if (entry.failed()) {
        return d->failures.record(entry, za);
    }
    const char* stored = zip_get_name(za, entryIndex(it.index), ZIP_FL_ENC_RAW);
    // The stored bytes are put into name before the question of conversion comes up, so a name
    // that is not in a code page is returned as it is and charset plays no part, not even when it
    // is unknown.
    name = stored != nullptr ? stored : "";
    if (!detail::isNameInCodePage(za, entryIndex(it.index))) {
        return noted(ErrorCode::NoError);
    }
    std::string reason;
    // A conversion that succeeds returns from inside the switch. The other cases only choose the
    // reason and go on to the shared InvalidArgument below it.
    switch (detail::convertNameToUtf8(charset, name, name)) {
    case detail::CharsetConversion::Converted:
        return noted(ErrorCode::NoError);
    case detail::CharsetConversion::UnknownCharset:
        reason = "no conversion from " + charset;
        break;
    case detail::CharsetConversion::NotInCharset:
        reason = "the name is not " + charset + " text";
        break;
    case detail::CharsetConversion::GivesNul:
        reason = "in " + charset + " the name would hold a NUL character";
        break;
    case detail::CharsetConversion::ChangesFolders:
        reason = "in " + charset + " the name would not keep its folders (a '/' or '\\' gained, or a '/' lost)";
        break;
    }
    return d->failures.record(detail::Outcome::because(ErrorCode::InvalidArgument, reason), za);
}

bool Archive::isNameCharsetSupported(const std::string& charset) {
    std::string converted;
    // Only an unknown charset counts as unsupported. A charset in which the single byte "A" is not
    // valid text still gives true, because the converter knew it.
    return detail::convertToUtf8(charset, "A", converted) != detail::CharsetConversion::UnknownCharset;
}

ErrorCode Archive::rename(ArchiveIterator it, const std::string& newName) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, za);
    }
    if (!isStorableName(newName)) {
        return noted(ErrorCode::InvalidArgument);
    }
    // Fetched before the rename, after which libzip would return the new name. It serves twice:
    // the text of nameTaken, and the name index, which has to learn which name went away.
    const std::string previous = getName(it);
    const ErrorCode result = detail::renameEntry(za, it.index, newName);
    if (result == ErrorCode::FileExists) {
        return d->failures.record(nameTaken(za, previous, newName), za);
    }
    if (result == ErrorCode::NoError) {
        d->names.named(za, it.index, &previous);
        d->changeMade();
    }
    return noted(result);
}

ErrorCode Archive::setComment(ArchiveIterator it, const std::string& text) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, d->zipArchive);
    }
    // The stored form is the text and one zero byte, within 16 bits.
    if (!isStorableComment(text)) {
        return noted(ErrorCode::InvalidArgument);
    }
    // c_str() ends in a zero byte, and the + 1 counts it in: "hi" is written with length 3.
    // isStorableComment above has made sure that the sum fits the 16-bit cast. An empty text is
    // written as that one zero byte, while removeComment writes no comment at all.
    return noted(d->writeComment(it.index, text.c_str(), static_cast<zip_uint16_t>(text.size() + 1)));
}

std::string Archive::getComment(ArchiveIterator it) const {
    if (isClosed() || it.index < 0) {
        return std::string();
    }
    zip_uint32_t length = 0;
    const char* bytes = rawComment(d->zipArchive, it.index, length);
    return textUpToZero(bytes, length);
}

ErrorCode Archive::removeComment(ArchiveIterator it) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, za);
    }
    return noted(d->writeComment(it.index, nullptr, 0));
}

ErrorCode Archive::setArchiveComment(const std::string& text) {
    return outOfMemoryAnswered(d->failures, [&] {
        zip_t* za = d->zipArchive;
        if (za == nullptr) {
            return noted(ErrorCode::ArchiveClosed);
        }
        if (!isStorableComment(text)) {
            return noted(ErrorCode::InvalidArgument);
        }
        const ErrorCode result = detail::setArchiveComment(za, text);
        if (result == ErrorCode::NoError) {
            // The argument says whether the archive is now without a comment. Setting an empty
            // text therefore ends in the same state as removeArchiveComment, which passes true.
            d->archiveCommentChanged(text.empty());
        }
        return noted(result);
    });
}

std::string Archive::getArchiveComment() const {
    if (isClosed()) {
        return std::string();
    }
    int length = 0;
    const char* bytes = d->archiveComment(length);
    // The length is signed and is tested before the cast; a negative one would become a huge count
    // and send textUpToZero far beyond the bytes.
    return length > 0 ? textUpToZero(bytes, static_cast<std::size_t>(length)) : std::string();
}

ErrorCode Archive::removeArchiveComment() {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    const ErrorCode result = detail::setArchiveComment(za, std::string());
    if (result == ErrorCode::NoError) {
        d->archiveCommentChanged(true);
    }
    return noted(result);
}

ErrorCode Archive::add(const std::string& name, const Buffer& buffer) {
    return outOfMemoryAnswered(d->failures, [&] {
        const detail::FailureRecord::Subject subject(d->failures, name, buffer.filename());
        zip_t* za = d->zipArchive;
        if (za == nullptr) {
            return noted(ErrorCode::ArchiveClosed);
        }
        // A folder holds no content.
        const bool folder = isFolderName(name);
        // "docs/" with an empty in-memory buffer adds a folder. "docs/" with bytes is refused, and
        // so is "docs/" with a file buffer, even if that file is empty, since its content is not
        // looked at here.
        if (!isStorableName(name) || (folder && (buffer.isFileBuffer() || !buffer.isEmpty()))) {
            return noted(ErrorCode::InvalidArgument);
        }
        if (buffer.isFileBuffer()) {
            // Checked now so that add itself answers for a bad path, with a reason. It is no
            // promise for later: the file can still change or vanish before its content is read.
            const std::string unreadable = whyUnreadable(buffer.filename());
            if (!unreadable.empty()) {
                return d->failures.record(detail::Outcome::because(ErrorCode::InvalidArgument, unreadable), za);
            }
        }
        // libzip would record an in-memory entry as a file of mode 0666, and a
        // folder as one of 0777 (zip_dir_add); a file source says its own mode.
        const std::uint32_t mode = buffer.isFileBuffer() ? 0
                                   : folder              ? detail::defaultFolderMode
                                                         : detail::defaultFileMode;
        // The callable leaves it to addEntry when the libzip source is made. EntryContent carries
        // the buffer into the record, because libzip reads the bytes only later and the caller's
        // buffer may be gone by then.
        return noted(d->addEntry(
            name, [&] { return sourceForContent(buffer); }, detail::EntryContent{buffer, nullptr, nullptr, nullptr},
            mode));
    });
}

ErrorCode Archive::addReader(const std::string& name, ContentReader reader) {
    const detail::FailureRecord::Subject subject(d->failures, name);
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (!isStorableName(name) || isFolderName(name) || !reader) {
        return noted(ErrorCode::InvalidArgument);
    }
    // The content is shared: the libzip source is made from it and the record keeps it through
    // EntryContent, so the reader outlives this call. A folder's name was refused above because a
    // folder holds no content.
    auto content = std::make_shared<detail::StreamedContent>(std::move(reader), nullptr, std::time(nullptr));
    return noted(d->addEntry(
        name, [&] { return detail::createReaderSource(d->zipArchive, content); },
        detail::EntryContent{Buffer(), nullptr, nullptr, content}, detail::defaultFileMode));
}

ErrorCode Archive::addStream(const std::string& name, std::unique_ptr<std::istream> stream) {
    const detail::FailureRecord::Subject subject(d->failures, name);
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    // fail() catches a stream that never opened, such as a std::ifstream on a missing file. An
    // empty stream that is in order passes. The stream is taken by value, so it is destroyed with
    // the call even when the call is refused.
    if (!isStorableName(name) || isFolderName(name) || stream == nullptr || stream->fail()) {
        return noted(ErrorCode::InvalidArgument);
    }
    auto content = detail::streamContent(std::move(stream), std::time(nullptr));
    return noted(d->addEntry(
        name, [&] { return detail::createReaderSource(d->zipArchive, content); },
        detail::EntryContent{Buffer(), nullptr, nullptr, content}, detail::defaultFileMode));
}

ErrorCode Archive::addSymbolicLink(const std::string& name, const std::string& target) {
    const detail::FailureRecord::Subject subject(d->failures, name);
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (name.empty() || isFolderName(name) || target.empty()) {
        return noted(ErrorCode::InvalidArgument);
    }
    // A link is stored as an ordinary entry whose content is the target's text and whose mode says
    // link, so the work is add's plus one step. add also tests whether the name can be stored, and
    // it has already recorded its failure, which is why its result is returned as it is.
    const ErrorCode added = add(name, Buffer::createFromString(target));
    if (added != ErrorCode::NoError) {
        return added;
    }
    // libzip puts a new entry last and keeps the indexes of removed ones, so the count has to
    // include those: with 4 entries before, one of them removed, the count is now 5 and the new
    // entry has index 4.
    const int index = sizeIncludingRemovedFiles() - 1;
    if (detail::setUnixMode(d->zipArchive, entryIndex(index), detail::linkMode) != 0) {
        // The error is read before zip_delete, which works on the same handle and could replace
        // it. The entry is then taken out again, in libzip and in the record, because without the
        // link mode it would remain as a plain file holding the target's text.
        const ErrorCode failed = lastError(d->zipArchive);
        zip_delete(d->zipArchive, entryIndex(index));
        d->removed(index, name);
        return noted(failed);
    }
    return noted(ErrorCode::NoError);
}

ErrorCode Archive::replace(ArchiveIterator it, const Buffer& buffer) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    if (const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index); checked.failed()) {
        return d->failures.record(checked, d->zipArchive);
    }
    return noted(d->replaceEntry(
        it.index, [&] { return sourceForContent(buffer); }, detail::EntryContent{buffer, nullptr, nullptr, nullptr}));
}

ErrorCode Archive::replaceReader(ArchiveIterator it, ContentReader reader) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    // A closed archive is answered first, then a missing reader, then a bad iterator;
    // replaceStream keeps the same order, so a call with several faults gives the same answer in
    // both.
    if (!reader) {
        return noted(ErrorCode::InvalidArgument);
    }
    if (const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index); checked.failed()) {
        return d->failures.record(checked, d->zipArchive);
    }
    auto content = std::make_shared<detail::StreamedContent>(std::move(reader), nullptr, std::time(nullptr));
    return noted(d->replaceEntry(
        it.index, [&] { return detail::createReaderSource(d->zipArchive, content); },
        detail::EntryContent{Buffer(), nullptr, nullptr, content}));
}

ErrorCode Archive::replaceStream(ArchiveIterator it, std::unique_ptr<std::istream> stream) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (stream == nullptr || stream->fail()) {
        return noted(ErrorCode::InvalidArgument);
    }
    if (const detail::Outcome checked = detail::checkEntryArgument(d->zipArchive, it.index); checked.failed()) {
        return d->failures.record(checked, d->zipArchive);
    }
    auto content = detail::streamContent(std::move(stream), std::time(nullptr));
    return noted(d->replaceEntry(
        it.index, [&] { return detail::createReaderSource(d->zipArchive, content); },
        detail::EntryContent{Buffer(), nullptr, nullptr, content}));
}

ErrorCode Archive::remove(ArchiveIterator it) {
    return outOfMemoryAnswered(d->failures, [&] {
        const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
        zip_t* za = d->zipArchive;
        const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
        if (checked.failed()) {
            return d->failures.record(checked, za);
        }
        // The name has to be read before zip_delete, after which libzip no longer gives one;
        // d->removed needs it to bring the record in step.
        const std::string name = getName(it);
        const ErrorCode result = convertToErrorCode(zip_delete(za, entryIndex(it.index)));
        if (result != ErrorCode::NoError) {
            return noted(result);
        }
        d->removed(it.index, name);
        return noted(ErrorCode::NoError);
    });
}

ErrorCode Archive::stat(ArchiveIterator it, EntryInfo& info) const {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    // Whether the entry has content waiting to be written is passed along because libzip's handle
    // alone is not where the record of added or replaced content is kept.
    return noted(detail::describeEntry(d->zipArchive, entryIndex(it.index), hasPendingContent(it.index), info));
}

ErrorCode Archive::setMode(ArchiveIterator it, std::uint32_t mode) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, za);
    }
    const zip_uint64_t index = entryIndex(it.index);
    d->changeMade();
    return noted(convertToErrorCode(detail::setUnixMode(za, index, detail::modeOfKind(za, index, mode))));
}

ErrorCode Archive::setModified(ArchiveIterator it, std::time_t modified) {
    const detail::FailureRecord::Subject subject(d->failures, entryNamed(it));
    zip_t* za = d->zipArchive;
    const detail::Outcome checked = detail::checkEntryArgument(za, it.index);
    if (checked.failed()) {
        return d->failures.record(checked, za);
    }
    const detail::EntryChange* change = d->changes.find(it.index);
    // The counterpart of the test in setEncryption, for the other order of calls: an entry kept
    // from the file that was given traditional encryption cannot take a new time until its content
    // is replaced or its encryption changed.
    if (change != nullptr && change->traditionallyEncrypted && !change->hasContent()) {
        return d->failures.record(traditionalWithOwnTime(), za);
    }
    d->changeMade();
    const ErrorCode result = convertToErrorCode(detail::setModificationTime(za, entryIndex(it.index), modified));
    if (result == ErrorCode::NoError) {
        // Kept only when libzip took the time, as setEncryption refuses Traditional on the
        // strength of this value.
        d->changes.of(it.index).modified = modified;
    }
    return noted(result);
}

std::uint64_t Archive::unadjustedPrefixSize() const {
    return d->unadjustedPrefix;
}

std::vector<std::string> Archive::getLayoutFaults() const {
    return printableLines(d->layout.faults);
}

std::vector<std::string> Archive::getLayoutNotes() const {
    return printableLines(d->layout.notes);
}

std::string Archive::getErrorReason() const {
    // A reason can quote names as an archive stores them, see nameTaken, so the text is made
    // printable before it leaves.
    return detail::printable(detail::reasonText(d->failures.last()));
}

std::string Archive::getErrorMessage() const {
    return d->failures.message(isOpened() ? d->filePath : std::string());
}

int Archive::getLibzipError() const {
    return d->failures.last().libzipError;
}

ErrorCode Archive::noted(ErrorCode result) const {
    // Successes pass through here as well and are recorded as NoError, so last() describes the
    // latest call rather than the latest failure. The handle is passed along, and may be null when
    // the archive is closed.
    return d->failures.record(result, d->zipArchive);
}

ArchiveIterator Archive::find(const std::string& name) const {
    // Only live entries have names, so the result needs no settling.
    const int index = isOpened() && isStorableName(name) ? d->names.locate(d->zipArchive, name) : -1;
    ArchiveIterator found(index, *this, false, ArchiveIterator::Settled{});
    if (index == -1) {
        // Kept for entryNamed: a member called with this iterator can then name the entry in its
        // failure although there is no index to look it up by.
        found.sought = name;
    }
    return found;
}

ArchiveIterator Archive::begin() const {
    // Index 0 may belong to a removed entry, so this iterator is built without Settled, as is
    // rbegin. end and rend stand outside the entries and need no settling. With 3 entries, removed
    // ones included, the four start from 0, 3, 2 and -1.
    return ArchiveIterator(0, *this, false);
}

ArchiveIterator Archive::end() const {
    return ArchiveIterator(sizeIncludingRemovedFiles(), *this, false, ArchiveIterator::Settled{});
}

ArchiveIterator Archive::rbegin() const {
    return ArchiveIterator(sizeIncludingRemovedFiles() - 1, *this, true);
}

ArchiveIterator Archive::rend() const {
    return ArchiveIterator(-1, *this, true, ArchiveIterator::Settled{});
}

void Archive::incr() {
    ++d->refCount;
}

void Archive::decr() {
    // d is not reset, so after the last share is gone it points to a deleted record. The callers
    // are the destructor and the two assignments, and the assignments give d a new value right
    // after; another caller would have to do the same.
    if (--d->refCount > 0) {
        return;
    }
    // The last holder: write what is pending. Nobody hears the outcome; a
    // handle that could not be written is discarded, so nothing leaks (and a
    // file without entries that keeps only a comment is not deleted).
    if (d->zipArchive != nullptr && detail::writeArchive(*d, false).failed()) {
        zip_discard(d->zipArchive);
    }
    delete d;
}

int Archive::sizeIncludingRemovedFiles() const {
    // libzip keeps a deleted entry's place until the archive is written, so this is the bound for
    // indexes, while size() reports the record's own count.
    return isOpened() ? static_cast<int>(zip_get_num_entries(d->zipArchive, 0)) : 0;
}

zip* Archive::getZipArchive() {
    return d->zipArchive;
}

ErrorCode Archive::convertToErrorCode(int result) {
    // Turns the -1 of libzip's calls into the handle's error. That error is returned without being
    // recorded, so callers pass the result through noted or, as remove does, test it and then note
    // it.
    if (result == -1) {
        return lastError(d->zipArchive);
    }
    return noted(ErrorCode::NoError);
}

zip_source* Archive::sourceForContent(const Buffer& buffer) {
    if (buffer.isFileBuffer()) {
        return detail::createFileSource(d->zipArchive, buffer.filename());
    }
    // The whole length: size() cannot count 2 GiB or more.
    return zip_source_buffer(d->zipArchive, buffer.data(), static_cast<zip_uint64_t>(buffer.length()), 0);
}

} // namespace Zip
