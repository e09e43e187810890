#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "zip/Archive.h"
#include "zip/Export.h"

namespace Zip {

/// A position in one archive's entry table: an index, a direction, and a
/// counted handle on the archive.
///
/// An iterator is a holder of its archive like an Archive handle: while it
/// exists, an open archive stays open with its unwritten changes, and the last
/// holder to go away writes them. Stepping skips removed entries and stops at
/// the first index outside the table (the entry count forwards, -1 backwards);
/// each further step moves one further out. Nothing is cached: every step asks
/// libzip afresh, so an iterator stays usable while entries are removed.
///
/// Archive operations use only the iterator's index, against the archive they
/// are called on. Comparison looks at the index and the archive record, not at
/// the direction.
///
/// Thread safety: none; see Archive.
///
/// It is an input iterator for range-for and `<algorithm>`: dereferenced it
/// gives itself, the position every Archive operation takes, so
/// `for (const Zip::ArchiveIterator& entry : archive) archive.getName(entry);`
/// visits each live entry once, in index order.
class ZIPKIT_API ArchiveIterator {
public:
    /** @name Iterator traits, for the standard algorithms */
    ///@{
    /// An input iterator whose values are positions in the archive.
    using iterator_category = std::input_iterator_tag;
    using value_type = ArchiveIterator;
    using difference_type = std::ptrdiff_t;
    using pointer = const ArchiveIterator*;
    using reference = const ArchiveIterator&;
    ///@}

    /// Stores the position and, if index is inside the table but not live,
    /// steps in its direction to the nearest live entry (or just past the
    /// table).
    ArchiveIterator(int index, Archive archive, bool reverse);
    /// The same position, sharing the archive's record.
    ArchiveIterator(const ArchiveIterator& other);
    ~ArchiveIterator();
    /// Takes other's position and record, releasing the record held before
    /// (the last holder of an open archive writes it).
    ArchiveIterator& operator=(const ArchiveIterator& other);

    /// The index, whatever its value. It is the iterator's only conversion,
    /// so as a condition an iterator tests index != 0: `if (archive.find(name))`
    /// holds for a name not found (-1) and not for the entry at index 0. Ask
    /// isValid(), or Archive::exists(name).
    operator int() const;
    /// As operator int() const; kept for programs built against it.
    operator int();

    /** @name Dereferencing */
    ///@{
    /// This iterator: the position to hand to the archive's operations.
    const ArchiveIterator& operator*() const;
    const ArchiveIterator* operator->() const;
    ///@}

    /** @name Comparison */
    ///@{
    /// Equal for the same index in the same archive record; the direction is
    /// not compared.
    bool operator==(const ArchiveIterator& other) const;
    bool operator!=(const ArchiveIterator& other) const;
    ///@}

    /// 0 <= index < the size of the archive's entry table (removed entries
    /// included); false while the archive is closed.
    bool isWithinBounds() const;

    /// Within bounds and a live entry.
    bool isValid() const;

    /** @name Stepping */
    ///@{
    /// ++ steps once in the iterator's direction, -- once against it, to the
    /// next live entry or out of the table. The prefix and postfix forms alike
    /// return this iterator, already moved.
    const ArchiveIterator& operator++();
    const ArchiveIterator& operator++(int);
    const ArchiveIterator& operator--();
    const ArchiveIterator& operator--(int);
    ///@}

private:
    friend class Archive;

    struct Settled {};
    // For a position known to be live or outside the table: nothing to settle.
    ArchiveIterator(int index, const Archive& archive, bool reverse, Settled);

    void step(int direction);

    int index;
    bool reverse;
    Archive archive;
    // The name find() was asked for when no live entry had it, so that the
    // members given this position name it in their failure; dropped by a
    // step.
    std::string sought;
};

// Archive's members that take or give an ArchiveIterator by value.
template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int>>
ErrorCode Archive::rename(const ArchiveIterator& it, Name newName) {
    return rename(it, std::string(newName));
}

template <class Name, std::enable_if_t<std::is_same_v<Name, std::string_view>, int>>
ArchiveIterator Archive::find(Name name) const {
    return find(std::string(name));
}

} // namespace Zip
