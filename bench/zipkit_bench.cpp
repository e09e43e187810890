// Each workload through zipkit and through a raw libzip loop doing the same
// work on the same input, so their ratio is measured in one run.
//
// The corpora come from bench/make_corpus.py; ZIPKIT_BENCH_CORPUS names their
// folder (default build/bench-corpus).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <zip.h>

#include "zip/Archive.h"
#include "zip/EntryStream.h"

namespace {

namespace fs = std::filesystem;

// Has the type of zip_fread's length parameter, so it passes without a cast, and is a compile-time
// constant because it also bounds the stack array in readRaw.
constexpr zip_uint64_t chunkSize = 16384;

std::string corpusFolder() {
    // getenv gives null for an unset variable, and a std::string can't be built from null, so the
    // fallback is picked while both choices are still plain pointers. The relative fallback
    // resolves against the working directory, so the program then has to be started where that
    // path exists.
    const char* folder = std::getenv("ZIPKIT_BENCH_CORPUS");
    return folder != nullptr ? folder : "build/bench-corpus";
}

std::string corpus(const std::string& name) {
    return corpusFolder() + "/" + name;
}

// Flags 0, as zipkit opens archives.
zip_t* openRaw(const std::string& path, int flags = 0) {
    // libzip has no handle to ask for an error when the open fails, so it reports the code through
    // this variable.
    int error = 0;
    zip_t* za = zip_open(path.c_str(), flags, &error);
    if (za == nullptr) {
        std::fprintf(stderr, "cannot open %s (libzip error %d)\n", path.c_str(), error);
        // Ending the process here lets callers use the returned handle without a null check. The
        // handle then belongs to the caller, who must end it with zip_close to write changes, or
        // with zip_discard to drop it without writing.
        std::exit(1);
    }
    return za;
}

// The raw loop the library is measured against: the string reserved once
// from the entry's size, then 16 KiB chunks appended.
std::string readRaw(zip_t* za, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_index(za, index, 0, &stat);
    std::string bytes;
    // stat.size is the uncompressed size, so the appends below don't reallocate as long as the
    // entry yields what its record says. For an entry of 40,000 bytes the loop appends 16,384,
    // 16,384 and 7,232 bytes, and the next read returns 0 and ends it.
    bytes.reserve(stat.size);
    zip_file_t* file = zip_fopen_index(za, index, 0);
    char chunk[chunkSize];
    zip_int64_t n;
    while ((n = zip_fread(file, chunk, chunkSize)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return bytes;
}

// The limit for a read into memory: one string sized once, read into directly.
std::string readRawSized(zip_t* za, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_index(za, index, 0, &stat);
    // The string is filled with zeros before zip_fread overwrites it, so this fill is part of the
    // time measured for the sized variant. In exchange there is no chunk buffer and no second
    // copy.
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(za, index, 0);
    zip_fread(file, bytes.data(), stat.size);
    zip_fclose(file);
    return bytes;
}

// Opens, reads and closes the archive inside the timed loop, so the cost of parsing the directory
// is spread over all entries read. Bytes are summed as uncompressed content, which makes the
// reported rate comparable with readAllLibzip.
void readAllZipkit(benchmark::State& state, const std::string& path) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Zip::Archive archive;
        archive.open(path, false);
        for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            // A new buffer for each entry, matching the new string that readRaw returns on the
            // libzip side. Moving it out of the loop would let storage be reused and the two sides
            // would no longer do the same work.
            Zip::Buffer content;
            archive.read(it, content);
            bytes += content.size();
            benchmark::DoNotOptimize(content.data());
        }
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            // After SkipWithError the loop has to be left by hand, since the library only marks
            // the run as failed and the rest of the body would still execute.
            break;
        }
    }
    state.SetBytesProcessed(bytes);
}

void readAllLibzip(benchmark::State& state, const std::string& path) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        zip_t* za = openRaw(path);
        const zip_int64_t entries = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            const std::string content = readRaw(za, static_cast<zip_uint64_t>(i));
            bytes += static_cast<std::int64_t>(content.size());
            benchmark::DoNotOptimize(content.data());
        }
        // Nothing was changed, so the handle is dropped with zip_discard, which frees it without
        // the write step that zip_close stands for.
        zip_discard(za);
    }
    state.SetBytesProcessed(bytes);
}

// The archive is opened once before the loop, so only the read of the first entry is timed, unlike
// in readAllZipkit. The content buffer is made inside the loop, so its allocation counts in every
// iteration.
void readBigZipkit(benchmark::State& state, const std::string& path) {
    Zip::Archive archive;
    archive.open(path, false);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Zip::Buffer content;
        archive.read(archive.begin(), content);
        bytes += content.size();
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(bytes);
}

