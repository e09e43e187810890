#include "zip/Archive.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_map>
#include <thread>
#include <vector>

#include <zip.h>

#include "EntryAttributes.h"
#include "EntryReader.h"
#include "ErrorReason.h"
#include "FileAccess.h"
#include "FileSource.h"
#include "ParallelDeflate.h"
#include "Libzip.h"
#include "LibzipQuirks.h"
#include "ReaderSource.h"

namespace Zip {

using detail::checkLiveEntry;
using detail::entryIndex;
using detail::isLiveEntry;
using detail::lastError;

namespace {

// What an entry's new content is made of: the caller's buffer, kept alive
// while libzip may still read it, and the libzip source made from it (owned by
// libzip; kept here so the entry can be rebuilt around it).
struct PendingContent {
    Buffer buffer;
    zip_source_t* source = nullptr;
    // Set once a close put a deflating source (which reads as the content
    // outside a write) in the content's place: source is that one then, and
    // the next close attaches it again.
    detail::DeflatingEntry* deflating = nullptr;
    // Content a caller's reader or stream delivers at the write.
    std::shared_ptr<detail::StreamedContent> streamed;
};

// A stored comment is at most 65535 bytes; entry comments carry a zero byte
// after the text.
constexpr std::size_t maxCommentLength = 65535;

// Overwrites a password's bytes before its memory is given back.
void wipe(std::string& secret) {
    volatile char* bytes = &secret[0];
    for (std::size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = '\0';
    }
    secret.clear();
}

// The format's name length field is 16 bits wide, and libzip takes names as
// zero-terminated text: a longer name would be stored cut to its length
// modulo 65536, one holding a zero byte cut at it.
bool isStorableName(const std::string& name) {
    return name.size() <= 65535 && name.find('\0') == std::string::npos;
}

// A comment is read back up to its first zero byte, so one holding a zero
// byte would come back cut.
bool isStorableComment(const std::string& text) {
    return text.size() < maxCommentLength && text.find('\0') == std::string::npos;
}

// The file a path stands for once symbolic links are followed: the archive is
// written there, and a link stays a link. A loop of links is left to the open
// to refuse, and a path that names no file (bytes that are no UTF-8 on
// Windows) to refuse as it stands.
std::string followLinks(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path current;
    if (!detail::pathOfText(path, current)) {
        return path;
    }
    // As many links as the system itself follows on Linux.
    for (int links = 0; links < 40; ++links) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(current, error))) {
            break;
        }
        const fs::path target = fs::read_symlink(current, error);
        if (error) {
            break;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return detail::textOfPath(current);
}

// Whether a path ends in a separator of the platform's own path syntax.
bool endsInSeparator(const std::string& path) {
    const char last = path.back();
#if defined(_WIN32)
    return last == '/' || last == '\\';
#else
    return last == '/';
#endif
}

int liveEntryCount(zip_t* za) {
    const auto entries = static_cast<int>(zip_get_num_entries(za, 0));
    int live = 0;
    for (int index = 0; index < entries; ++index) {
        live += isLiveEntry(za, index) ? 1 : 0;
    }
    return live;
}

// Whether libzip's guess of an encoding converts the stored name of the entry
// at index. libzip hands out the stored bytes themselves unless it converted
// them.
bool isConverted(zip_t* za, zip_uint64_t index) {
    const char* guessed = zip_get_name(za, index, 0);
    return guessed != nullptr && guessed != zip_get_name(za, index, ZIP_FL_ENC_RAW);
}

bool someNameIsConverted(zip_t* za) {
    const zip_int64_t entries = zip_get_num_entries(za, 0);
    for (zip_int64_t index = 0; index < entries; ++index) {
        if (isConverted(za, static_cast<zip_uint64_t>(index))) {
            return true;
        }
    }
    return false;
}

// The stored names of the live entries, for the lookups libzip's name table
// cannot answer: it holds each name as libzip's encoding guess gives it (a
// CP437 name converted to UTF-8). As long as no name reads differently
// through that guess, libzip's table answers; from then on a table of the
// stored bytes does, built when first needed and kept in step with each
// change.
class StoredNames {
public:
    // The live entry whose stored name is exactly name, or -1.
    int locate(zip_t* za, const std::string& name) {
        const zip_int64_t found = zip_name_locate(za, name.c_str(), 0);
        if (found >= 0 && name == zip_get_name(za, static_cast<zip_uint64_t>(found), ZIP_FL_ENC_RAW)) {
            return static_cast<int>(found);
        }
        if (converted == Converted::Unknown) {
            converted = someNameIsConverted(za) ? Converted::Some : Converted::None;
        }
        if (converted == Converted::None) {
            return -1;
        }
        if (!built) {
            build(za);
        }
        const auto entry = indexes.find(name);
        return entry != indexes.end() ? entry->second : -1;
    }

    // The entry at index was added, or renamed from previous.
    void named(zip_t* za, int index, const std::string* previous) {
        if (isConverted(za, entryIndex(index))) {
            converted = Converted::Some;
        }
        if (built) {
            if (previous != nullptr) {
                removed(*previous, index);
            }
            indexes.emplace(zip_get_name(za, entryIndex(index), ZIP_FL_ENC_RAW), index);
        }
    }

    void removed(const std::string& name, int index) {
        const auto entry = indexes.find(name);
        if (entry != indexes.end() && entry->second == index) {
            indexes.erase(entry);
        }
    }

    // Any name may have changed.
    void reset() {
        converted = Converted::Unknown;
        built = false;
        indexes.clear();
    }

private:
    void build(zip_t* za) {
        indexes.clear();
        const zip_int64_t entries = zip_get_num_entries(za, 0);
        for (zip_int64_t index = 0; index < entries; ++index) {
            // The first of equal names wins, as in libzip's own table.
            if (const char* stored = zip_get_name(za, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW)) {
                indexes.emplace(stored, static_cast<int>(index));
            }
        }
        built = true;
    }

