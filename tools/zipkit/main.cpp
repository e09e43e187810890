// zipkit: list, read, extract and change zip archives from the command line.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "zip/Archive.h"
#include "zip/Version.h"

#include "Extract.h"
#include "Names.h"

namespace {

namespace fs = std::filesystem;
using Zip::Archive;
using Zip::ArchiveIterator;
using Zip::Buffer;
using Zip::ErrorCode;

constexpr int exitSuccess = 0;
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

struct Options {
    std::string archive;
    std::vector<std::string> entries;
    std::vector<std::string> paths;
    std::string folder = ".";
    std::string entryName;
    std::string oldName;
    std::string newName;
    std::string commentText;
    bool names = false;
    bool overwrite = false;
    bool replace = false;
    bool removeComment = false;
};

void report(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "zipkit: %s: %s\n", what.c_str(), reason.c_str());
}

void report(const std::string& what, ErrorCode error) {
    report(what, error.toString());
}

// One line on standard error, kept up to date while long work runs, and only
// when standard error is a terminal.
class Progress {
public:
    Progress(const char* verb, std::size_t total) : verb(verb), total(total), enabled(isatty(fileno(stderr)) != 0) {}
    ~Progress() {
        if (enabled && shown) {
            std::fprintf(stderr, "\r\033[K");
        }
    }

    void step(const std::string& name) {
        ++done;
        if (!enabled) {
            return;
        }
        const std::time_t now = std::time(nullptr);
        if (now == last && done != total) {
            return;
        }
        last = now;
        shown = true;
        std::fprintf(stderr, "\r\033[K%s %zu/%zu %s", verb, done, total, name.substr(0, 60).c_str());
        std::fflush(stderr);
    }

    // Replaces the line with a message that stays until the work ends.
    void note(const std::string& message) {
        if (enabled) {
            shown = true;
            std::fprintf(stderr, "\r\033[K%s", message.c_str());
            std::fflush(stderr);
        }
    }

private:
    const char* verb;
    std::size_t total;
    std::size_t done = 0;
    std::time_t last = 0;
    bool enabled;
    bool shown = false;
};

bool openArchive(Archive& archive, const std::string& path, bool create) {
    const ErrorCode error = archive.open(path, create);
    if (error != ErrorCode::NoError) {
        report(path, error);
        return false;
    }
    return true;
}

// Writes the archive; a failed write is the command's failure.
int closeArchive(Archive& archive, const std::string& path) {
    const ErrorCode error = archive.close();
    if (error != ErrorCode::NoError) {
        report(path, error);
        return exitFailure;
    }
    return exitSuccess;
}

std::vector<ArchiveIterator> liveEntries(const Archive& archive) {
    std::vector<ArchiveIterator> entries;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        entries.push_back(it);
    }
    return entries;
}

// The named entries, or every live entry when none is named. Names that no
// entry has are reported.
bool selectEntries(const Archive& archive, const Options& options, std::vector<ArchiveIterator>& selected) {
    if (options.entries.empty()) {
        selected = liveEntries(archive);
        return true;
    }
    bool found = true;
    for (const std::string& name : options.entries) {
        const ArchiveIterator it = archive.find(name);
        if (it.isValid()) {
            selected.push_back(it);
        } else {
            report(options.archive + ": " + name, ErrorCode(ErrorCode::NoSuchFile));
            found = false;
        }
    }
    return found;
}

std::string localTime(std::time_t time) {
    std::tm parts{};
#if defined(_WIN32)
    localtime_s(&parts, &time);
#else
    localtime_r(&time, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    return text;
}

int runList(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    int status = exitSuccess;
    if (options.names) {
        for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            std::printf("%s\n", archive.getName(it).c_str());
        }
        return status;
    }
    std::printf("%12s %12s  %-16s  %s\n", "Size", "Compressed", "Modified", "Name");
    unsigned long long size = 0;
    unsigned long long compressed = 0;
    unsigned count = 0;
    for (ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
        Zip::EntryInfo info;
        const ErrorCode error = archive.stat(it, info);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + archive.getName(it), error);
            status = exitFailure;
            continue;
        }
        std::printf("%12llu %12llu  %-16s  %s\n", static_cast<unsigned long long>(info.size),
                    static_cast<unsigned long long>(info.compressedSize), localTime(info.modified).c_str(),
                    info.name.c_str());
        size += info.size;
        compressed += info.compressedSize;
        ++count;
    }
    std::printf("%12llu %12llu  %-16s  %u %s\n", size, compressed, "", count, count == 1 ? "entry" : "entries");
    const std::string comment = archive.getArchiveComment();
    if (!comment.empty()) {
        std::printf("Comment: %s\n", comment.c_str());
    }
    return status;
}

