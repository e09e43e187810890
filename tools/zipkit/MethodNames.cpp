/*
 * Translates between method names and the values behind them, using two constant tables that all
 * the lookups walk in order. Showing a method uses every compression row, while choosing one by
 * name uses just the rows marked as added. The lists of names for messages are narrowed further to
 * what the linked libzip supports, and the validators join both: the lookup decides, the list
 * fills the error text.
 */
#include "MethodNames.h"

#include <CLI/CLI.hpp>

#include "zip/Archive.h"

namespace zipkit {

namespace {

using Zip::Archive;
using Zip::CompressionMethod;
using Zip::EncryptionMethod;

struct CompressionName {
    const char* name;
    // The zip format's method number, as EntryInfo reports it.
    std::uint16_t number;
    // Whether add writes it, where the linked libzip can (its number is then
    // a CompressionMethod); the others are only listed.
    bool added;
};

constexpr CompressionName compressions[] = {
    {"store", 0, true},  {"deflate", 8, true}, {"deflate64", 9, false}, {"bzip2", 12, true},
    {"lzma", 14, false}, {"zstd", 93, true},   {"xz", 95, true},
};

struct EncryptionName {
    const char* name;
    EncryptionMethod method;
};

constexpr EncryptionName encryptions[] = {
    {"aes128", EncryptionMethod::Aes128},
    {"aes192", EncryptionMethod::Aes192},
    {"aes256", EncryptionMethod::Aes256},
    // Weak, for readers without AES; add warns when it is chosen.
    {"zipcrypto", EncryptionMethod::Traditional},
};

// CLI11 takes an empty string as a pass and other text as the error. The list is captured by value
// because the validator outlives this call; what is kept as a bare pointer, so it must be a
// literal. With all methods supported, "lzma" gives "lzma: not a method add writes (store,
// deflate, bzip2, zstd or xz)".
CLI::Validator nameCheck(bool (*named)(const std::string&), const char* what, std::string names) {
    return CLI::Validator(
        [named, what, names](const std::string& value) {
            return named(value) ? std::string() : value + ": not " + what + " add writes (" + names + ")";
        },
        "");
}

} // namespace

std::string oneOf(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The first name is tested first, so a single name stands alone. Three names give "a, b or
        // c", and an empty list gives "".
        text += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// Looks at rows that are not added too: 14 gives "lzma", while 1 has no row and gives "method 1".
std::string methodName(std::uint16_t method) {
    for (const CompressionName& known : compressions) {
        if (known.number == method) {
            return known.name;
        }
    }
    return "method " + std::to_string(method);
}

std::vector<const char*> compressionNames() {
    std::vector<const char*> names;
    for (const CompressionName& known : compressions) {
        // added is tested first, so a number that may be no CompressionMethod is never cast.
        if (known.added && Archive::isCompressionSupported(static_cast<CompressionMethod>(known.number))) {
            names.push_back(known.name);
        }
    }
    return names;
}

std::vector<const char*> encryptionNames() {
    std::vector<const char*> names;
    for (const EncryptionName& known : encryptions) {
        if (Archive::isEncryptionSupported(known.method)) {
            names.push_back(known.name);
        }
    }
    return names;
}

// method is left untouched when the result is false.
bool compressionNamed(const std::string& name, CompressionMethod& method) {
    for (const CompressionName& known : compressions) {
        if (known.added && name == known.name) {
            method = static_cast<CompressionMethod>(known.number);
            return true;
        }
    }
    return false;
}

bool encryptionNamed(const std::string& name, EncryptionMethod& method) {
    for (const EncryptionName& known : encryptions) {
        if (name == known.name) {
            method = known.method;
            return true;
        }
    }
    return false;
}

CLI::Validator isCompressionName() {
    return nameCheck(
        [](const std::string& name) {
            // Needed only to make the call; the check uses the result alone.
            CompressionMethod method;
            return compressionNamed(name, method);
        },
        "a method", oneOf(compressionNames()));
}

CLI::Validator isEncryptionName() {
    return nameCheck(
        [](const std::string& name) {
            EncryptionMethod method;
            return encryptionNamed(name, method);
        },
        "an encryption", oneOf(encryptionNames()));
}

} // namespace zipkit