    enum class Converted { Unknown, None, Some };
    Converted converted = Converted::Unknown;
    bool built = false;
    std::unordered_map<std::string, int> indexes;
};

bool isFolderName(const std::string& name) {
    return !name.empty() && name.back() == '/';
}

// The Unix mode the entry at index is written with, of its own kind (a
// folder, a link or a regular file) and with the given permission bits.
std::uint32_t modeOfKind(zip_t* za, zip_uint64_t index, std::uint32_t permissions) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, index, 0, &system, &attributes);
    std::uint32_t type = detail::unixRegularFile;
    switch (detail::kindAndMode(zip_get_name(za, index, ZIP_FL_ENC_RAW), system, attributes).kind) {
    case EntryInfo::Kind::Folder:
        type = detail::unixFolder;
        break;
    case EntryInfo::Kind::SymbolicLink:
        type = detail::unixLink;
        break;
    case EntryInfo::Kind::RegularFile:
        break;
    }
    return type | (permissions & detail::permissionMask);
}

int setUnixMode(zip_t* za, zip_uint64_t index, std::uint32_t mode) {
    return zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, detail::externalAttributesFor(mode));
}

// The comment bytes as stored, or null when there is none.
const char* rawComment(zip_t* za, int index, zip_uint32_t& length) {
    length = 0;
    const char* bytes = zip_file_get_comment(za, entryIndex(index), &length, ZIP_FL_ENC_RAW);
    return length > 0 ? bytes : nullptr;
}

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

// Hands each piece to the caller's sink, which may stop the read.
class ChunkForwarder final : public detail::EntrySink {
public:
    explicit ChunkForwarder(const Archive::ChunkSink& sink) : sink(sink) {}

    ErrorCode begin(const zip_stat_t&) override { return ErrorCode::NoError; }

    ErrorCode take(const char* bytes, std::size_t size) override {
        return sink(bytes, size) ? ErrorCode::NoError : ErrorCode::WriteError;
    }

private:
    const Archive::ChunkSink& sink;
};

} // namespace

struct ArchiveData;

namespace {
std::unique_ptr<detail::DeflateWindow> deflatePendingContent(ArchiveData& d);
} // namespace

// The record's counts and flags change only through its members, each named
// for the event that changes them.
struct ArchiveData {
    std::string filePath;
    // The file written: filePath with symbolic links followed.
    std::string writtenPath;
    zip_t* zipArchive = nullptr;
    // For an archive opened from memory: the source holding its bytes, kept
    // beyond zip_close so the written archive can be read from it.
    zip_source_t* memory = nullptr;
    int refCount = 0;
    // The live entries (entries of every kind, whatever the name says):
    // changed only by opened, discarded, added and removed.
    int fileCount = 0;
    std::map<int, PendingContent> sourceBuffers;
    int openFlags = 0;
    // The number of entries the file had when it was opened.
    int openedEntryCount = 0;
    // Whether the archive comment was removed since the archive was written
    // (libzip 1.7.3 keeps answering it).
    bool archiveCommentRemoved = false;
    StoredNames names;
    // The last failure's reason, beside its ErrorCode.
    detail::ErrorReason lastFailure;
    // The file as it was when opened, and whether anything was changed since
    // (every member that changes the archive says so through changeMade):
    // a change is never written over a file that another writer changed.
    detail::FileIdentity openedFile;
    bool changesPending = false;

    ~ArchiveData() {
        releaseMemory();
        wipe(defaultPassword);
    }

    void releaseMemory() {
        if (memory != nullptr) {
            zip_source_free(memory);
            memory = nullptr;
        }
    }

    // A new source of the archive's own bytes, as writing and discarding
    // changes need it.
    detail::ArchiveOrigin origin() const {
        if (zip_source_t* kept = memory) {
            return [kept](zip_error_t*) {
                zip_source_keep(kept);
                return kept;
            };
        }
        return [path = writtenPath](zip_error_t* error) {
            return zip_source_file_create(path.c_str(), 0, -1, error);
        };
    }

    void opened(zip_t* za, const std::string& path, const std::string& written, int flags,
                const detail::FileIdentity& file) {
        zipArchive = za;
        filePath = path;
        writtenPath = written;
        openFlags = flags;
        openedEntryCount = static_cast<int>(zip_get_num_entries(za, 0));
        fileCount = openedEntryCount;
        archiveCommentRemoved = false;
        names.reset();
        openedFile = file;
        changesPending = false;
    }

    void changeMade() { changesPending = true; }

    // Every pending change is gone: written by a close, or discarded.
    void changesGone() {
        sourceBuffers.clear();
        chosenCompression.clear();
        setTimes.clear();
        archiveCommentRemoved = false;
        changesPending = false;
    }

    // Memory has no other writer.
    bool fileUnchanged() const { return memory != nullptr || detail::identityOf(writtenPath) == openedFile; }

    // Whether closeHandle kept the reason for its failure itself.
    bool reasonKept = false;