int runCat(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    int status = exitSuccess;
    const auto toStandardOutput = [](const char* bytes, std::size_t size) {
        return std::fwrite(bytes, 1, size, stdout) == size;
    };
    for (const std::string& name : options.entries) {
        const ArchiveIterator it = archive.find(name);
        const ErrorCode error =
            it.isValid() ? archive.readChunks(it, toStandardOutput) : ErrorCode(ErrorCode::NoSuchFile);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + name, error);
            status = exitFailure;
        }
    }
    if (std::fflush(stdout) != 0) {
        report("standard output", "write failed");
        status = exitFailure;
    }
    return status;
}

int runExtract(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    int status = selectEntries(archive, options, selected) ? exitSuccess : exitFailure;
    const zipkit::Extractor extractor(fs::u8path(options.folder), options.overwrite);
    Progress progress("extracting", selected.size());
    for (const ArchiveIterator& it : selected) {
        const std::string name = archive.getName(it);
        const std::string what = options.archive + ": " + name;
        progress.step(name);
        std::vector<std::string> parts;
        std::string reason;
        if (!zipkit::safeNameParts(name, parts, reason)) {
            report(what, "not extracted: " + reason);
            status = exitFailure;
            continue;
        }
        if (zipkit::isFolderName(name)) {
            if (!extractor.makeFolder(parts, reason)) {
                report(what, reason);
                status = exitFailure;
            }
            continue;
        }
        Zip::EntryInfo info;
        const ErrorCode error = archive.stat(it, info);
        if (error != ErrorCode::NoError) {
            report(what, error);
            status = exitFailure;
            continue;
        }
        // Streamed, so an entry of any size needs no more memory than a piece.
        const auto fill = [&](std::FILE* out, std::string& failure) {
            ErrorCode read = archive.readChunks(
                it, [out](const char* bytes, std::size_t size) { return std::fwrite(bytes, 1, size, out) == size; });
            if (read != ErrorCode::NoError) {
                failure = read.toString();
            }
            return read == ErrorCode::NoError;
        };
        if (!extractor.writeFile(parts, info.modified, fill, reason)) {
            report(what, reason);
            status = exitFailure;
        }
    }
    return status;
}

// What an add puts into the archive: the entry name and the file or folder
// it comes from.
struct Addition {
    std::string name;
    fs::path source;
    bool folder;
};

// Whether folder is inner or one of the folders that hold it.
bool holds(const fs::path& folder, const fs::path& inner) {
    auto part = inner.begin();
    for (const auto& step : folder) {
        if (part == inner.end() || *part != step) {
            return false;
        }
        ++part;
    }
    return true;
}

bool collectAdditions(const Options& options, std::vector<Addition>& additions) {
    // The archive never goes into itself when a folder holding it is added.
    std::error_code ignored;
    const fs::path archivePath = fs::u8path(options.archive);
    auto isArchive = [&](const fs::path& path) { return fs::equivalent(path, archivePath, ignored); };
    bool ok = true;
    for (const std::string& given : options.paths) {
        const fs::path path = fs::u8path(given);
        std::error_code error;
        const auto status = fs::status(path, error);
        std::string name;
        if (!options.entryName.empty()) {
            name = options.entryName;
        } else if (!zipkit::entryNameForPath(path, name)) {
            report(given, "cannot name an entry after a path that climbs with ..");
            ok = false;
            continue;
        }
        if (fs::is_regular_file(status)) {
            additions.push_back({name, path, false});
            continue;
        }
        if (!fs::is_directory(status) || !options.entryName.empty()) {
            report(given, fs::exists(status) ? "not a regular file or folder" : ErrorCode(ErrorCode::NoSuchFile).toString());
            ok = false;
            continue;
        }
        additions.push_back({name + "/", path, true});
        std::vector<Addition> inside;
        // Links are followed, as Info-ZIP zip does, except a link to a folder
        // that holds it, which would loop.
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::follow_directory_symlink, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            const fs::path relative = it->path().lexically_relative(path);
            const std::string entry = name + "/" + relative.generic_u8string();
            const auto entryStatus = it->status(error);
            if (fs::is_directory(entryStatus)) {
                if (it->is_symlink(ignored) && holds(fs::canonical(it->path(), ignored),
                                                     fs::canonical(it->path().parent_path(), ignored))) {
                    report(it->path().u8string(), "link to a folder that holds it, not followed");
                    it.disable_recursion_pending();
                    continue;
                }
                inside.push_back({entry + "/", it->path(), true});
            } else if (fs::is_regular_file(entryStatus) && !isArchive(it->path())) {
                inside.push_back({entry, it->path(), false});
            } else if (!fs::is_directory(entryStatus) && !fs::is_regular_file(entryStatus)) {
                report(it->path().u8string(), "not a regular file, skipped");
            }
            error.clear();
        }
        if (error) {
            report(given, error.message());
            ok = false;
        }
        std::sort(inside.begin(), inside.end(), [](const Addition& a, const Addition& b) { return a.name < b.name; });
        additions.insert(additions.end(), inside.begin(), inside.end());
    }
    return ok;
}

