#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zipkit {

// Shell patterns for entry names, matched the same way on every platform,
// with '/' separating folders:
//   *        any run of characters within one part of a name (never '/')
//   ?        one character other than '/'
//   [a-z]    one character of a set; [!a-z] or [^a-z] one character not in it
//   **       any run of characters, '/' included; "**/" also matches no folder
//   \c       the character c itself
// Matching is case-sensitive, as entry names are.
bool matchesPattern(std::string_view pattern, std::string_view name);

// Whether an entry-name argument selects the entry: it is the entry's name, or
// it matches the name, or it matches a folder that holds the entry (so "src/"
// and "src" select everything under src/). A trailing '/' is ignored on both.
bool selects(std::string_view pattern, std::string_view name);

// The -i and -x patterns of add. A pattern without '/' (but for a trailing
// one) is tried against every part of the name, so "*.o" and ".git" match at
// any depth; a pattern with '/' selects from the start of the name.
class NameFilter {
public:
    NameFilter(std::vector<std::string> include, std::vector<std::string> exclude);

    // Whether the name is to be added: no exclude pattern matches it and, when
    // there are include patterns, one of them does.
    bool admits(std::string_view name) const;

    // Whether an exclude pattern leaves out the name and everything under it.
    bool excludes(std::string_view name) const;

private:
    std::vector<std::string> include;
    std::vector<std::string> exclude;
};

} // namespace zipkit