    // Hands the handle back to libzip, written, unless the file changed on
    // disk since it was opened: then nothing is written, and with changes
    // pending that is refused (Inconsistent) and the handle stays.
    ErrorCode closeHandle(bool callerListens) {
        reasonKept = false;
        if (!fileUnchanged()) {
            if (changesPending) {
                lastFailure = detail::ErrorReason{};
                lastFailure.ownText = "the file changed on disk since it was opened";
                reasonKept = true;
                return ErrorCode::Inconsistent;
            }
            // Nothing of the caller's to write; libzip may still hold the
            // removed slots of a discard, which are not worth a write.
            zip_discard(zipArchive);
            zipArchive = nullptr;
            return ErrorCode::NoError;
        }
        // No file was there and nothing asks for one. libzip would still
        // remove the file for the removed slots an undo leaves behind, which
        // fails on Windows once the file's folder is gone too.
        if (memory == nullptr && !openedFile.present && !changesPending) {
            zip_discard(zipArchive);
            zipArchive = nullptr;
            return ErrorCode::NoError;
        }
        if (!streamedContentReady()) {
            lastFailure = detail::ErrorReason{};
            lastFailure.ownText = detail::contentReadBefore;
            reasonKept = true;
            return ErrorCode::ReadError;
        }
        if (keepsOnlyAComment()) {
            detail::ErrorReason reason;
            const ErrorCode written =
                detail::writeArchiveWithoutEntries(zipArchive, origin(), openFlags, pendingArchiveComment(), reason);
            if (written != ErrorCode::NoError) {
                lastFailure = reason;
                reasonKept = true;
                return written;
            }
        }
        if (zipArchive != nullptr) {
            // Deflates while libzip writes; after a failed write the entries
            // read as their content again.
            const std::unique_ptr<detail::DeflateWindow> window = deflatePendingContent(*this);
            registerCallbacks(callerListens);
            if (zip_close(zipArchive) != 0) {
                const ErrorCode failed = lastError(zipArchive);
                keepStreamedFailure();
                return failed;
            }
        }
        zipArchive = nullptr;
        return ErrorCode::NoError;
    }

    // Streamed content is read once per write: content that an earlier
    // write read (whole or in part) is written again only when it could be
    // rewound, never short.
    bool streamedContentReady() {
        for (auto& entry : sourceBuffers) {
            const PendingContent& pending = entry.second;
            if (pending.streamed && pending.source != nullptr && !pending.streamed->readyForWrite()) {
                return false;
            }
        }
        return true;
    }

    // After a failed write: a reader that failed is the reason, not libzip's
    // bare read error.
    void keepStreamedFailure() {
        for (const auto& entry : sourceBuffers) {
            const PendingContent& pending = entry.second;
            if (pending.streamed && !pending.streamed->failure().empty()) {
                lastFailure = detail::reasonOf(zip_get_error(zipArchive));
                lastFailure.ownText = pending.streamed->failure();
                reasonKept = true;
                return;
            }
        }
    }

    Archive::ProgressCallback progressCallback;
    Archive::CancelCallback cancelCallback;

    // libzip calls back into this record while zip_close writes; only a
    // caller of close() hears progress or may cancel.
    void registerCallbacks(bool callerListens) {
        const bool reports = callerListens && progressCallback;
        zip_register_progress_callback_with_state(zipArchive, reports ? 0.001 : 0.0,
                                                  reports ? reportProgress : nullptr, nullptr, this);
        const bool asks = callerListens && cancelCallback;
        zip_register_cancel_callback_with_state(zipArchive, asks ? askCancel : nullptr, nullptr, this);
        for (const auto& entry : sourceBuffers) {
            if (entry.second.streamed) {
                entry.second.streamed->askBeforeEachPiece(asks ? &cancelCallback : nullptr);
            }
        }
    }

    static void reportProgress(zip_t*, double done, void* record) {
        static_cast<ArchiveData*>(record)->progressCallback(done);
    }

    static int askCancel(zip_t*, void* record) {
        return static_cast<ArchiveData*>(record)->cancelCallback() ? 1 : 0;
    }

    void discarded(bool succeeded) {
        // The sources that pointed at the kept buffers are gone only on
        // success.
        if (succeeded) {
            changesGone();
        }
        names.reset();
        fileCount = liveEntryCount(zipArchive);
    }

    // Adds an entry named name with the content of the source makeSource
    // gives (which libzip takes, null included), kept alive by content, and
    // records mode as its Unix mode (0: the source's own).
    template <typename MakeSource>
    ErrorCode addEntry(const std::string& name, MakeSource makeSource, PendingContent content, std::uint32_t mode) {
        const int index = static_cast<int>(zip_get_num_entries(zipArchive, 0));
        // The slot exists before libzip holds the content, so keeping it
        // cannot fail afterwards.
        const auto [slot, inserted] = sourceBuffers.try_emplace(index);
        zip_source_t* source = makeSource();
        const zip_int64_t added = zip_file_add(zipArchive, name.c_str(), source, 0);
        const bool modeSet =
            added < 0 || mode == 0 || setUnixMode(zipArchive, static_cast<zip_uint64_t>(added), mode) == 0;
        if (added < 0 || !modeSet) {
            const ErrorCode failed = lastError(zipArchive);
            if (added < 0) {
                zip_source_free(source);
            } else {
                zip_delete(zipArchive, static_cast<zip_uint64_t>(added));
            }
            if (inserted) {
                sourceBuffers.erase(slot);
            }
            return failed;
        }
        content.source = source;
        slot->second = std::move(content);
        ++fileCount;
        names.named(zipArchive, index, nullptr);
        changeMade();
        return ErrorCode::NoError;
    }

    // Gives the entry at index the content of the source makeSource gives
    // (null when it cannot be made), kept alive by content.
    template <typename MakeSource>
    ErrorCode replaceEntry(int index, MakeSource makeSource, PendingContent content) {
        zip_t* za = zipArchive;
        const ErrorCode checked = checkLiveEntry(za, index);
        if (checked != ErrorCode::NoError) {
            return checked;
        }
        // As in addEntry: the slot exists before libzip holds the new content.
        const auto [slot, inserted] = sourceBuffers.try_emplace(index);
        zip_source_t* source = makeSource();
        if (source == nullptr) {
            if (inserted) {
                sourceBuffers.erase(slot);
            }
            return ErrorCode::InvalidArgument;
        }
        const ErrorCode result = detail::replaceContent(za, index, source, slot->second.source);
        changeMade();
        if (result != ErrorCode::NoError) {
            zip_source_free(source);
            // A slot whose earlier content was lost on the way keeps nothing.
            if (inserted || slot->second.source == nullptr) {
                sourceBuffers.erase(slot);
            }
            return result;
        }
        content.source = source;
        slot->second = std::move(content);
        // A time set for the entry outlasts the extra fields new content drops.
        const auto set = setTimes.find(index);
        if (set != setTimes.end()) {
            detail::setModificationTime(za, entryIndex(index), set->second);
        }
        return ErrorCode::NoError;
    }

