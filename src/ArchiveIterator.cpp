#include "zip/ArchiveIterator.h"

namespace Zip {

ArchiveIterator::ArchiveIterator(int index, Archive archive, bool reverse)
    : index(index), reverse(reverse), archive(archive) {
    // With slots 0 and 1 of 3 removed, a forward start at 0 settles on 2; a start outside the
    // table stays put.
    while (isWithinBounds() && !isValid()) {
        ++*this;
    }
}

// Keeps index exactly as given, even on a removed entry or outside the table.
ArchiveIterator::ArchiveIterator(int index, const Archive& archive, bool reverse, Settled)
    : index(index), reverse(reverse), archive(archive) {}

ArchiveIterator::ArchiveIterator(const ArchiveIterator& other) = default;

ArchiveIterator::~ArchiveIterator() = default;

ArchiveIterator& ArchiveIterator::operator=(const ArchiveIterator& other) = default;

ArchiveIterator::operator int() const {
    return index;
}

ArchiveIterator::operator int() {
    return index;
}

const ArchiveIterator& ArchiveIterator::operator*() const {
    return *this;
}

const ArchiveIterator* ArchiveIterator::operator->() const {
    return this;
}

// Direction is not compared: forward and reverse iterators at one index of equal archives are
// equal.
bool ArchiveIterator::operator==(const ArchiveIterator& other) const {
    return index == other.index && archive == other.archive;
}

bool ArchiveIterator::operator!=(const ArchiveIterator& other) const {
    return !(*this == other);
}

bool ArchiveIterator::isWithinBounds() const {
    return index >= 0 && index < archive.sizeIncludingRemovedFiles();
}

bool ArchiveIterator::isValid() const {
    return isWithinBounds() && archive.isLiveIndex(index);
}

const ArchiveIterator& ArchiveIterator::operator++() {
    step(reverse ? -1 : 1);
    return *this;
}

// Returns the iterator after the move, as the prefix form does, so *it++ gives the next entry.
const ArchiveIterator& ArchiveIterator::operator++(int) {
    return ++*this;
}

const ArchiveIterator& ArchiveIterator::operator--() {
    step(reverse ? 1 : -1);
    return *this;
}

const ArchiveIterator& ArchiveIterator::operator--(int) {
    return --*this;
}

// Moves at least once, skips removed entries, and stops at the first index
// outside the table without clamping. The table does not change during a
// step, so its size is read once.
void ArchiveIterator::step(int direction) {
    sought.clear();
    const int count = archive.sizeIncludingRemovedFiles();
    do {
        index += direction;
    } while (index >= 0 && index < count && !archive.isLiveIndex(index));
}

} // namespace Zip