// One function for two baselines: with sized false the entry goes through the 16 KiB append loop,
// with sized true through the single direct read. Both read index 0, the counterpart of
// archive.begin() in readBigZipkit.
void readBigLibzip(benchmark::State& state, const std::string& path, bool sized) {
    zip_t* za = openRaw(path);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string content = sized ? readRawSized(za, 0) : readRaw(za, 0);
        bytes += static_cast<std::int64_t>(content.size());
        benchmark::DoNotOptimize(content.data());
    }
    zip_discard(za);
    state.SetBytesProcessed(bytes);
}

// One entry pulled into a caller's piece of this size, as a program reading
// with EntryStream or zip_fread does.
constexpr std::size_t pulledPiece = std::size_t{1} << 16;

void readPulledZipkit(benchmark::State& state, const std::string& path) {
    Zip::Archive archive;
    archive.open(path, false);
    // Allocated once outside the loop, so neither the allocation nor the page faults of its first
    // use recur per iteration. new char[] without parentheses leaves the 65,536 bytes
    // uninitialised, which is enough as only bytes just read are used.
    const std::unique_ptr<char[]> piece(new char[pulledPiece]);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Zip::EntryStream stream;
        stream.open(archive, archive.begin());
        // Declared outside the inner loop because its last value tells how the loop ended: 0 is
        // the end of the entry, a negative value a failed read. Testing only the loop condition
        // would make a failure look like a short entry.
        std::ptrdiff_t n = 0;
        while ((n = stream.read(piece.get(), pulledPiece)) > 0) {
            bytes += n;
            benchmark::DoNotOptimize(piece.get());
        }
        if (n < 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetBytesProcessed(bytes);
}

// The push path the pulled read is held to.
void readPushedZipkit(benchmark::State& state, const std::string& path) {
    Zip::Archive archive;
    archive.open(path, false);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // The content arrives in pieces whose size the archive picks, so no caller's buffer
        // appears here. Bytes are counted in the lambda, which makes the total directly comparable
        // with readPulledZipkit, where the same entry is copied into a 64 KiB piece.
        const Zip::ErrorCode result = archive.readChunks(archive.begin(), [&](const char* piece, std::size_t size) {
            bytes += static_cast<std::int64_t>(size);
            benchmark::DoNotOptimize(piece);
            return true;
        });
        if (result != Zip::ErrorCode::NoError) {
            state.SkipWithError("readChunks failed");
            break;
        }
    }
    state.SetBytesProcessed(bytes);
}

void readPulledLibzip(benchmark::State& state, const std::string& path) {
    zip_t* za = openRaw(path);
    const std::unique_ptr<char[]> piece(new char[pulledPiece]);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        // Opening the entry is inside the timed loop, as stream.open is in readPulledZipkit. A
        // zip_file_t reads forward from the start, so each iteration needs a new one.
        zip_file_t* file = zip_fopen_index(za, 0, 0);
        zip_int64_t n = 0;
        while ((n = zip_fread(file, piece.get(), pulledPiece)) > 0) {
            bytes += n;
            benchmark::DoNotOptimize(piece.get());
        }
        zip_fclose(file);
    }
    zip_discard(za);
    state.SetBytesProcessed(bytes);
}

void openZipkit(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        Zip::Archive archive;
        archive.open(path, false);
        // Asking for the number of entries gives the open a visible result, the same one
        // openLibzip takes from zip_get_num_entries, so both sides time open, count and release.
        benchmark::DoNotOptimize(archive.size());
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
}

void openLibzip(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        zip_t* za = openRaw(path);
        benchmark::DoNotOptimize(zip_get_num_entries(za, 0));
        zip_discard(za);
    }
}

void walkNamesZipkit(benchmark::State& state, const std::string& path) {
    Zip::Archive archive;
    archive.open(path, false);
    for (auto _ : state) {
        for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            // The name is held in a std::string, and walkNamesLibzip copies its raw pointer into
            // one as well, so both sides pay for a string per entry.
            const std::string name = archive.getName(it);
            benchmark::DoNotOptimize(name.data());
        }
    }
    // Items are names, not passes: 50 iterations over an archive of 1,000 entries report 50,000
    // items, from which the library derives names per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * archive.size());
}

