#include "ArchiveOpen.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <utility>

#include "AppendJournal.h"
#include "ArchiveFileSource.h"
#include "FileAccess.h"
#include "Libzip.h"
#include "PrefixedArchive.h"
#include "Recovery.h"

namespace Zip::detail {

// A loop of links is left to the open to refuse, and a path that names no
// file (bytes that are no UTF-8 on Windows) to refuse as it stands.
std::string followLinks(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path current;
    if (!pathOfText(path, current)) {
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
    return textOfPath(current);
}

namespace {

// The failure libzip reported through error, which is then done with.
Outcome failedWith(zip_error_t& error) {
    struct Finished {
        zip_error_t& error;
        ~Finished() { zip_error_fini(&error); }
    } finished{error};
    const ErrorReason reason = reasonOf(&error);
    return Outcome{failure(reason.libzipError), reason};
}

bool isFolder(const std::string& path) {
    FileStatus status;
    return !regularFileStatus(path, status) && errno == EISDIR;
}

// libzip refuses a folder as an operation its file source does not support
// (ZIP_ER_OPNOTSUPP, "Operation not supported"): the reason says what the
// path names, under libzip's code and number.
Outcome folderRefused(Outcome refused) {
    refused.reason->ownText = std::strerror(EISDIR);
    return refused;
}

// The check of the local headers, for an archive libzip opened: a fault
// discards the handle.
Outcome checkedLayout(zip_t*& za, Archive::OpenCheck check, LayoutFindings& layout,
                      const std::function<LayoutFindings()>& findings) {
    layout = check == Archive::OpenCheck::LocalHeaders ? findings() : LayoutFindings{};
    if (layout.faults.empty()) {
        return Outcome{ErrorCode::NoError, std::nullopt};
    }
    zip_discard(za);
    za = nullptr;
    return Outcome{ErrorCode::Inconsistent, layoutFailure(layout)};
}

// The refusal of the file at path, with the hint that recovery may read it
// when the check of local headers was not asked for (it refuses archives
// whose central directory serves: recovery is no help there) and no journal
// this process may not read stands beside it (openNote() then tells of it).
Outcome refusal(Outcome refused, Archive::OpenCheck check, const std::string& path, JournalState journal) {
    if (check == Archive::OpenCheck::CentralDirectory && journal != JournalState::Unreadable) {
        addRecoveryHint(*refused.reason, refused.code, path);
    }
    return refused;
}

// libzip's open of the file at written, read through the journal that waits
// beside it, if one does; identity is the file's before libzip read it. An
// append that begins or ends while libzip reads leaves another file or
// journal: it is read again, a few times. Null, with error set, on failure.
zip_t* openReading(const std::string& written, int flags, FileWrites* writes, zip_error_t& error,
                   FileIdentity& identity, JournalFinding& journal) {
    zip_t* za = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        identity = identityOf(written);
        journal = findJournal(written);
        zip_error_fini(&error);
        zip_error_init(&error);
        zip_source_t* file = createArchiveFileSource(written, writes, &error, journal.view);
        za = file != nullptr ? zip_open_from_source(file, flags, &error) : nullptr;
        if (za == nullptr) {
            zip_source_free(file);
        }
        // Read through a journal, the archive is its untouched bytes and the
        // journal's, whatever its writer does meanwhile.
        if (journal.view != nullptr || identityOf(written) == identity) {
            break;
        }
        if (za != nullptr && attempt < 3) {
            zip_discard(za);
            za = nullptr;
        }
    }
    return za;
}

// openFile's steps; za is the handle while it is the steps' to release.
Outcome openFileSteps(const std::string& path, bool create, Archive::OpenCheck check, FileWrites* writes,
                      OpenedFile& opened, LayoutFindings& layout, zip_t*& za) {
    layout = LayoutFindings{};
    // The local headers are checked by this library (LocalHeaderCheck.h),
    // not by libzip's all-or-nothing ZIP_CHECKCONS.
    const int flags = create ? ZIP_CREATE : 0;
    // libzip writes a temporary file beside the path and renames it over the
    // path, which would put a file in a link's place: it gets the target.
    const std::string written = followLinks(path);
    // zip_open's own steps, which keep the system's error number.
    zip_error_t error;
    zip_error_init(&error);
    FileIdentity identity;
    JournalFinding journal;
    za = openReading(written, flags, writes, error, identity, journal);
    PrefixedOpen shifted;
    if (za == nullptr) {
        Outcome refused = failedWith(error);
        if (isFolder(written)) {
            return folderRefused(std::move(refused));
        }
        // Never written, such an archive has no journal to read it through.
        shifted = journal.view == nullptr ? openPastPrefix(written, refused.reason->libzipError) : PrefixedOpen{};
        if (shifted.za == nullptr) {
            const JournalState beside = journal.state;
            opened.journal = std::move(journal);
            return refusal(std::move(refused), check, written, beside);
        }
        za = shifted.za;
    } else {
        zip_error_fini(&error);
    }
    // Read as libzip read it: through the journal's view when one waits.
    const auto findings = [&] {
        zip_source_t* view = journal.view != nullptr ? journalViewSource(journal.view, nullptr) : nullptr;
        return view != nullptr ? checkLocalHeadersThrough(za, view) : checkLocalHeaders(za, written, shifted.prefix);
    };
    const Outcome checked = checkedLayout(za, check, layout, findings);
    if (checked.failed()) {
        return checked;
    }
    opened = OpenedFile{
        za, written, shifted.za != nullptr ? ZIP_RDONLY : flags, identity, std::move(journal), shifted.prefix};
    za = nullptr;
    return Outcome{ErrorCode::NoError, std::nullopt};
}

} // namespace

Outcome openFile(const std::string& path, bool create, Archive::OpenCheck check, FileWrites* writes, OpenedFile& opened,
                 LayoutFindings& layout) {
    zip_t* za = nullptr;
    try {
        return openFileSteps(path, create, check, writes, opened, layout, za);
    } catch (const std::bad_alloc&) {
        // For a path's copy, a reason's text, the check of local headers.
        if (za != nullptr) {
            zip_discard(za);
        }
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
    }
}

Outcome openMemory(const char* bytes, std::size_t size, Archive::OpenCheck check, zip_t*& za, zip_source_t*& memory,
                   LayoutFindings& layout, std::uint64_t& prefix) {
    layout = LayoutFindings{};
    prefix = 0;
    // libzip frees the copy with the source, and writes into new memory of
    // its own.
    void* copy = size > 0 ? std::malloc(size) : nullptr;
    if (size > 0 && copy == nullptr) {
        return Outcome{ErrorCode::OutOfMemory, std::nullopt};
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
    za = source != nullptr ? zip_open_from_source(source, ZIP_CREATE, &error) : nullptr;
    PrefixedOpen shifted;
    if (za == nullptr) {
        Outcome refused = failedWith(error);
        // Read in place in the copy, which source keeps.
        shifted = source != nullptr ? openPastPrefix(static_cast<const char*>(copy), size, refused.reason->libzipError)
                                    : PrefixedOpen{};
        za = shifted.za;
        if (za == nullptr) {
            zip_source_free(source);
            addRecoveryHint(*refused.reason, refused.code, bytes, size);
            return refused;
        }
    } else {
        zip_error_fini(&error);
    }
    const Outcome checked = checkedLayout(
        za, check, layout, [&] { return checkLocalHeaders(za, bytes + shifted.prefix, size - shifted.prefix); });
    if (checked.failed()) {
        if (shifted.za != nullptr) {
            zip_source_free(source);
        }
        return checked;
    }
    // The handle of an archive read past its prefix holds a source of its
    // own over the copy.
    if (shifted.za == nullptr) {
        zip_source_keep(source);
    }
    memory = source;
    prefix = shifted.prefix;
    return Outcome{ErrorCode::NoError, std::nullopt};
}

Outcome readMemory(zip_source_t* memory, const std::function<bool(const char*, std::size_t)>& sink) {
    // libzip marks the source deleted when the archive lost every entry.
    if (zip_source_is_deleted(memory) != 0) {
        return Outcome{ErrorCode::NoError, std::nullopt};
    }
    if (zip_source_open(memory) != 0) {
        const ErrorReason reason = reasonOf(zip_source_error(memory));
        return Outcome{failure(reason.libzipError), reason};
    }
    Outcome result{ErrorCode::NoError, std::nullopt};
    char piece[65536];
    zip_int64_t n;
    while ((n = zip_source_read(memory, piece, sizeof piece)) > 0) {
        if (!sink(piece, static_cast<std::size_t>(n))) {
            result = Outcome{ErrorCode::WriteError, ErrorReason{}};
            break;
        }
    }
    if (n < 0) {
        const ErrorReason reason = reasonOf(zip_source_error(memory));
        result = Outcome{failure(reason.libzipError), reason};
    }
    zip_source_close(memory);
    return result;
}

} // namespace Zip::detail