int runAdd(const Options& options) {
    if (!options.entryName.empty() && options.paths.size() != 1) {
        report("add", "--as names the entry of a single file");
        return exitUsage;
    }
    std::vector<Addition> additions;
    if (!collectAdditions(options, additions)) {
        return exitFailure;
    }
    Archive archive;
    if (!openArchive(archive, options.archive, true)) {
        return exitFailure;
    }
    // Check every name first, so a refused add writes nothing at all.
    bool ok = true;
    for (const Addition& addition : additions) {
        if (archive.exists(addition.name) && !options.replace && !addition.folder) {
            report(options.archive + ": " + addition.name, ErrorCode(ErrorCode::FileExists));
            ok = false;
        }
    }
    if (!ok) {
        return exitFailure;
    }
    Progress progress("adding", additions.size());
    for (const Addition& addition : additions) {
        progress.step(addition.name);
        const ArchiveIterator existing = archive.find(addition.name);
        if (addition.folder && existing.isValid()) {
            continue;
        }
        const Buffer content = addition.folder ? Buffer() : Buffer::createFromFile(addition.source.u8string());
        const ErrorCode error =
            existing.isValid() ? archive.replace(existing, content) : archive.add(addition.name, content);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + addition.name, error);
            archive.unchangeAll();
            return exitFailure;
        }
    }
    // The files are read and compressed now, while the archive is written.
    progress.note("writing " + options.archive);
    return closeArchive(archive, options.archive);
}

int runRemove(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    std::vector<ArchiveIterator> selected;
    if (!selectEntries(archive, options, selected)) {
        return exitFailure;
    }
    for (const ArchiveIterator& it : selected) {
        const ErrorCode error = archive.remove(it);
        if (error != ErrorCode::NoError) {
            report(options.archive + ": " + archive.getName(it), error);
            archive.unchangeAll();
            return exitFailure;
        }
    }
    return closeArchive(archive, options.archive);
}

int runMove(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    const ArchiveIterator it = archive.find(options.oldName);
    const ErrorCode error = it.isValid() ? archive.rename(it, options.newName) : ErrorCode(ErrorCode::NoSuchFile);
    if (error != ErrorCode::NoError) {
        report(options.archive + ": " + options.oldName, error);
        return exitFailure;
    }
    return closeArchive(archive, options.archive);
}

int runComment(const Options& options, bool set) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    const bool ofEntry = !options.entries.empty();
    const std::string what = options.archive + (ofEntry ? ": " + options.entries.front() : "");
    const ArchiveIterator it = ofEntry ? archive.find(options.entries.front()) : archive.end();
    if (ofEntry && !it.isValid()) {
        report(what, ErrorCode(ErrorCode::NoSuchFile));
        return exitFailure;
    }
    if (!set && !options.removeComment) {
        const std::string comment = ofEntry ? archive.getComment(it) : archive.getArchiveComment();
        if (!comment.empty()) {
            std::printf("%s\n", comment.c_str());
        }
        return exitSuccess;
    }
    ErrorCode error;
    if (options.removeComment) {
        error = ofEntry ? archive.removeComment(it) : archive.removeArchiveComment();
    } else {
        error = ofEntry ? archive.setComment(it, options.commentText) : archive.setArchiveComment(options.commentText);
    }
    if (error != ErrorCode::NoError) {
        report(what, error);
        return exitFailure;
    }
    return closeArchive(archive, options.archive);
}

