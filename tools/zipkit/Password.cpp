#include "Password.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Report.h"

namespace zipkit {

namespace {

// A terminal line holds at most 4095 bytes and its newline on Linux.
constexpr std::size_t typedRoom = 4096;

} // namespace

Secret::Secret(std::size_t room) {
    bytes.reserve(room);
}

Secret::~Secret() {
    clear();
}

bool Secret::append(char byte) {
    if (bytes.size() == bytes.capacity()) {
        return false;
    }
    bytes.push_back(byte);
    return true;
}

void Secret::clear() {
    // Within the capacity, so nothing is moved; the bytes past the end may
    // hold a longer password held before.
    bytes.resize(bytes.capacity());
    wipe(&bytes[0], bytes.size());
    bytes.clear();
}

const std::string* passwordFor(bool encrypting) {
    static std::unique_ptr<Secret> known;
    if (known != nullptr) {
        return &known->text();
    }
    if (const char* given = std::getenv("ZIPKIT_PASSWORD")) {
        known = std::make_unique<Secret>(std::strlen(given));
        for (const char* byte = given; *byte != '\0'; ++byte) {
            known->append(*byte);
        }
        return &known->text();
    }
    known = std::make_unique<Secret>(typedRoom);
    TypedLine typed = readHiddenLine("Password: ", *known);
    if (typed == TypedLine::Read && encrypting) {
        Secret again(typedRoom);
        typed = readHiddenLine("Password again: ", again);
        if (typed == TypedLine::Read && again.text() != known->text()) {
            known->clear();
            report("password", "the two passwords typed differ");
            return nullptr;
        }
    }
    if (typed == TypedLine::TooLong) {
        known->clear();
        report("password", "longer than the " + std::to_string(typedRoom - 1) + " bytes a typed one may have");
        return nullptr;
    }
    return &known->text();
}

} // namespace zipkit
