#include "LibzipDecoder.h"

#include <new>

#include "Libzip.h"

namespace Zip::detail {

namespace {

// An entry opened through libzip, closed with its holder.
class LibzipFile {
public:
    explicit LibzipFile(zip_file_t* file) : file(file) {}
    LibzipFile(const LibzipFile&) = delete;
    LibzipFile& operator=(const LibzipFile&) = delete;
    ~LibzipFile() { zip_fclose(file); }

    std::ptrdiff_t read(void* into, std::size_t room) {
        return static_cast<std::ptrdiff_t>(zip_fread(file, into, room));
    }
    // The error of the failed read, with the system's or zlib's number.
    Outcome failure() const { return Outcome::ofLibzip(zip_file_get_error(file)); }

private:
    zip_file_t* file;
};

class LibzipBytes final : public CompressedInput {
public:
    explicit LibzipBytes(zip_file_t* file) : file(file) {}
    std::ptrdiff_t read(unsigned char* into, std::size_t room) override { return file.read(into, room); }
    Outcome failure() const override { return file.failure(); }

private:
    LibzipFile file;
};

class LibzipDecoder final : public Decoder {
public:
    explicit LibzipDecoder(zip_file_t* file) : file(file) {}

protected:
    std::ptrdiff_t decode(char* into, std::size_t room) override {
        const std::ptrdiff_t n = file.read(into, room);
        return n < 0 ? fail(file.failure()) : n;
    }

private:
    LibzipFile file;
};

// Given with the open, not as the archive's default: libzip wipes the copies
// it makes for decryption, not its default's.
zip_file_t* open(zip_t* za, int index, zip_flags_t flags, const char* password, Outcome& failed) {
    zip_file_t* file = zip_fopen_index_encrypted(za, entryIndex(index), flags, password);
    if (file == nullptr) {
        failed = Outcome::ofLibzip(zip_get_error(za));
    }
    return file;
}

// Running out of memory closes the entry again.
template <typename Opened>
std::unique_ptr<Opened> opened(zip_t* za, int index, zip_flags_t flags, const char* password, Outcome& failed) {
    zip_file_t* file = open(za, index, flags, password, failed);
    if (file == nullptr) {
        return nullptr;
    }
    try {
        return std::make_unique<Opened>(file);
    } catch (const std::bad_alloc&) {
        zip_fclose(file);
        throw;
    }
}

} // namespace

std::unique_ptr<CompressedInput> libzipCompressedBytes(zip_t* za, int index, const char* password, Outcome& failed) {
    return opened<LibzipBytes>(za, index, ZIP_FL_COMPRESSED, password, failed);
}

std::unique_ptr<Decoder> libzipDecoder(zip_t* za, int index, const char* password, Outcome& failed) {
    return opened<LibzipDecoder>(za, index, 0, password, failed);
}

} // namespace Zip::detail
