/*
 * Obtains the password for a run and keeps it in one buffer that is wiped when it goes.
 * passwordFor takes it from the environment or loops over typePassword, which reads into the same
 * Secret on each try. The Secret is static, so later calls get the stored text and their arguments
 * are not looked at.
 */
#include "Password.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Report.h"

namespace zipkit {

namespace {

// A terminal line holds at most 4095 bytes and its newline on Linux.
constexpr std::size_t typedRoom = 4096;

// Set once a terminal has answered, so it stays false when the password comes from the
// environment.
bool asked = false;

enum class Answer { Given, Empty, Refused, NoTerminal };

// One password typed into secret at the prompt, twice when encrypting. A
// refusal is reported, and secret wiped.
Answer typePassword(bool encrypting, Secret& secret) {
    TypedLine typed = readHiddenLine("Password: ", secret);
    if (typed == TypedLine::NoTerminal) {
        return Answer::NoTerminal;
    }
    asked = true;
    if (typed == TypedLine::Read && secret.text().empty()) {
        return Answer::Empty;
    }
    if (typed == TypedLine::Read && encrypting) {
        // Its destructor wipes the second copy on each way out of this block.
        Secret again(typedRoom);
        typed = readHiddenLine("Password again: ", again);
        if (typed == TypedLine::Read && again.text() != secret.text()) {
            secret.clear();
            report("password", "the two passwords typed differ");
            return Answer::Refused;
        }
    }
    // Tests the latest read, so it covers both the first line and the repeated one.
    if (typed == TypedLine::TooLong) {
        secret.clear();
        report("password", "longer than the " + std::to_string(typedRoom - 1) + " bytes a typed one may have");
        return Answer::Refused;
    }
    return Answer::Given;
}

} // namespace

Secret::Secret(std::size_t room) {
    bytes.reserve(room);
}

Secret::~Secret() {
    clear();
}

bool Secret::append(char byte) {
    // Stopping at the capacity keeps push_back from moving the bytes to a new buffer.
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

const std::string* passwordFor(bool encrypting, const PasswordCheck& opens) {
    static std::unique_ptr<Secret> known;
    if (known != nullptr) {
        return &known->text();
    }
    if (const char* given = std::getenv("ZIPKIT_PASSWORD")) {
        // The room is the exact length, so no append in the loop can fail.
        known = std::make_unique<Secret>(std::strlen(given));
        for (const char* byte = given; *byte != '\0'; ++byte) {
            known->append(*byte);
        }
        return &known->text();
    }
    known = std::make_unique<Secret>(typedRoom);
    for (int tried = 1;; ++tried) {
        const Answer answer = typePassword(encrypting, *known);
        if (answer == Answer::NoTerminal) {
            return &known->text();
        }
        if (answer == Answer::Refused) {
            return nullptr;
        }
        // With three tries, wrong passwords one and two are reported and cleared, and the third is
        // returned whatever opens says.
        const bool last = tried == passwordTries;
        if (answer == Answer::Empty) {
            report("password", last ? "empty, which is no password" : "empty, which is no password; try again");
            if (last) {
                return nullptr;
            }
            continue;
        }
        if (encrypting || !opens || opens(known->text()) || last) {
            return &known->text();
        }
        report("password", "wrong password; try again");
        // The next try starts with an empty buffer of the same room.
        known->clear();
    }
}

bool passwordWasAsked() {
    return asked;
}

} // namespace zipkit
