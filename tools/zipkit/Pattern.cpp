#include "Pattern.h"

#include <utility>

namespace zipkit {

namespace {

// One piece of a pattern. Sets are kept as the pattern's own text between the
// brackets and read again when matched; patterns are short.
struct Token {
    enum Kind { Literal, AnyOne, Set, Star, AnyRun, AnyFolders };

    explicit Token(Kind kind, char literal = 0) : kind(kind), literal(literal) {}
    Token(std::string_view set, bool negated) : kind(Set), set(set), negated(negated) {}

    Kind kind;
    char literal = 0;
    std::string_view set;
    bool negated = false;
};

// The length of the bracket expression starting at pattern[start] ('['), or 0
// when it is not closed and the '[' stands for itself.
std::size_t setLength(std::string_view pattern, std::size_t start) {
    std::size_t i = start + 1;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        ++i;
    }
    if (i < pattern.size() && pattern[i] == ']') {
        ++i; // A ']' first in the set stands for itself.
    }
    for (; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == ']') {
            return i + 1 - start;
        }
    }
    return 0;
}

// The token that a run of stars at pattern[i] makes, with its length.
std::pair<Token, std::size_t> starsAt(std::string_view pattern, std::size_t i) {
    if (pattern.substr(i, 3) == "**/") {
        return {Token(Token::AnyFolders), 3};
    }
    if (pattern.substr(i, 2) == "**") {
        return {Token(Token::AnyRun), 2};
    }
    return {Token(Token::Star), 1};
}

// The token at pattern[i], with the number of characters it takes.
std::pair<Token, std::size_t> tokenAt(std::string_view pattern, std::size_t i) {
    switch (pattern[i]) {
    case '*':
        return starsAt(pattern, i);
    case '?':
        return {Token(Token::AnyOne), 1};
    case '[':
        if (const std::size_t length = setLength(pattern, i); length != 0) {
            const std::string_view body = pattern.substr(i + 1, length - 2);
            const bool negated = !body.empty() && (body[0] == '!' || body[0] == '^');
            return {Token(negated ? body.substr(1) : body, negated), length};
        }
        break;
    case '\\':
        if (i + 1 < pattern.size()) {
            return {Token(Token::Literal, pattern[i + 1]), 2};
        }
        break;
    default:
        break;
    }
    return {Token(Token::Literal, pattern[i]), 1};
}

std::vector<Token> tokenize(std::string_view pattern) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size();) {
        auto [token, length] = tokenAt(pattern, i);
        tokens.push_back(token);
        i += length;
    }
    return tokens;
}

bool inSet(std::string_view set, char c) {
    const auto byte = [](char b) { return static_cast<unsigned char>(b); };
    for (std::size_t i = 0; i < set.size(); ++i) {
        char low = set[i];
        if (low == '\\' && i + 1 < set.size()) {
            low = set[++i];
        }
        char high = low;
        if (i + 2 < set.size() && set[i + 1] == '-') {
            high = set[i + 2];
            if (high == '\\' && i + 3 < set.size()) {
                high = set[++i + 2];
            }
            i += 2;
        }
        if (byte(low) <= byte(c) && byte(c) <= byte(high)) {
            return true;
        }
    }
    return false;
}

bool matchesOne(const Token& token, char c) {
    switch (token.kind) {
    case Token::Literal:
        return c == token.literal;
    case Token::AnyOne:
        return c != '/';
    case Token::Set:
        return c != '/' && inSet(token.set, c) != token.negated;
    default:
        return false;
    }
}

std::string_view withoutTrailingSlash(std::string_view text) {
    while (text.size() > 1 && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// Moves reached past one more token; false when nothing is reached any more.
bool advance(const Token& token, std::string_view name, std::vector<char>& reached) {
    std::vector<char> next(name.size() + 1, 0);
    bool any = false;
    bool reachedBefore = false; // reached[k] for some k < j
    for (std::size_t j = 0; j <= name.size(); ++j) {
        const bool from = reached[j] != 0;
        const char previous = j > 0 ? name[j - 1] : '\0';
        switch (token.kind) {
        case Token::Star:
            // Continues a run that reached j-1, unless that is a '/'.
            next[j] = from || (j > 0 && next[j - 1] && previous != '/');
            break;
        case Token::AnyRun:
            next[j] = from || (j > 0 && next[j - 1]);
            break;
        case Token::AnyFolders:
            // No folder, or any run of whole folders, each ending in '/'.
            next[j] = from || (reachedBefore && previous == '/');
            break;
        default:
            next[j] = j > 0 && reached[j - 1] && matchesOne(token, previous);
            break;
        }
        reachedBefore = reachedBefore || from;
        any = any || next[j];
    }
    reached = std::move(next);
    return any;
}

} // namespace

bool matchesPattern(std::string_view pattern, std::string_view name) {
    // reached[j]: the tokens so far can match the first j characters of name.
    // One pass per token keeps the work to tokens times characters, whatever
    // the pattern.
    std::vector<char> reached(name.size() + 1, 0);
    reached[0] = 1;
    for (const Token& token : tokenize(pattern)) {
        if (!advance(token, name, reached)) {
            return false;
        }
    }
    return reached[name.size()] != 0;
}

bool selects(std::string_view pattern, std::string_view name) {
    const std::string_view wanted = withoutTrailingSlash(pattern);
    const std::string_view entry = withoutTrailingSlash(name);
    if (wanted.empty()) {
        return false;
    }
    for (std::size_t end = 0; end <= entry.size(); ++end) {
        if (end != entry.size() && entry[end] != '/') {
            continue;
        }
        const std::string_view folder = entry.substr(0, end);
        if (folder == wanted || matchesPattern(wanted, folder)) {
            return true;
        }
    }
    return false;
}

NameFilter::NameFilter(std::vector<std::string> include, std::vector<std::string> exclude)
    : include(std::move(include)), exclude(std::move(exclude)) {}

namespace {

bool matchesName(std::string_view pattern, std::string_view name) {
    const std::string_view wanted = withoutTrailingSlash(pattern);
    if (wanted.find('/') != std::string_view::npos) {
        return selects(wanted, name);
    }
    const std::string_view entry = withoutTrailingSlash(name);
    std::size_t start = 0;
    while (start <= entry.size()) {
        std::size_t end = entry.find('/', start);
        end = end == std::string_view::npos ? entry.size() : end;
        if (matchesPattern(wanted, entry.substr(start, end - start))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool matchesAny(const std::vector<std::string>& patterns, std::string_view name) {
    for (const std::string& pattern : patterns) {
        if (matchesName(pattern, name)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool NameFilter::admits(std::string_view name) const {
    return !excludes(name) && (include.empty() || matchesAny(include, name));
}

bool NameFilter::excludes(std::string_view name) const {
    return matchesAny(exclude, name);
}

} // namespace zipkit