void walkNamesLibzip(benchmark::State& state, const std::string& path) {
    zip_t* za = openRaw(path);
    const zip_int64_t entries = zip_get_num_entries(za, 0);
    for (auto _ : state) {
        for (zip_int64_t i = 0; i < entries; ++i) {
            const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
            if (raw == nullptr) {
                // zip_get_name can return null, for example for a deleted entry, and building a
                // std::string from null is undefined, so such an entry is passed over.
                continue;
            }
            const std::string name = raw;
            benchmark::DoNotOptimize(name.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * entries);
    zip_discard(za);
}

// Collects the names to look up with a handle of its own, before the timed loops of both find
// benchmarks. The strings are copies, because the pointers zip_get_name returns belong to the
// handle and end with zip_discard.
std::vector<std::string> namesOf(const std::string& path) {
    zip_t* za = openRaw(path);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        names.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    }
    zip_discard(za);
    return names;
}

void findEveryZipkit(benchmark::State& state, const std::string& path) {
    const std::vector<std::string> names = namesOf(path);
    Zip::Archive archive;
    archive.open(path, false);
    for (auto _ : state) {
        for (const std::string& name : names) {
            // Every name searched for was taken from this same archive, so the loop measures
            // successful lookups and says nothing about misses. The result is turned into an int
            // so that DoNotOptimize has a plain value to keep alive.
            benchmark::DoNotOptimize(static_cast<int>(Zip::ArchiveIterator(archive.find(name))));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}

void findEveryLibzip(benchmark::State& state, const std::string& path) {
    const std::vector<std::string> names = namesOf(path);
    // The handle stays open across iterations, so anything libzip sets up once for name lookup is
    // spread over all of them, just as with the single Archive in findEveryZipkit.
    zip_t* za = openRaw(path);
    for (auto _ : state) {
        for (const std::string& name : names) {
            benchmark::DoNotOptimize(zip_name_locate(za, name.c_str(), 0));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    zip_discard(za);
}

// The in-memory contents to add: the files of the corpus, loaded once.
const std::vector<std::pair<std::string, std::string>>& memoryContents() {
    // A function-local static is filled on the first call and kept until the process ends.
    // Directory iteration has no specified order, so loading once also makes the zipkit and libzip
    // benchmarks add the same contents in the same order. The returned reference stays valid for
    // sources that keep pointers into it.
    static const std::vector<std::pair<std::string, std::string>> contents = [] {
        std::vector<std::pair<std::string, std::string>> loaded;
        for (const auto& file : fs::directory_iterator(corpus("files"))) {
            Zip::Buffer bytes = Zip::Buffer::createFromFile(file.path().string());
            // Called on its own line because the order in which function arguments are evaluated
            // is unspecified: below, size() could otherwise run before data(). This way whatever
            // data() does to the buffer is finished before its size is asked.
            bytes.data();
            loaded.emplace_back(file.path().filename().string(),
                                std::string(bytes.data(), static_cast<std::size_t>(bytes.size())));
        }
        return loaded;
    }();
    return contents;
}

// Returns full paths and no contents, so the add-files benchmarks include reading the files in
// their timing, where memoryContents keeps that out. Callers run it before their loop, so the
// directory walk is not timed.
std::vector<std::string> filesToAdd() {
    std::vector<std::string> files;
    for (const auto& file : fs::directory_iterator(corpus("files"))) {
        files.push_back(file.path().string());
    }
    return files;
}

// The names are fixed and live in the system's temporary folder, so a file left by an earlier
// iteration or run may already be there. Callers therefore remove or overwrite it before they open
// it.
std::string outputPath(const char* name) {
    return (fs::temp_directory_path() / name).string();
}

// One small entry appended to an archive of 100,000 entries: the open reads
// every entry's central record, the close writes them all again (or appends
// in place), so a cost per entry shows beside the one entry added.
void appendOneZipkit(benchmark::State& state, const std::string& path) {
    const std::string out = outputPath("zipkit-bench-append.zip");
    for (auto _ : state) {
        state.PauseTiming();
        // The previous iteration added appended.txt to this file, so it is restored from the
        // corpus first; otherwise the archive would already hold the name and the work would
        // differ from the first pass. The copy is large and belongs to neither side, hence the
        // paused timer.
        fs::copy_file(path, out, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        Zip::Archive archive;
        archive.open(out, false);
        archive.add("appended.txt", Zip::Buffer::createFromString("appended"));
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
    fs::remove(out);
}

void appendOneLibzip(benchmark::State& state, const std::string& path) {
    const std::string out = outputPath("libzip-bench-append.zip");
    // zip_source_buffer is given 0 for its last argument, so libzip neither copies nor frees these
    // bytes and reads them only in zip_close. The string therefore has to outlive the handle,
    // which a declaration outside the loop guarantees.
    const std::string content = "appended";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(path, out, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        zip_t* za = openRaw(out);
        zip_file_add(za, "appended.txt", zip_source_buffer(za, content.data(), content.size(), 0), 0);
        zip_close(za);
    }
    fs::remove(out);
}

// 20,000 entries added, each given a time, as `zipkit add` does for files;
// the close, which drops them, is not timed.
void setTimesZipkit(benchmark::State& state) {
    const std::string out = outputPath("zipkit-bench-times.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        Zip::Archive archive;
        archive.open(out, true);
        state.ResumeTiming();
        for (int i = 0; i < 20000; ++i) {
            const std::string name = "e" + std::to_string(i);
            archive.add(name, Zip::Buffer::createFromString(name));
            // The entry just added is found again by name, so the time includes one lookup per add
            // in an archive that keeps growing. The times run from 1700000000 for e0 to 1700019999
            // for e19999, so no two entries share one.
            archive.setModified(archive.find(name), 1700000000 + i);
        }
        state.PauseTiming();
        archive.unchangeAll();
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
        // The timer has to be running again when the iteration ends, as the loop stops it itself
        // after the last pass.
        state.ResumeTiming();
    }
}

// The archive opened and every entry described, as a listing does.
void statAllZipkit(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        Zip::Archive archive;
        archive.open(path, false);
        for (Zip::ArchiveIterator it = archive.begin(); it.isValid(); ++it) {
            Zip::EntryInfo info;
            archive.stat(it, info);
            // One field is enough to keep the stat call from being optimised away; statAllLibzip
            // does the same with mtime.
            benchmark::DoNotOptimize(info.modified);
        }
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
}

void statAllLibzip(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        zip_t* za = openRaw(path);
        const zip_int64_t entries = zip_get_num_entries(za, 0);
        for (zip_int64_t i = 0; i < entries; ++i) {
            zip_stat_t stat;
            zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &stat);
            benchmark::DoNotOptimize(stat.mtime);
        }
        zip_discard(za);
    }
}

void addBuffersZipkit(benchmark::State& state) {
    const auto& contents = memoryContents();
    const std::string out = outputPath("zipkit-bench-buffers.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        // The buffers are filled while the timer is paused, so copying the contents is not charged
        // to the archive. They are declared before the archive and so destroyed after it.
        // buffers[i] belongs to contents[i], because both follow the same order.
        std::vector<Zip::Buffer> buffers;
        for (const auto& [name, bytes] : contents) {
            buffers.push_back(Zip::Buffer::createFromString(bytes));
        }
        state.ResumeTiming();
        Zip::Archive archive;
        archive.open(out, true);
        for (std::size_t i = 0; i < contents.size(); ++i) {
            archive.add(contents[i].first, buffers[i]);
        }
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
    // The size is read before the file is removed and describes the archive of the last iteration.
    // It shows whether a faster side merely compressed less, which the times alone would hide.
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
    fs::remove(out);
}

// level 0 keeps libzip's default (9 in libzip 1.7.3), as zipkit does.
void addBuffersLibzip(benchmark::State& state, int level) {
    const auto& contents = memoryContents();
    const std::string out = outputPath("libzip-bench-buffers.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        zip_t* za = openRaw(out, ZIP_CREATE);
        for (const auto& [name, bytes] : contents) {
            const zip_int64_t index =
                zip_file_add(za, name.c_str(), zip_source_buffer(za, bytes.data(), bytes.size(), 0), 0);
            if (level != 0) {
                zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                         static_cast<zip_uint32_t>(level));
            }
        }
        zip_close(za);
    }
    state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
    fs::remove(out);
}

// One small archive written whole, as a program writing many small archives
// does; the syncs of a durable write are most of its cost.
void writeSmallZipkit(benchmark::State& state, bool durable) {
    const std::string out = outputPath("zipkit-bench-small.zip");
    const std::string content(1024, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        Zip::Archive archive;
        // Set before the archive is opened and written, so the whole write runs under the chosen
        // setting. The content is 1,024 equal bytes, which leaves deflate next to nothing to do
        // and lets the cost of opening, syncing and closing stand out.
        archive.setDurableWrites(durable);
        archive.open(out, true);
        archive.add("small.txt", Zip::Buffer::createFromString(content));
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
    fs::remove(out);
}

void writeSmallLibzip(benchmark::State& state) {
    const std::string out = outputPath("libzip-bench-small.zip");
    const std::string content(1024, 'x');
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        zip_t* za = openRaw(out, ZIP_CREATE);
        zip_file_add(za, "small.txt", zip_source_buffer(za, content.data(), content.size(), 0), 0);
        zip_close(za);
    }
    fs::remove(out);
}

void addFilesZipkit(benchmark::State& state) {
    const std::vector<std::string> files = filesToAdd();
    const std::string out = outputPath("zipkit-bench-files.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        Zip::Archive archive;
        archive.open(out, true);
        for (const std::string& file : files) {
            archive.add(fs::path(file).filename().string(), Zip::Buffer::createFromFile(file));
        }
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
    fs::remove(out);
}

void addFilesLibzip(benchmark::State& state) {
    const std::vector<std::string> files = filesToAdd();
    const std::string out = outputPath("libzip-bench-files.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        zip_t* za = openRaw(out, ZIP_CREATE);
        for (const std::string& file : files) {
            // The two zeros are start and length; a length of 0 means up to the end of the file.
            // The temporary name lives until the end of the statement, which is enough because
            // libzip copies it. The file's content is read during zip_close.
            zip_file_add(za, fs::path(file).filename().string().c_str(), zip_source_file(za, file.c_str(), 0, 0), 0);
        }
        zip_close(za);
    }
    fs::remove(out);
}

// Content generated piece by piece as a reader asks for it, so the process
// itself never holds it: numbered lines of text, which deflate shrinks about
// fivefold, like logs or CSV exports.
class GeneratedContent {
public:
    explicit GeneratedContent(std::uint64_t size) : remaining_(size) {}

    std::ptrdiff_t read(char* bytes, std::size_t room) {
        std::size_t written = 0;
        while (written < room && remaining_ > 0) {
            // A new line is built only when the last one is used up, so a line cut off by a full
            // buffer continues in the next call. The concatenated output is therefore the same
            // whatever piece sizes the reader asks for.
            if (lineRest_ == 0) {
                line_ = "record " + std::to_string(number_++) + ",value " + std::to_string(number_ * 7919 % 100003) +
                        ",status ok\n";
                lineRest_ = line_.size();
            }
            // The smallest of free room, rest of the line and rest of the content. With a 30-byte
            // line and 10 bytes of room, 10 are copied and lineRest_ becomes 20; the next call
            // starts at offset 30 - 20 = 10. All three are above 0 here, so n is at least 1 and
            // the loop advances.
            const std::size_t n = std::min<std::uint64_t>({room - written, lineRest_, remaining_});
            std::memcpy(bytes + written, line_.data() + (line_.size() - lineRest_), n);
            written += n;
            lineRest_ -= n;
            remaining_ -= n;
        }
        // Fills the whole room unless the content runs out, so 0 for a nonempty room means the
        // end. The object can't be rewound: once remaining_ is 0 it stays there, and another pass
        // needs a new object.
        return static_cast<std::ptrdiff_t>(written);
    }

private:
    // Bytes still to hand out. It limits the content exactly, even if that cuts the final line
    // short.
    std::uint64_t remaining_;
    std::uint64_t number_ = 0;
    std::string line_;
    // Bytes of line_ not yet handed out, at most line_.size(). Starting at 0 makes the first read
    // build a line.
    std::size_t lineRest_ = 0;
};

// The streamed content's size: 384 MiB unless ZIPKIT_BENCH_STREAM_MIB says.
std::uint64_t streamedSize() {
    const char* mib = std::getenv("ZIPKIT_BENCH_STREAM_MIB");
    // The shift turns MiB into bytes: 384 << 20 is 402,653,184. Text that doesn't start with a
    // number is parsed as 0 and gives empty content.
    return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 384) << 20;
}

// The process's peak resident size so far, in MiB; run one benchmark per
// process to read it as that benchmark's.
double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so one division gives MiB. The value is a high-water mark
    // and doesn't fall when memory is freed, so benchmarks that ran earlier in the process count
    // towards it.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Has to be called before the output is removed, since it asks for the file's size. Bytes
// processed are the uncompressed content times the iterations, so the rate is that of input
// consumed, while the counters describe one archive.
void reportStreamed(benchmark::State& state, std::uint64_t size, const std::string& out) {
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["content_MiB"] = static_cast<double>(size) / (1 << 20);
    state.counters["archive_MiB"] = static_cast<double>(fs::file_size(out)) / (1 << 20);
    state.counters["peak_rss_MiB"] = peakResidentMiB();
}

// threads: the archive's compression threads (0: every core).
void streamWriteZipkit(benchmark::State& state, unsigned threads) {
    const std::uint64_t size = streamedSize();
    const std::string out = outputPath("zipkit-bench-stream.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        Zip::Archive archive;
        archive.setCompressionThreads(threads);
        archive.open(out, true);
        // Created anew in each iteration because reading consumes it. The lambda captures the
        // shared pointer by value, so all its copies advance one common position and the generator
        // lives as long as any of them, through the read in close().
        auto content = std::make_shared<GeneratedContent>(size);
        archive.add("stream.csv", [content](char* bytes, std::size_t room) { return content->read(bytes, room); });
        if (archive.close() != Zip::ErrorCode::NoError) {
            state.SkipWithError("close failed");
            break;
        }
    }
    reportStreamed(state, size, out);
    fs::remove(out);
}

// libzip's side: a source of unknown size, deflated at level 6 as zipkit's
// default.
zip_int64_t generatedSource(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* content = static_cast<GeneratedContent*>(userdata);
    switch (command) {
    case ZIP_SOURCE_READ:
        return content->read(static_cast<char*>(data), static_cast<std::size_t>(length));
    case ZIP_SOURCE_STAT:
        // zip_stat_init marks no field as valid, which is how libzip learns that the size is not
        // known beforehand.
        zip_stat_init(static_cast<zip_stat_t*>(data));
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1, which the variadic function needs to find its end. Seeking is not
        // among the commands, so libzip treats the source as one to be read once from front to
        // back, which is all GeneratedContent can do.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        // Open and close need no work, and free has nothing to release because the generator is a
        // local of streamWriteLibzip.
        return 0;
    }
}

void streamWriteLibzip(benchmark::State& state) {
    const std::uint64_t size = streamedSize();
    const std::string out = outputPath("libzip-bench-stream.zip");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
        // Lives on the stack of the iteration while the source keeps its address, so zip_close or
        // zip_discard has to come before the end of the body. A fresh one is needed per pass
        // because it can't be rewound.
        GeneratedContent content(size);
        zip_t* za = openRaw(out, ZIP_CREATE);
        const zip_int64_t index =
            zip_file_add(za, "stream.csv", zip_source_function(za, generatedSource, &content), 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
        if (zip_close(za) != 0) {
            state.SkipWithError("close failed");
            // A failed zip_close leaves the handle open, so it still has to be released.
            zip_discard(za);
            break;
        }
    }
    reportStreamed(state, size, out);
    fs::remove(out);
}

// The generated content in a file (written once), for the writes that add
// one large file.
std::string generatedFile(std::uint64_t size) {
    const std::string file = outputPath("zipkit-bench-large.txt");
    std::error_code error;
    // With an error_code, file_size returns its largest value for a missing file and doesn't
    // throw, so the comparison fails and the file is written. Only the size is compared: after a
    // change to the generated lines, an existing file of the same size is still used until it is
    // deleted by hand.
    if (fs::file_size(file, error) == size) {
        return file;
    }
    GeneratedContent content(size);
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::vector<char> piece(std::size_t{1} << 20);
    std::ptrdiff_t n = 0;
    while ((n = content.read(piece.data(), piece.size())) > 0) {
        std::fwrite(piece.data(), 1, static_cast<std::size_t>(n), out);
    }
    std::fclose(out);
    return file;
}

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point then, Clock::time_point now) {
    return std::chrono::duration<double, std::milli>(now - then).count();
}

// When a cancel is wanted, counted from the start of close().
constexpr double cancelWantedAt = 500.0;

// How long a close of one large file goes without asking whether to cancel
// or reporting progress (from its start to the first, and between any two),
// and, with cancel, how long after 500 ms it stops.
void closeLatencyZipkit(benchmark::State& state, unsigned threads, bool cancel) {
    // Prepared before the loop, and shared with cancelLatencyLibzip through the fixed file name,
    // so both sides compress the same content.
    const std::string content = generatedFile(streamedSize());
    const std::string out = outputPath("zipkit-bench-latency.zip");
    double askGap = 0.0;
    double reportGap = 0.0;
    double stoppedAfter = 0.0;
    for (auto _ : state) {
        fs::remove(out);
        Zip::Archive archive;
        archive.setCompressionThreads(threads);
        archive.open(out, true);
        archive.add("large.txt", Zip::Buffer::createFromFile(content));
        // Taken after the add and just before the callbacks are set, so the gaps count from
        // close(). The benchmark's own time also covers the remove, open and add, which is why the
        // results wanted here are reported as counters.
        const Clock::time_point start = Clock::now();
        Clock::time_point lastAsk = start;
        Clock::time_point lastReport = start;
        archive.setProgressCallback([&](double) {
            const Clock::time_point now = Clock::now();
            reportGap = std::max(reportGap, millisecondsSince(lastReport, now));
            lastReport = now;
        });
        archive.setCancelCallback([&] {
            const Clock::time_point now = Clock::now();
            // The first gap runs from start, because lastAsk begins there. Asks at 5, 12 and 40 ms
            // give gaps of 5, 7 and 28, so 28 is kept. The maximum runs over all iterations, as
            // one long silence is what matters.
            askGap = std::max(askGap, millisecondsSince(lastAsk, now));
            lastAsk = now;
            return cancel && millisecondsSince(start, now) >= cancelWantedAt;
        });
        // A small corpus is written before a cancel is wanted.
        const Zip::ErrorCode closed = archive.close();
        // With cancel set, WriteError is the expected outcome of a stopped close, and NoError is
        // accepted too for a close that finished first. Without cancel, any error fails the
        // benchmark.
        if (closed != Zip::ErrorCode::NoError && !(cancel && closed == Zip::ErrorCode::WriteError)) {
            state.SkipWithError("close failed");
            break;
        }
        // A close that stops at 512 ms gives 12. One that finishes after 300 ms gives -200, which
        // the maximum with the initial 0 hides, so 0 can mean that the cancel was not needed at
        // all.
        stoppedAfter = std::max(stoppedAfter, millisecondsSince(start, Clock::now()) - cancelWantedAt);
        // Not written by the last holder either.
        archive.unchangeAll();
    }
    state.counters["largest_gap_between_asks_ms"] = askGap;
    state.counters["largest_gap_between_reports_ms"] = reportGap;
    if (cancel) {
        state.counters["stopped_after_wanted_ms"] = stoppedAfter;
    }
}

int cancelAfterWanted(zip_t*, void* start) {
    // libzip stops the close when this returns nonzero. The state pointer is the start time of the
    // running iteration, registered in cancelLatencyLibzip.
    return millisecondsSince(*static_cast<Clock::time_point*>(start), Clock::now()) >= cancelWantedAt ? 1 : 0;
}

// libzip's side of the cancel: its own deflate of the file, level 6.
void cancelLatencyLibzip(benchmark::State& state) {
    const std::string content = generatedFile(streamedSize());
    const std::string out = outputPath("libzip-bench-latency.zip");
    double stoppedAfter = 0.0;
    for (auto _ : state) {
        fs::remove(out);
        zip_t* za = openRaw(out, ZIP_CREATE);
        const zip_int64_t index = zip_file_add(za, "large.txt", zip_source_file(za, content.c_str(), 0, 0), 0);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
        // Not const, because its address is passed as a plain void pointer. It has to stay in
        // scope until the handle is closed or discarded, since the callback reads it during
        // zip_close.
        Clock::time_point start = Clock::now();
        zip_register_cancel_callback_with_state(za, cancelAfterWanted, nullptr, &start);
        // A cancelled close returns nonzero and keeps the handle, so the discard frees it. Here a
        // nonzero result is the usual case and not reported as an error.
        if (zip_close(za) != 0) {
            zip_discard(za);
        }
        stoppedAfter = std::max(stoppedAfter, millisecondsSince(start, Clock::now()) - cancelWantedAt);
    }
    state.counters["stopped_after_wanted_ms"] = stoppedAfter;
}

void registerAll() {
    using benchmark::RegisterBenchmark;
    using benchmark::kMillisecond;
    // The arguments after the function are copied into the registered benchmark and passed on at
    // each run, so temporaries such as this path are fine. Names follow family/input/side, which
    // lets a filter pick a family or a single side.
    RegisterBenchmark("BM_ReadAll/many/zipkit", readAllZipkit, corpus("many.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_ReadAll/many/libzip", readAllLibzip, corpus("many.zip"))->Unit(kMillisecond);
    // This archive is optional: without the check its libzip benchmark would reach openRaw, which
    // ends the whole process on a missing file. The other corpus archives are registered
    // unconditionally.
    if (fs::exists(corpus("usr-include.zip"))) {
        RegisterBenchmark("BM_ReadAll/usr-include/zipkit", readAllZipkit, corpus("usr-include.zip"))->Unit(kMillisecond);
        RegisterBenchmark("BM_ReadAll/usr-include/libzip", readAllLibzip, corpus("usr-include.zip"))->Unit(kMillisecond);
    }
    for (const char* big : {"big-deflated", "big-stored", "past-pow2"}) {
        const std::string path = corpus(std::string(big) + ".zip");
        RegisterBenchmark(("BM_ReadBig/" + std::string(big) + "/zipkit").c_str(), readBigZipkit, path)->Unit(kMillisecond);
        RegisterBenchmark(("BM_ReadBig/" + std::string(big) + "/libzip").c_str(), readBigLibzip, path, false)
            ->Unit(kMillisecond);
        RegisterBenchmark(("BM_ReadBig/" + std::string(big) + "/libzip-sized").c_str(), readBigLibzip, path, true)
            ->Unit(kMillisecond);
    }
    for (const char* pulled : {"csv", "big-stored"}) {
        const std::string path = corpus(std::string(pulled) + ".zip");
        const std::string stem = "BM_ReadPulled/" + std::string(pulled);
        RegisterBenchmark((stem + "/zipkit").c_str(), readPulledZipkit, path)->Unit(kMillisecond);
        RegisterBenchmark((stem + "/zipkit-chunks").c_str(), readPushedZipkit, path)->Unit(kMillisecond);
        RegisterBenchmark((stem + "/libzip").c_str(), readPulledLibzip, path)->Unit(kMillisecond);
    }
    RegisterBenchmark("BM_Open/tiny/zipkit", openZipkit, corpus("tiny.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_Open/tiny/libzip", openLibzip, corpus("tiny.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_WalkNames/tiny/zipkit", walkNamesZipkit, corpus("tiny.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_WalkNames/tiny/libzip", walkNamesLibzip, corpus("tiny.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_FindEvery/tiny/zipkit", findEveryZipkit, corpus("tiny.zip"))->Unit(kMillisecond);
    RegisterBenchmark("BM_FindEvery/tiny/libzip", findEveryLibzip, corpus("tiny.zip"))->Unit(kMillisecond);
    const std::string hundredThousand = corpus("hundred-thousand.zip");
    RegisterBenchmark("BM_AppendOne/hundred-thousand/zipkit", appendOneZipkit, hundredThousand)->Unit(kMillisecond);
    RegisterBenchmark("BM_AppendOne/hundred-thousand/libzip", appendOneLibzip, hundredThousand)->Unit(kMillisecond);
    RegisterBenchmark("BM_StatAll/hundred-thousand/zipkit", statAllZipkit, hundredThousand)->Unit(kMillisecond);
    RegisterBenchmark("BM_StatAll/hundred-thousand/libzip", statAllLibzip, hundredThousand)->Unit(kMillisecond);
    RegisterBenchmark("BM_SetTimes/twenty-thousand/zipkit", setTimesZipkit)->Unit(kMillisecond);
    RegisterBenchmark("BM_AddBuffers/files/zipkit", addBuffersZipkit)->Unit(kMillisecond);
    RegisterBenchmark("BM_AddBuffers/files/libzip", addBuffersLibzip, 0)->Unit(kMillisecond);
    RegisterBenchmark("BM_AddBuffers/files/libzip-level6", addBuffersLibzip, 6)->Unit(kMillisecond);
    RegisterBenchmark("BM_WriteSmall/one-entry/zipkit", writeSmallZipkit, true)->Unit(kMillisecond);
    RegisterBenchmark("BM_WriteSmall/one-entry/zipkit-not-durable", writeSmallZipkit, false)->Unit(kMillisecond);
    RegisterBenchmark("BM_WriteSmall/one-entry/libzip", writeSmallLibzip)->Unit(kMillisecond);
    RegisterBenchmark("BM_AddFiles/files/zipkit", addFilesZipkit)->Unit(kMillisecond);
    RegisterBenchmark("BM_AddFiles/files/libzip", addFilesLibzip)->Unit(kMillisecond);
    RegisterBenchmark("BM_StreamWrite/generated/zipkit", streamWriteZipkit, 1u)->Unit(kMillisecond);
    RegisterBenchmark("BM_StreamWrite/generated/zipkit-every-core", streamWriteZipkit, 0u)->Unit(kMillisecond);
    RegisterBenchmark("BM_StreamWrite/generated/libzip", streamWriteLibzip)->Unit(kMillisecond);
    // Each thread count gets a pair: one close that runs to its end and measures the gaps, and one
    // that is cancelled. The libzip side has only the cancel, so it is registered once after the
    // loop.
    for (const unsigned threads : {1u, 4u}) {
        const std::string suffix = "/zipkit-" + std::to_string(threads) + "-threads";
        RegisterBenchmark(("BM_CloseLatency/large-file" + suffix).c_str(), closeLatencyZipkit, threads, false)
            ->Unit(kMillisecond);
        RegisterBenchmark(("BM_CancelLatency/large-file" + suffix).c_str(), closeLatencyZipkit, threads, true)
            ->Unit(kMillisecond);
    }
    RegisterBenchmark("BM_CancelLatency/large-file/libzip", cancelLatencyLibzip)->Unit(kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argc and argv. Registration follows at run time because
    // the paths depend on the environment, and it has to be complete before
    // RunSpecifiedBenchmarks, which runs only what is registered by then.
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
