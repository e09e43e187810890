#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace zipkit {

// Works on items 0 to count-1 on up to threads threads, and finishes each on
// the calling thread in item order, as soon as it and every item before it
// are done, so what the finishing prints comes out in order.
//
// makeWorker runs once on each worker thread and gives the function that
// does one item there, so each thread can hold state of its own (an open
// archive); finish(i) runs after item i was done. With one thread, or a
// single item, everything runs on the calling thread. When after is given,
// item i starts only once item after[i] is done (an earlier item, or
// noItem for none), so a chain of items is worked one after the other.
using ItemWork = std::function<void(std::size_t item)>;
constexpr std::size_t noItem = static_cast<std::size_t>(-1);
void runInOrder(std::size_t count, unsigned threads, const std::function<ItemWork()>& makeWorker,
                const std::function<void(std::size_t item)>& finish, const std::vector<std::size_t>& after = {});

// The threads to use for a --threads option: the number asked, or when none
// was (0), one per core but at most byDefault.
unsigned threadsFor(unsigned asked, unsigned byDefault);

} // namespace zipkit