    // The text of the archive comment the archive would be written with.
    std::string pendingArchiveComment() const {
        int length = 0;
        const char* bytes = detail::archiveComment(zipArchive, archiveCommentRemoved, length);
        return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
    }

    // Whether close would lose what the caller asked for: libzip deletes an
    // archive without entries, but one that had none to begin with and whose
    // comment changed is to be written with that comment.
    bool keepsOnlyAComment() const {
        if (fileCount != 0 || openedEntryCount != 0) {
            return false;
        }
        int length = 0;
        const char* original = zip_get_archive_comment(zipArchive, &length, ZIP_FL_UNCHANGED | ZIP_FL_ENC_RAW);
        const std::string unchanged = length > 0 ? std::string(original, static_cast<std::size_t>(length)) : "";
        return pendingArchiveComment() != unchanged;
    }

    void removed(int index, const std::string& name) {
        // zip_delete dropped the entry's source, so its bytes are no longer
        // read.
        sourceBuffers.erase(index);
        chosenCompression.erase(index);
        setTimes.erase(index);
        --fileCount;
        names.removed(name, index);
        changeMade();
    }

    // Writes an entry's comment around its pending content; if that content
    // was lost, its buffer is no longer read.
    ErrorCode writeComment(int index, const char* bytes, zip_uint16_t length) {
        const auto kept = sourceBuffers.find(index);
        zip_source_t* none = nullptr;
        zip_source_t*& source = kept != sourceBuffers.end() ? kept->second.source : none;
        const ErrorCode result = detail::setEntryComment(zipArchive, index, bytes, length, source);
        if (kept != sourceBuffers.end() && kept->second.source == nullptr) {
            sourceBuffers.erase(kept);
        }
        // Even a failure may have changed the entry on the way.
        changeMade();
        return result;
    }

    unsigned compressionThreads = 1;
    CompressionMethod defaultMethod = CompressionMethod::Deflate;
    int defaultLevel = 0;
    // The method and level chosen for single entries, by index; the others
    // take the default.
    std::map<int, std::pair<CompressionMethod, int>> chosenCompression;
    std::string defaultPassword;
    // The password of the read under way, when it came with the read.
    const std::string* readPassword = nullptr;

    // The times setModified gave entries, put into their fields again when
    // new content drops the old content's extra fields.
    std::map<int, std::time_t> setTimes;
};

namespace {

// Deflate's level for level 0: Info-ZIP's, close to level 9's size in about
// half its time.
constexpr int defaultDeflateLevel = 6;

bool isNamedMethod(CompressionMethod method) {
    switch (method) {
    case CompressionMethod::Store:
    case CompressionMethod::Deflate:
    case CompressionMethod::Bzip2:
    case CompressionMethod::Zstd:
    case CompressionMethod::Xz:
        return true;
    }
    return false;
}

// Refuses what libzip would take and then write wrongly or not at all.
ErrorCode checkCompression(CompressionMethod method, int level) {
    if (!isNamedMethod(method) || level < 0 || level > 9 || (method == CompressionMethod::Store && level != 0)) {
        return ErrorCode::InvalidArgument;
    }
    if (!Archive::isCompressionSupported(method)) {
        return ErrorCode::CompressionNotSupported;
    }
    return ErrorCode::NoError;
}

// libzip's compression flags are the level, 0 its own default.
int setEntryCompression(zip_t* za, int index, CompressionMethod method, int level) {
    if (method == CompressionMethod::Deflate && level == 0) {
        level = defaultDeflateLevel;
    }
    return zip_set_file_compression(za, entryIndex(index), static_cast<zip_int32_t>(method),
                                    static_cast<zip_uint32_t>(level));
}

unsigned threadsToUse(unsigned asked) {
    if (asked != 0) {
        return asked;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

// How content is to be deflated: whole when its size is known and fits in
// memory, else in chunks as it is read. False when it cannot be told now;
// libzip then reads it itself and says why it cannot.
bool deflateJob(zip_source_t* source, std::uint64_t& size, bool& inChunks) {
    zip_stat_t content;
    zip_stat_init(&content);
    if (zip_source_stat(source, &content) != 0) {
        return false;
    }
    const bool sized = (content.valid & ZIP_STAT_SIZE) != 0;
    size = sized ? content.size : 0;
    inChunks = !sized || content.size > detail::largestDeflatedWhole;
    return true;
}

// Whether a source's content is empty as it is now, as a folder's is. Such
// content is stored whatever the default: a bzip2 or xz stream of nothing is
// larger than nothing.
bool isEmptyContent(zip_source_t* source) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    return zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size == 0;
}

// Puts a deflating source in the place of each pending entry's new content
// that is to be deflated, and attaches them to a window whose threads (as
// many as the caller allowed) deflate them with libdeflate in entry order,
// the order zip_close writes them, while it writes; content too large to hold
// whole, or streamed, is deflated in chunks on as many threads as libzip
// reads it. The rest is left to libzip, as is content that cannot be read
// here (libzip reports why).
std::unique_ptr<detail::DeflateWindow> deflatePendingContent(ArchiveData& d) {
    zip_t* za = d.zipArchive;
    std::vector<detail::DeflateWindow::Job> jobs;
    for (auto& [index, pending] : d.sourceBuffers) {
        if (pending.source == nullptr) {
            continue;
        }
        const auto chosen = d.chosenCompression.find(index);
        const bool empty = isEmptyContent(pending.source);
        const auto [method, level] = chosen != d.chosenCompression.end() ? chosen->second
                                     : empty ? std::make_pair(CompressionMethod::Store, 0)
                                             : std::make_pair(d.defaultMethod, d.defaultLevel);
        // Also what libzip compresses with should the content be left to it;
        // the method was checked when it was chosen.
        setEntryCompression(za, index, method, level);
        std::uint64_t size = 0;
        bool inChunks = false;
        if (method != CompressionMethod::Deflate || !deflateJob(pending.source, size, inChunks)) {
            continue;
        }
        if (pending.deflating == nullptr) {
            detail::DeflatingEntry* entry = nullptr;
            zip_source_t* deflating = detail::makeDeflatingSource(za, pending.source, entry);
            if (deflating == nullptr) {
                continue;
            }
            // The replaced source goes away with its content's last use. A
            // time field that could not be set again after the swap leaves
            // the entry its MS-DOS time; the content is written either way.
            bool swapped = false;
            detail::swapPendingSource(za, entryIndex(index), deflating, swapped);
            if (!swapped) {
                zip_source_free(deflating);
                continue;
            }
            pending.source = deflating;
            pending.deflating = entry;
        }
        jobs.push_back(
            detail::DeflateWindow::Job{pending.deflating, level == 0 ? defaultDeflateLevel : level, size, inChunks});
    }
    if (jobs.empty()) {
        return nullptr;
    }
    return std::make_unique<detail::DeflateWindow>(jobs, threadsToUse(d.compressionThreads));
}

} // namespace

Archive::Archive() : d(new ArchiveData) {
    incr();
}

Archive::Archive(const Archive& other) : d(other.d) {
    incr();
}

Archive::~Archive() {
    decr();
}

Archive& Archive::operator=(const Archive& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        incr();
    }
    return *this;
}

