#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace zipkit {

// A password's bytes, wiped when the holder goes. The buffer is reserved
// once and never grows, since a string that grows gives back its old buffer
// with the bytes still in it.
class Secret {
public:
    // Room for at least room bytes.
    explicit Secret(std::size_t room);
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    // Adds one byte; false, leaving it out, when the room is full.
    bool append(char byte);
    // Wipes the whole buffer and holds nothing, keeping the room.
    void clear();
    // For the library's members that take a password; never copied here.
    const std::string& text() const { return bytes; }

private:
    std::string bytes;
};

// Overwrites size bytes at bytes with zeros in a way the compiler may not
// drop as a dead store.
void wipe(char* bytes, std::size_t size);

// Whether a password typed for reading opens the archive's entries.
using PasswordCheck = std::function<bool(const std::string& password)>;

// How often a password is asked for at most, as unzip asks again.
constexpr int passwordTries = 3;

// The password for encrypted entries: the ZIPKIT_PASSWORD environment
// variable when it is set, else one typed at a prompt without echo when
// standard input is a terminal (twice, when it is to encrypt), else none
// (""). Never taken from an argument, which other users see in the process
// list. Asked for once per run; the answer is the run's one copy, wiped at
// exit. An empty one typed is refused as empty, and one for reading that
// opens fails (when given) is reported wrong; either is asked again, up to
// passwordTries times in all, the last wrong one kept. Null, reported, when
// the two typed differ, one is too long, or the last one typed was empty.
//
// The variable's own bytes stay in the environment block the process was
// started with: unsetenv drops only the pointer to them, and
// /proc/PID/environ still shows them.
const std::string* passwordFor(bool encrypting, const PasswordCheck& opens = nullptr);

// Whether the run asked for a password at a terminal, so that advice to
// run on one would be wrong.
bool passwordWasAsked();

enum class TypedLine { Read, TooLong, NoTerminal };

// Reads one line from the terminal on standard input without echoing it,
// after printing prompt on standard error, a byte at a time into line, so
// that no stream buffer keeps a copy. The line ends at its newline, which is
// not kept; TooLong when it did not fit into line's room, NoTerminal when
// standard input is no terminal.
TypedLine readHiddenLine(const char* prompt, Secret& line);

} // namespace zipkit