int runTest(const Options& options) {
    Archive archive;
    if (!openArchive(archive, options.archive, false)) {
        return exitFailure;
    }
    const std::vector<ArchiveIterator> entries = liveEntries(archive);
    std::size_t bad = 0;
    {
        Progress progress("testing", entries.size());
        for (const ArchiveIterator& it : entries) {
            const std::string name = archive.getName(it);
            progress.step(name);
            const ErrorCode error = archive.readChunks(it, [](const char*, std::size_t) { return true; });
            if (error != ErrorCode::NoError) {
                report(options.archive + ": " + name, error);
                ++bad;
            }
        }
    }
    if (bad != 0) {
        std::printf("%s: %zu of %zu entries bad\n", options.archive.c_str(), bad, entries.size());
        return exitFailure;
    }
    std::printf("%s: %zu entries, no errors\n", options.archive.c_str(), entries.size());
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // Opening an archive converts every entry's time; with TZ unset glibc
    // checks /etc/localtime at each conversion. The same zone, read once.
    setenv("TZ", ":/etc/localtime", 0);
#endif
    CLI::App app{"zipkit " ZIPKIT_VERSION_STRING ": list, read, extract and change zip archives", "zipkit"};
    app.set_version_flag("--version", "zipkit " ZIPKIT_VERSION_STRING);
    app.require_subcommand(1);
    app.failure_message([](const CLI::App*, const CLI::Error& error) {
        return std::string("zipkit: ") + error.what() + "\nRun 'zipkit --help' for more information.\n";
    });

    Options options;
    bool setComment = false;

    // The dispatch table: each subcommand's parser and what it runs.
    std::vector<std::pair<CLI::App*, std::function<int()>>> commands;
    auto command = [&](const char* name, const char* description, std::function<int()> run) {
        CLI::App* sub = app.add_subcommand(name, description);
        commands.emplace_back(sub, std::move(run));
        sub->add_option("archive", options.archive, "The zip archive")->required();
        return sub;
    };

    CLI::App* list = command("list", "List the entries with sizes and times, then the archive comment",
                             [&] { return runList(options); });
    list->add_flag("--names", options.names, "Only the names, one per line");

    CLI::App* cat = command("cat", "Write entries' contents to standard output", [&] { return runCat(options); });
    cat->add_option("entries", options.entries, "Entry names")->required();

    CLI::App* extract = command("extract", "Write entries below a folder, never outside it",
                                [&] { return runExtract(options); });
    extract->add_option("entries", options.entries, "Entry names (default: all)");
    extract->add_option("-d,--dir", options.folder, "Target folder (default: the current folder)");
    extract->add_flag("--overwrite", options.overwrite, "Replace files that already exist");

    CLI::App* add = command("add", "Add files and folders (recursively), creating the archive if needed",
                            [&] { return runAdd(options); });
    add->add_option("paths", options.paths, "Files and folders")->required();
    add->add_option("--as", options.entryName, "Entry name for a single file");
    add->add_flag("--replace", options.replace, "Replace entries that already exist");

    CLI::App* rm = command("rm", "Remove entries", [&] { return runRemove(options); });
    rm->add_option("entries", options.entries, "Entry names")->required();

    CLI::App* mv = command("mv", "Rename an entry", [&] { return runMove(options); });
    mv->add_option("old", options.oldName, "Current name")->required();
    mv->add_option("new", options.newName, "New name")->required();

    CLI::App* comment = command("comment", "Print, set or remove the archive's or an entry's comment",
                                [&] { return runComment(options, setComment); });
    comment->add_option("entry", options.entries, "Entry name (default: the archive)")->expected(0, 1);
    CLI::Option* set = comment->add_option("--set", options.commentText, "Set the comment to TEXT");
    CLI::Option* remove = comment->add_flag("--remove", options.removeComment, "Remove the comment");
    set->excludes(remove);

    command("test", "Read every entry and check its CRC", [&] { return runTest(options); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? exitSuccess : exitUsage;
    }
    setComment = set->count() > 0;
    for (const auto& [sub, run] : commands) {
        if (sub->parsed()) {
            return run();
        }
    }
    return exitUsage;
}