Archive::Archive(Archive&& other) : d(other.d) {
    other.d = new ArchiveData;
    other.incr();
}

Archive& Archive::operator=(Archive&& other) {
    if (d != other.d) {
        decr();
        d = other.d;
        other.d = new ArchiveData;
        other.incr();
    }
    return *this;
}

bool Archive::operator==(const Archive& other) const {
    return d == other.d;
}

bool Archive::operator!=(const Archive& other) const {
    return d != other.d;
}

ErrorCode Archive::open(const std::string& path, bool create) {
    return open(path, create, OpenCheck::CentralDirectory);
}

ErrorCode Archive::open(const std::string& path, bool create, OpenCheck check) {
    if (d->zipArchive != nullptr) {
        return noted(ErrorCode::ArchiveAlreadyOpened);
    }
    // Neither names a file: libzip would create an archive there that no
    // close can ever write.
    if (path.empty() || endsInSeparator(path)) {
        return noted(ErrorCode::InvalidArgument);
    }
    const int flags = (create ? ZIP_CREATE : 0) | (check == OpenCheck::LocalHeaders ? ZIP_CHECKCONS : 0);
    // libzip writes a temporary file beside the path and renames it over the
    // path, which would put a file in a link's place: it gets the target.
    const std::string written = followLinks(path);
    // Taken before libzip reads the file: a change in between then shows.
    const detail::FileIdentity identity = detail::identityOf(written);
    // zip_open's own steps, which keep the system's error number.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* file = zip_source_file_create(written.c_str(), 0, -1, &error);
    zip_t* za = file != nullptr ? zip_open_from_source(file, flags, &error) : nullptr;
    if (za == nullptr) {
        zip_source_free(file);
        d->lastFailure = detail::reasonOf(&error);
        zip_error_fini(&error);
        return detail::failure(d->lastFailure.libzipError);
    }
    zip_error_fini(&error);
    d->releaseMemory();
    d->opened(za, path, written, flags, identity);
    return ErrorCode::NoError;
}

// Through the UTF-8 text, so both kinds of path take one route to the file,
// whose every step is wide on Windows.
ErrorCode Archive::openFilesystemPath(const std::filesystem::path& path, bool create, OpenCheck check) {
    return open(detail::textOfPath(path), create, check);
}

ErrorCode Archive::openFromMemory(const std::string& bytes) {
    return openFromMemory(bytes.data(), bytes.size());
}

