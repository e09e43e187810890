#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zip/Archive.h"
#include "zip/Buffer.h"

#include "Commands.h"
#include "Entries.h"
#include "Escape.h"
#include "MethodNames.h"
#include "Names.h"
#include "Password.h"
#include "Progress.h"
#include "Report.h"
#include "Walk.h"

namespace zipkit {

namespace {

namespace fs = std::filesystem;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

struct AddOptions {
    std::string archive;
    std::vector<std::string> paths;
    std::string entryName;
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    bool replace = false;
    bool update = false;
    bool freshen = false;
    Verbosity verbosity = Verbosity::Normal;
    bool follow = false;
    unsigned threads = 0;
    int level = 6;
    std::string method = "deflate";
    bool compressAll = false;
    bool encrypt = false;
    std::string encryption;
    bool rewrite = false;
    // Filled from the options before anything is added.
    Zip::CompressionMethod compression = Zip::CompressionMethod::Deflate;
    Zip::EncryptionMethod encryptionMethod = Zip::EncryptionMethod::None;
    // The run's one copy (see passwordFor), when encrypting.
    const std::string* password = nullptr;
};

// Files of these types are compressed already: deflate would gain nothing
// and cost time, so they are stored, as zip -n does.
bool compressedAlready(const std::string& name) {
    static const char* const suffixes[] = {".zip", ".jar", ".png", ".jpg", ".jpeg", ".gif", ".webp",
                                           ".mp3", ".mp4", ".mkv", ".gz",  ".bz2", ".xz",   ".zst",
                                           ".7z",  ".rar", ".docx", ".xlsx", ".pptx", ".odt"};
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(std::begin(suffixes), std::end(suffixes), [&lower](const char* suffix) {
        const std::string tail = suffix;
        return lower.size() > tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
    });
}

// Turns the method, level and encryption options, whose names the parser
// checked, into the library's terms; false, reported, for one that the linked
// libzip cannot write.
bool settle(AddOptions& options) {
    using Zip::CompressionMethod;
    CompressionMethod method = CompressionMethod::Deflate;
    compressionNamed(options.method, method);
    options.compression = options.level == 0 ? CompressionMethod::Store : method;
    if (!Archive::isCompressionSupported(options.compression)) {
        report("add", "--method " + options.method + ": the libzip zipkit is linked with cannot write it");
        return false;
    }
    if (!options.encrypt && options.encryption.empty()) {
        return true;
    }
    const std::string chosen = options.encryption.empty() ? "aes256" : options.encryption;
    Zip::EncryptionMethod encryption = Zip::EncryptionMethod::Aes256;
    encryptionNamed(chosen, encryption);
    if (!Archive::isEncryptionSupported(encryption)) {
        report("add", "--encryption " + chosen + ": the libzip zipkit is linked with cannot write it");
        return false;
    }
    options.encryptionMethod = encryption;
    if (encryption == Zip::EncryptionMethod::Traditional) {
        note(options.verbosity, "add",
             "zipcrypto is weak: anyone holding the archive can recover the files without the password; "
             "use AES (the default) unless the reader cannot");
    }
    options.password = passwordFor(true);
    if (options.password == nullptr) {
        return false;
    }
    if (options.password->empty()) {
        report("add", "--encrypt needs a password: set ZIPKIT_PASSWORD or run on a terminal to be asked");
        return false;
    }
    return true;
}

enum class Change { Add, Replace, Keep };

// "-" as the archive: it is made in memory and written to standard output.
bool toStandardOutput(const AddOptions& options) {
    return options.archive == "-";
}

// "-" as the one path: the entry's content comes from standard input.
bool fromStandardInput(const AddOptions& options) {
    return options.paths.size() == 1 && options.paths.front() == "-";
}

// Standard input a piece at a time, while the archive is written, so that
// content of any size is never held whole.
std::ptrdiff_t readStandardInput(char* bytes, std::size_t room) {
    const std::size_t read = std::fread(bytes, 1, room, stdin);
    return read == 0 && std::ferror(stdin) != 0 ? -1 : static_cast<std::ptrdiff_t>(read);
}

// Opens the archive to add to: the file, locked against other writers of it,
// or an empty one in memory for standard output.
bool openTarget(ArchiveLock& lock, Archive& archive, const AddOptions& options) {
    if (!toStandardOutput(options)) {
        return openArchiveToChange(lock, archive, options.archive, true, options.verbosity);
    }
    if (refuseTerminalOutput()) {
        return false;
    }
    const ErrorCode error = archive.openFromMemory("");
    if (error != ErrorCode::NoError) {
        report("standard output", archive, error);
        return false;
    }
    return true;
}

// Writes the archive, and the bytes of one made in memory to standard output.
int finish(Archive& archive, ArchiveLock& lock, const AddOptions& options) {
    return toStandardOutput(options) ? closeToStandardOutput(archive) : closeArchive(archive, options.archive, lock, options.verbosity);
}

// Whether the file differs from the entry made of it: another size, or a
// time newer than the entry's. Zip times count in steps of two seconds,
// rounded down, so a file up to two seconds newer is the same file.
bool differs(Archive& archive, const ArchiveIterator& entry, const Addition& addition) {
    Zip::EntryInfo info;
    std::error_code error;
    const auto size = fs::file_size(addition.source, error);
    if (archive.stat(entry, info) != ErrorCode::NoError || error) {
        return true; // Replaced, so that writing the archive reports what is wrong.
    }
    return size != info.size || addition.modified - info.modified >= 2;
}

// Whether the link differs from the entry made of it: no link entry, another
// target, or a time newer than the entry's, as for a file.
bool linkDiffers(Archive& archive, const ArchiveIterator& entry, const Addition& addition) {
    Zip::EntryInfo info;
    Buffer target;
    if (archive.stat(entry, info) != ErrorCode::NoError || info.kind != Zip::EntryInfo::Kind::SymbolicLink ||
        archive.read(entry, target) != ErrorCode::NoError) {
        return true;
    }
    return target.view() != addition.target || addition.modified - info.modified >= 2;
}

Change changeFor(Archive& archive, const ArchiveIterator& existing, const Addition& addition,
                 const AddOptions& options) {
    if (!existing.isValid()) {
        return options.freshen ? Change::Keep : Change::Add;
    }
    if (addition.kind == Addition::Kind::Folder) {
        return Change::Keep;
    }
    if ((options.update || options.freshen) && addition.kind == Addition::Kind::File) {
        return differs(archive, existing, addition) ? Change::Replace : Change::Keep;
    }
    if ((options.update || options.freshen) && addition.kind == Addition::Kind::Link) {
        return linkDiffers(archive, existing, addition) ? Change::Replace : Change::Keep;
    }
    return Change::Replace;
}

// Without --replace, --update or --freshen an existing entry is an error,
// found before anything changes, so a refused add writes nothing at all.
bool mayAdd(const Archive& archive, const AddOptions& options, const std::vector<Addition>& additions) {
    if (options.replace || options.update || options.freshen) {
        return true;
    }
    std::size_t existing = 0;
    for (const Addition& addition : additions) {
        if (addition.kind != Addition::Kind::Folder && archive.exists(addition.name)) {
            report(options.archive + ": " + addition.name, ErrorCode(ErrorCode::FileExists));
            ++existing;
        }
    }
    if (existing != 0) {
        note(options.verbosity, options.archive,
             std::to_string(existing) + (existing == 1 ? " entry exists" : " entries exist") +
                 "; --update replaces those whose files changed, --replace all of them");
    }
    return existing == 0;
}

// Gives the archive the addition's entry, as change says.
ErrorCode putEntry(Archive& archive, const ArchiveIterator& existing, Change change, const Addition& addition) {
    const bool replacing = change == Change::Replace;
    switch (addition.kind) {
    case Addition::Kind::File: {
        const Buffer content = Buffer::createFromFile(addition.source.u8string());
        return replacing ? archive.replace(existing, content) : archive.add(addition.name, content);
    }
    case Addition::Kind::StandardInput:
        return replacing ? archive.replace(existing, readStandardInput) : archive.add(addition.name, readStandardInput);
    case Addition::Kind::Folder:
        return archive.add(addition.name, Buffer());
    case Addition::Kind::Link: {
        const ErrorCode removed = replacing ? archive.remove(existing) : ErrorCode(ErrorCode::NoError);
        return removed == ErrorCode::NoError ? archive.addSymbolicLink(addition.name, addition.target) : removed;
    }
    }
    return ErrorCode::InvalidArgument;
}

// The compression and encryption the options ask of new content.
ErrorCode settleContent(Archive& archive, const ArchiveIterator& entry, const Addition& addition,
                        const AddOptions& options) {
    ErrorCode error;
    if (!options.compressAll && options.compression != Zip::CompressionMethod::Store &&
        compressedAlready(addition.name)) {
        error = archive.setCompression(entry, Zip::CompressionMethod::Store);
    }
    if (error == ErrorCode::NoError && options.encryptionMethod != Zip::EncryptionMethod::None) {
        error = archive.setEncryption(entry, options.encryptionMethod, *options.password);
    }
    return error;
}

// Puts one addition into the archive as change says, with its mode (a
// file's own comes from the file as the archive is written) and time
// (standard input's is the time of the add).
ErrorCode addOne(Archive& archive, const ArchiveIterator& existing, Change change, const Addition& addition,
                 const AddOptions& options) {
    ErrorCode error = putEntry(archive, existing, change, addition);
    if (error != ErrorCode::NoError) {
        return error;
    }
    const bool content = addition.kind == Addition::Kind::File || addition.kind == Addition::Kind::StandardInput;
    const ArchiveIterator entry = change == Change::Replace && content ? existing : archive.rbegin();
    error = content ? settleContent(archive, entry, addition, options) : archive.setMode(entry, addition.mode);
    if (error != ErrorCode::NoError || addition.kind == Addition::Kind::StandardInput) {
        return error;
    }
    return archive.setModified(entry, addition.modified);
}

// Puts each addition into the archive as a pending change, counted in
// staged; false when one was refused, reported. A file that became
// unreadable since the walk is reported, counted in skipped and left out.
bool stage(Archive& archive, const std::vector<Addition>& additions, const AddOptions& options, Progress& progress,
           std::size_t& staged, std::size_t& skipped) {
    for (const Addition& addition : additions) {
        progress.step(addition.name);
        const ArchiveIterator existing = archive.find(addition.name);
        const Change change = changeFor(archive, existing, addition, options);
        if (change == Change::Keep) {
            continue;
        }
        ++staged;
        if (options.verbosity == Verbosity::Verbose) {
            // The archive itself may be going to standard output.
            std::fprintf(toStandardOutput(options) ? stderr : stdout, "%s: %s\n",
                         change == Change::Add ? "adding" : "replacing", printable(addition.name).c_str());
        }
        const ErrorCode error = addOne(archive, existing, change, addition, options);
        const std::string unreadable =
            error != ErrorCode::NoError && addition.kind == Addition::Kind::File ? whyUnreadable(addition.source) : "";
        if (!unreadable.empty()) {
            report(addition.source.u8string(), unreadable + "; not added");
            ++skipped;
        } else if (error != ErrorCode::NoError) {
            report(options.archive + ": " + addition.name, archive, error);
            return false;
        }
    }
    return true;
}

// After a failed write: libzip's reason names no file, so each file that
// can no longer be read (removed while the archive was written, say) is named.
void nameFilesGone(const std::vector<Addition>& additions) {
    for (const Addition& addition : additions) {
        if (addition.kind == Addition::Kind::File) {
            const std::string reason = whyUnreadable(addition.source);
            if (!reason.empty()) {
                report(addition.source.u8string(), reason);
            }
        }
    }
}

// What the arguments ask that cannot be done, found before any path is
// looked at: the exit status, reported, or exitSuccess when there is none.
int refusal(const AddOptions& options, const fs::path& archivePath) {
    if (!options.entryName.empty() && options.paths.size() != 1) {
        report("add", "--as names the entry of a single file");
        return exitUsage;
    }
    if (options.paths.size() > 1 && std::count(options.paths.begin(), options.paths.end(), "-") != 0) {
        report("add", "- (standard input) is the only path of an add; ./- names a file called -");
        return exitUsage;
    }
    if (fromStandardInput(options) && options.entryName.empty()) {
        report("add", "- (standard input) needs --as NAME, the entry's name");
        return exitUsage;
    }
    std::string unfit;
    if (!options.entryName.empty() && !isExtractableName(options.entryName, unfit)) {
        report("--as " + printable(options.entryName), unfit);
        return exitFailure;
    }
    std::error_code missing;
    if (options.freshen && (toStandardOutput(options) || !fs::exists(archivePath, missing))) {
        // As zip -f: only entries that exist are freshened.
        report(options.archive, "nothing to freshen: no such archive");
        return exitNothingToDo;
    }
    return exitSuccess;
}

// The additions the arguments ask for: standard input's one entry, or what
// the walk of the paths finds; false, reported, when the walk failed.
bool collect(const AddOptions& options, const fs::path& archivePath, std::vector<Addition>& additions,
             std::size_t& skipped) {
    if (fromStandardInput(options)) {
        useBinaryStandardInput();
        Addition content;
        content.name = options.entryName;
        content.kind = Addition::Kind::StandardInput;
        additions.push_back(content);
        return true;
    }
    const AdditionRules rules{options.entryName, archivePath,
                              NameFilter(options.include, options.exclude), options.verbosity, options.follow};
    return collectAdditions(options.paths, rules, additions, skipped);
}

// Writes the staged changes, showing how far the write is.
int write(Archive& archive, ArchiveLock& lock, const AddOptions& options, Progress& progress,
          const std::vector<Addition>& additions, std::size_t skipped) {
    // The files are read and compressed now, while the archive is written.
    const std::string writing = "writing " + options.archive;
    progress.note(writing);
    const std::size_t entries = archive.size();
    archive.setProgressCallback([&](double done) { progress.share(writing, done, entries); });
    const int status = finish(archive, lock, options);
    archive.setProgressCallback(nullptr);
    if (status != exitSuccess) {
        nameFilesGone(additions);
        return status;
    }
    return skipped != 0 ? exitSkipped : exitSuccess;
}

// An update or freshen that found nothing new writes nothing and says so,
// as zip -u does.
bool nothingNew(const AddOptions& options, std::size_t staged) {
    if (staged != 0 || !(options.update || options.freshen)) {
        return false;
    }
    report(options.archive,
           std::string(options.update ? "nothing to update" : "nothing to freshen") + ": every entry is up to date");
    return true;
}

int runAdd(AddOptions& options) {
    // Nothing stands for an archive on standard output, so nothing is left out for it.
    const fs::path archivePath = toStandardOutput(options) ? fs::path() : fs::u8path(options.archive);
    if (const int refused = refusal(options, archivePath); refused != exitSuccess) {
        return refused;
    }
    std::vector<Addition> additions;
    std::size_t skipped = 0;
    if (!collect(options, archivePath, additions, skipped)) {
        return exitFailure;
    }
    if (additions.empty()) {
        report(options.archive, skipped != 0 ? "nothing to add: every path given is left out or not added"
                                             : "nothing to add: every path given is left out");
        return skipped != 0 ? exitSkipped : exitNothingToDo;
    }
    ArchiveLock lock;
    Archive archive;
    archive.setCompressionThreads(options.threads);
    archive.setAppendInPlace(!options.rewrite);
    if (!settle(options)) {
        return exitFailure;
    }
    const int level = options.compression == Zip::CompressionMethod::Store ? 0 : options.level;
    if (const ErrorCode error = archive.setDefaultCompression(options.compression, level);
        error != ErrorCode::NoError) {
        report("add", archive, error);
        return exitFailure;
    }
    if (!openTarget(lock, archive, options)) {
        return exitFailure;
    }
    if (!mayAdd(archive, options, additions)) {
        return exitFailure;
    }
    Progress progress("adding", additions.size(), options.verbosity);
    std::size_t staged = 0;
    if (!stage(archive, additions, options, progress, staged, skipped)) {
        archive.unchangeAll();
        return exitFailure;
    }
    if (nothingNew(options, staged)) {
        return skipped != 0 ? exitSkipped : exitNothingToDo;
    }
    return write(archive, lock, options, progress, additions, skipped);
}

} // namespace

Subcommand registerAdd(CLI::App& app) {
    auto options = std::make_shared<AddOptions>();
    CLI::App* parser =
        app.add_subcommand("add", "Add files and folders (recursively), creating the archive if needed");
    parser->add_option("archive", options->archive, "The zip archive; - writes it to standard output")->required();
    parser->add_option("paths", options->paths, "Files and folders; - reads one entry from standard input (with --as)")
        ->required();
    parser->add_option("--as", options->entryName, "Entry name for a single file, or for standard input");
    parser->add_option("-i,--include", options->include, "Add only entries matching PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    parser->add_option("-x,--exclude", options->exclude, "Leave out entries matching PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    CLI::Option* replace = parser->add_flag("--replace", options->replace, "Replace entries that already exist");
    CLI::Option* update = parser->add_flag(
        "-u,--update", options->update, "Add new files; replace entries whose files are newer or another size");
    CLI::Option* freshen =
        parser->add_flag("--freshen", options->freshen, "Like --update, but add no new entries");
    replace->excludes(update)->excludes(freshen);
    update->excludes(freshen);
    addVerbosity(*parser, options->verbosity);
    addRewrite(*parser, options->rewrite);
    parser->add_flag("--follow", options->follow,
                     "Store what symbolic links point to instead of the links themselves");
    addThreads(*parser, options->threads, "Threads that compress (default: one per core)");
    for (int level = 0; level <= 9; ++level) {
        // --method speaks for them in the help.
        parser->add_flag_callback("-" + std::to_string(level), [options, level] { options->level = level; })
            ->group("");
    }
    parser
        ->add_option("--method", options->method,
                     "Compress with " + oneOf(compressionNames()) +
                         " (those the linked libzip writes), deflate unless given; the level is -0 (store) to -9 "
                         "(smallest), -6 unless given")
        ->type_name("METHOD")
        ->check(isCompressionName());
    parser->add_flag("--compress-all", options->compressAll,
                     "Compress files of already-compressed types (.zip .png .jpg .gz ...) too, which are "
                     "otherwise stored");
    parser->add_flag("--encrypt", options->encrypt,
                     "Encrypt the files added with AES-256; the password comes from ZIPKIT_PASSWORD or a prompt");
    parser
        ->add_option("--encryption", options->encryption,
                     "Encrypt with " + oneOf(encryptionNames()) + "; implies --encrypt")
        ->type_name("METHOD")
        ->check(isEncryptionName());
    return {parser, [options] { return runAdd(*options); }};
}

} // namespace zipkit
