#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip/Methods.h"

namespace CLI {
class Validator;
}

namespace zipkit {

// The tool's one table of compression and encryption method names: what add's
// --method and --encryption take, what list shows, what --help and --version
// say. A new method is its enumerator in zip/Methods.h and a line here.

// The name of a zip compression method ("store", "deflate", ...), or
// "method N" for one without a name here.
std::string methodName(std::uint16_t method);

// The names add writes with the linked libzip, in the table's order.
std::vector<const char*> compressionNames();
std::vector<const char*> encryptionNames();

// Names as a sentence lists them: "store, deflate, bzip2, zstd or xz".
std::string oneOf(const std::vector<const char*>& names);

// The method add --method names; false for a name add does not write.
bool compressionNamed(const std::string& name, Zip::CompressionMethod& method);
bool encryptionNamed(const std::string& name, Zip::EncryptionMethod& method);

// Checks for --method and --encryption: a name add does not write is a usage
// error, whatever the linked libzip can do; the error names those that add
// writes with the linked libzip.
CLI::Validator isCompressionName();
CLI::Validator isEncryptionName();

} // namespace zipkit