ErrorCode Archive::openFromMemory(const char* bytes, std::size_t size) {
    if (d->zipArchive != nullptr) {
        return noted(ErrorCode::ArchiveAlreadyOpened);
    }
    // libzip frees the copy with the source, and writes into new memory of
    // its own.
    void* copy = size > 0 ? std::malloc(size) : nullptr;
    if (size > 0 && copy == nullptr) {
        return noted(ErrorCode::OutOfMemory);
    }
    if (size > 0) {
        std::memcpy(copy, bytes, size);
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(copy, size, 1, &error);
    if (source == nullptr) {
        std::free(copy);
    }
    zip_t* za = source != nullptr ? zip_open_from_source(source, ZIP_CREATE, &error) : nullptr;
    if (za == nullptr) {
        zip_source_free(source);
        d->lastFailure = detail::reasonOf(&error);
        zip_error_fini(&error);
        return detail::failure(d->lastFailure.libzipError);
    }
    zip_error_fini(&error);
    zip_source_keep(source);
    d->releaseMemory();
    d->memory = source;
    d->opened(za, std::string(), std::string(), ZIP_CREATE, detail::FileIdentity{});
    return ErrorCode::NoError;
}

std::string Archive::getArchiveBytes() const {
    std::string bytes;
    const ErrorCode written = writeArchiveBytes([&bytes](const char* piece, std::size_t size) {
        bytes.append(piece, size);
        return true;
    });
    return written == ErrorCode::NoError ? bytes : std::string();
}

ErrorCode Archive::writeArchiveBytes(const std::function<bool(const char* bytes, std::size_t size)>& sink) const {
    zip_source_t* memory = d->memory;
    if (d->zipArchive != nullptr || memory == nullptr) {
        return noted(ErrorCode::InvalidArgument);
    }
    // libzip marks the source deleted when the archive lost every entry.
    if (zip_source_is_deleted(memory) != 0) {
        return ErrorCode::NoError;
    }
    if (zip_source_open(memory) != 0) {
        d->lastFailure = detail::reasonOf(zip_source_error(memory));
        return detail::failure(d->lastFailure.libzipError);
    }
    ErrorCode result = ErrorCode::NoError;
    char piece[65536];
    zip_int64_t n;
    while ((n = zip_source_read(memory, piece, sizeof piece)) > 0) {
        if (!sink(piece, static_cast<std::size_t>(n))) {
            result = ErrorCode::WriteError;
            break;
        }
    }
    if (n < 0) {
        d->lastFailure = detail::reasonOf(zip_source_error(memory));
        result = detail::failure(d->lastFailure.libzipError);
    }
    zip_source_close(memory);
    return result == ErrorCode::WriteError ? noted(result) : result;
}

ErrorCode Archive::close() {
    if (d->zipArchive != nullptr) {
        const ErrorCode result = d->closeHandle(true);
        if (result != ErrorCode::NoError) {
            return d->reasonKept ? result : noted(result);
        }
    }
    // Only now: libzip read the kept buffers while it wrote the archive.
    d->changesGone();
    return ErrorCode::NoError;
}

ErrorCode Archive::unchangeAll() {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    const ErrorCode result = detail::discardChanges(d->zipArchive, d->origin(), d->openFlags, d->fileUnchanged(),
                                                    d->openedEntryCount);
    d->discarded(result == ErrorCode::NoError);
    return noted(result);
}

void Archive::setProgressCallback(ProgressCallback callback) {
    d->progressCallback = std::move(callback);
}

void Archive::setCancelCallback(CancelCallback callback) {
    d->cancelCallback = std::move(callback);
}

void Archive::setCompressionThreads(unsigned threads) {
    d->compressionThreads = threads;
}

unsigned Archive::compressionThreads() const {
    return d->compressionThreads;
}

ErrorCode Archive::setDefaultCompression(CompressionMethod method, int level) {
    const ErrorCode checked = checkCompression(method, level);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    d->defaultMethod = method;
    d->defaultLevel = level;
    return ErrorCode::NoError;
}

CompressionMethod Archive::defaultCompressionMethod() const {
    return d->defaultMethod;
}

int Archive::defaultCompressionLevel() const {
    return d->defaultLevel;
}

ErrorCode Archive::setCompression(ArchiveIterator it, CompressionMethod method, int level) {
    zip_t* za = d->zipArchive;
    ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked == ErrorCode::NoError) {
        checked = checkCompression(method, level);
    }
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    // Recorded by libzip now, so an entry read from the file is compressed
    // again when the archive is written; new content is compressed at close.
    if (setEntryCompression(za, it.index, method, level) != 0) {
        return noted(lastError(za));
    }
    d->chosenCompression[it.index] = {method, level};
    d->changeMade();
    return ErrorCode::NoError;
}

ErrorCode Archive::setEncryption(ArchiveIterator it, EncryptionMethod method, const std::string& password) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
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
        // libzip 1.7.3 writes traditional encryption that no reader, itself
        // included, accepts the password of.
        if (!isEncryptionSupported(method)) {
            return noted(ErrorCode::CompressionNotSupported);
        }
        break;
    default:
        return noted(ErrorCode::InvalidArgument);
    }
    const bool none = method == EncryptionMethod::None;
    if (zip_file_set_encryption(za, entryIndex(it.index), static_cast<zip_uint16_t>(method),
                                none ? nullptr : password.c_str()) != 0) {
        return noted(lastError(za));
    }
    d->changeMade();
    return ErrorCode::NoError;
}

void Archive::setDefaultPassword(const std::string& password) {
    wipe(d->defaultPassword);
    d->defaultPassword = password;
}

const char* Archive::passwordForReads() const {
    const std::string& password = d->readPassword != nullptr ? *d->readPassword : d->defaultPassword;
    return password.empty() ? nullptr : password.c_str();
}

bool Archive::isCompressionSupported(CompressionMethod method) {
    return isNamedMethod(method) && zip_compression_method_supported(static_cast<zip_int32_t>(method), 1) != 0;
}

bool Archive::isEncryptionSupported(EncryptionMethod method) {
    switch (method) {
    case EncryptionMethod::Aes128:
    case EncryptionMethod::Aes192:
    case EncryptionMethod::Aes256:
        return zip_encryption_method_supported(static_cast<zip_uint16_t>(method), 1) != 0;
    case EncryptionMethod::None:
    case EncryptionMethod::Traditional:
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
    return isOpened() && isStorableName(name) && d->names.locate(d->zipArchive, name) != -1;
}

bool Archive::exists(ArchiveIterator it) const {
    return isLiveIndex(it.index);
}

bool Archive::hasPendingContent(int index) const {
    return d->sourceBuffers.count(index) != 0;
}

bool Archive::isLiveIndex(int index) const {
    return isOpened() && isLiveEntry(d->zipArchive, index);
}

std::string Archive::getName(ArchiveIterator it) {
    if (isClosed() || it.index < 0) {
        return std::string();
    }
    const char* name = zip_get_name(d->zipArchive, entryIndex(it.index), ZIP_FL_ENC_RAW);
    return name != nullptr ? std::string(name) : std::string();
}

ErrorCode Archive::rename(ArchiveIterator it, const std::string& newName) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    if (!isStorableName(newName)) {
        return noted(ErrorCode::InvalidArgument);
    }
    const std::string previous = getName(it);
    const ErrorCode result = detail::renameEntry(za, it.index, newName);
    if (result == ErrorCode::NoError) {
        d->names.named(za, it.index, &previous);
        d->changeMade();
    }
    return noted(result);
}

ErrorCode Archive::setComment(ArchiveIterator it, const std::string& text) {
    const ErrorCode checked = checkLiveEntry(d->zipArchive, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    // The stored form is the text and one zero byte, within 16 bits.
    if (!isStorableComment(text)) {
        return noted(ErrorCode::InvalidArgument);
    }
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
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    return noted(d->writeComment(it.index, nullptr, 0));
}

ErrorCode Archive::setArchiveComment(const std::string& text) {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (!isStorableComment(text)) {
        return noted(ErrorCode::InvalidArgument);
    }
    const ErrorCode result = detail::setArchiveComment(za, text);
    if (result == ErrorCode::NoError) {
        d->archiveCommentRemoved = text.empty();
        d->changeMade();
    }
    return noted(result);
}

std::string Archive::getArchiveComment() const {
    if (isClosed()) {
        return std::string();
    }
    int length = 0;
    const char* bytes = detail::archiveComment(d->zipArchive, d->archiveCommentRemoved, length);
    return length > 0 ? textUpToZero(bytes, static_cast<std::size_t>(length)) : std::string();
}

ErrorCode Archive::removeArchiveComment() {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    const ErrorCode result = detail::setArchiveComment(za, std::string());
    if (result == ErrorCode::NoError) {
        d->archiveCommentRemoved = true;
        d->changeMade();
    }
    return noted(result);
}

ErrorCode Archive::add(const std::string& name, const Buffer& buffer) {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    // A folder holds no content.
    const bool folder = isFolderName(name);
    if (!isStorableName(name) || (folder && (buffer.isFileBuffer() || !buffer.isEmpty()))) {
        return noted(ErrorCode::InvalidArgument);
    }
    // libzip would record an in-memory entry as a file of mode 0666, and a
    // folder as one of 0777 (zip_dir_add); a file source says its own mode.
    const std::uint32_t mode = buffer.isFileBuffer() ? 0 : folder ? detail::defaultFolderMode : detail::defaultFileMode;
    return noted(d->addEntry(name, [&] { return getZipBuffer(buffer); }, PendingContent{buffer, nullptr, nullptr, nullptr}, mode));
}

ErrorCode Archive::addReader(const std::string& name, ContentReader reader) {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (!isStorableName(name) || isFolderName(name) || !reader) {
        return noted(ErrorCode::InvalidArgument);
    }
    auto content = std::make_shared<detail::StreamedContent>(std::move(reader), nullptr, std::time(nullptr));
    return noted(d->addEntry(
        name, [&] { return detail::createReaderSource(d->zipArchive, content); },
        PendingContent{Buffer(), nullptr, nullptr, content}, detail::defaultFileMode));
}

ErrorCode Archive::addStream(const std::string& name, std::unique_ptr<std::istream> stream) {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (!isStorableName(name) || isFolderName(name) || stream == nullptr || stream->fail()) {
        return noted(ErrorCode::InvalidArgument);
    }
    auto content = detail::streamContent(std::move(stream), std::time(nullptr));
    return noted(d->addEntry(
        name, [&] { return detail::createReaderSource(d->zipArchive, content); },
        PendingContent{Buffer(), nullptr, nullptr, content}, detail::defaultFileMode));
}

ErrorCode Archive::addSymbolicLink(const std::string& name, const std::string& target) {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (name.empty() || isFolderName(name) || target.empty()) {
        return noted(ErrorCode::InvalidArgument);
    }
    const ErrorCode added = add(name, Buffer::createFromString(target));
    if (added != ErrorCode::NoError) {
        return added;
    }
    const int index = sizeIncludingRemovedFiles() - 1;
    if (setUnixMode(d->zipArchive, entryIndex(index), detail::linkMode) != 0) {
        const ErrorCode failed = lastError(d->zipArchive);
        zip_delete(d->zipArchive, entryIndex(index));
        d->removed(index, name);
        return noted(failed);
    }
    return ErrorCode::NoError;
}

ErrorCode Archive::replace(ArchiveIterator it, const Buffer& buffer) {
    return noted(d->replaceEntry(it.index, [&] { return getZipBuffer(buffer); }, PendingContent{buffer, nullptr, nullptr, nullptr}));
}

ErrorCode Archive::replaceReader(ArchiveIterator it, ContentReader reader) {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (!reader) {
        return noted(ErrorCode::InvalidArgument);
    }
    auto content = std::make_shared<detail::StreamedContent>(std::move(reader), nullptr, std::time(nullptr));
    return noted(d->replaceEntry(
        it.index, [&] { return detail::createReaderSource(d->zipArchive, content); },
        PendingContent{Buffer(), nullptr, nullptr, content}));
}

ErrorCode Archive::replaceStream(ArchiveIterator it, std::unique_ptr<std::istream> stream) {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    if (stream == nullptr || stream->fail()) {
        return noted(ErrorCode::InvalidArgument);
    }
    auto content = detail::streamContent(std::move(stream), std::time(nullptr));
    return noted(d->replaceEntry(
        it.index, [&] { return detail::createReaderSource(d->zipArchive, content); },
        PendingContent{Buffer(), nullptr, nullptr, content}));
}

ErrorCode Archive::remove(ArchiveIterator it) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    const std::string name = getName(it);
    const ErrorCode result = convertToErrorCode(zip_delete(za, entryIndex(it.index)));
    if (result != ErrorCode::NoError) {
        return noted(result);
    }
    d->removed(it.index, name);
    return ErrorCode::NoError;
}

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer) const {
    ErrorCode result;
    // The reason is noted where the entry was read.
    buffer = Buffer::createFromLibZipFile(*this, it, result);
    return result;
}

namespace {

// The password of one read, in place of the default until the read ends.
class ReadPassword {
public:
    ReadPassword(const std::string*& slot, const std::string& password) : slot(slot) { slot = &password; }
    ~ReadPassword() { slot = nullptr; }
    ReadPassword(const ReadPassword&) = delete;
    ReadPassword& operator=(const ReadPassword&) = delete;

private:
    const std::string*& slot;
};

} // namespace

ErrorCode Archive::read(ArchiveIterator it, Buffer& buffer, const std::string& password) const {
    const ReadPassword given(d->readPassword, password);
    return read(it, buffer);
}

ErrorCode Archive::readChunks(ArchiveIterator it, const ChunkSink& sink, const std::string& password) const {
    const ReadPassword given(d->readPassword, password);
    return readChunks(it, sink);
}

ErrorCode Archive::readChunks(ArchiveIterator it, const ChunkSink& sink) const {
    if (d->zipArchive == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    ChunkForwarder forwarder(sink);
    return noted(
        detail::readEntry(d->zipArchive, it.index, hasPendingContent(it.index), passwordForReads(), forwarder));
}

ErrorCode Archive::stat(ArchiveIterator it, EntryInfo& info) const {
    zip_t* za = d->zipArchive;
    if (za == nullptr) {
        return noted(ErrorCode::ArchiveClosed);
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, entryIndex(it.index), ZIP_FL_ENC_RAW, &stat) != 0) {
        return noted(lastError(za));
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, entryIndex(it.index), 0, &system, &attributes) != 0) {
        return noted(lastError(za));
    }
    EntryInfo result;
    if ((stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr) {
        result.name = stat.name;
    }
    // libzip describes new content by its source: a stored, uncompressed
    // copy. What writing it decides is not known yet.
    if (d->sourceBuffers.count(it.index) != 0) {
        result.pending = true;
        stat.valid &= ~(ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD);
    }
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        result.size = stat.size;
    }
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0) {
        result.compressedSize = stat.comp_size;
    }
    if ((stat.valid & ZIP_STAT_CRC) != 0) {
        result.crc = stat.crc;
    }
    result.modified = detail::modificationTime(za, entryIndex(it.index),
                                               (stat.valid & ZIP_STAT_MTIME) != 0 ? stat.mtime : 0);
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0) {
        result.compressionMethod = static_cast<std::uint16_t>(stat.comp_method);
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0) {
        result.encrypted = stat.encryption_method != ZIP_EM_NONE;
        result.encryptionMethod = stat.encryption_method;
    }
    const detail::EntryKindAndMode kind = detail::kindAndMode(result.name.c_str(), system, attributes);
    result.kind = kind.kind;
    result.mode = kind.mode;
    result.system = system;
    result.attributes = attributes;
    info = result;
    return ErrorCode::NoError;
}

ErrorCode Archive::setMode(ArchiveIterator it, std::uint32_t mode) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    const zip_uint64_t index = entryIndex(it.index);
    d->changeMade();
    return noted(convertToErrorCode(setUnixMode(za, index, modeOfKind(za, index, mode))));
}

ErrorCode Archive::setModified(ArchiveIterator it, std::time_t modified) {
    zip_t* za = d->zipArchive;
    const ErrorCode checked = checkLiveEntry(za, it.index);
    if (checked != ErrorCode::NoError) {
        return noted(checked);
    }
    d->changeMade();
    const ErrorCode result = convertToErrorCode(detail::setModificationTime(za, entryIndex(it.index), modified));
    if (result == ErrorCode::NoError) {
        d->setTimes[it.index] = modified;
    }
    return noted(result);
}

std::string Archive::getErrorReason() const {
    return detail::reasonText(d->lastFailure);
}

int Archive::getLibzipError() const {
    return d->lastFailure.libzipError;
}

// Keeps the reason for a failure: libzip's error on the archive when the
// failure is the one libzip recorded, none when it is this library's own
// finding. The recorded error is cleared, so it never stands for a later one.
ErrorCode Archive::noted(ErrorCode result) const {
    if (result == ErrorCode::NoError) {
        return result;
    }
    d->lastFailure = detail::ErrorReason{};
    if (zip_t* za = d->zipArchive) {
        const detail::ErrorReason recorded = detail::reasonOf(zip_get_error(za));
        if (recorded.libzipError != ZIP_ER_OK && detail::failure(recorded.libzipError) == result) {
            d->lastFailure = recorded;
        }
        zip_error_clear(za);
    }
    return result;
}

ArchiveIterator Archive::find(const std::string& name) const {
    // Only live entries have names, so the result needs no settling.
    const int index = isOpened() && isStorableName(name) ? d->names.locate(d->zipArchive, name) : -1;
    return ArchiveIterator(index, *this, false, ArchiveIterator::Settled{});
}

ArchiveIterator Archive::begin() const {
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
    if (--d->refCount > 0) {
        return;
    }
    // The last holder: write what is pending. Nobody hears the outcome; a
    // handle that could not be written is discarded, so nothing leaks (and a
    // file without entries that keeps only a comment is not deleted).
    if (d->zipArchive != nullptr && d->closeHandle(false) != ErrorCode::NoError) {
        zip_discard(d->zipArchive);
    }
    delete d;
}

int Archive::sizeIncludingRemovedFiles() const {
    return isOpened() ? static_cast<int>(zip_get_num_entries(d->zipArchive, 0)) : 0;
}

zip* Archive::getZipArchive() {
    return d->zipArchive;
}

ErrorCode Archive::convertToErrorCode(int result) {
    if (result == -1) {
        return lastError(d->zipArchive);
    }
    return ErrorCode::NoError;
}

zip_source* Archive::getZipBuffer(const Buffer& buffer) {
    if (buffer.isFileBuffer()) {
        return detail::createFileSource(d->zipArchive, buffer.filename());
    }
    // The whole length: size() cannot count 2 GiB or more.
    return zip_source_buffer(d->zipArchive, buffer.data(), static_cast<zip_uint64_t>(buffer.length()), 0);
}

} // namespace Zip
