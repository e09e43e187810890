#pragma once

#include <cstddef>
#include <functional>

namespace zipkit {

// Works on items 0 to count-1 on up to threads threads, and finishes each on
// the calling thread in item order, as soon as it and every item before it
// are done, so what the finishing prints comes out in order.
//
// makeWorker runs once on each worker thread and gives the function that
// does one item there, so each thread can hold state of its own (an open
// archive); finish(i) runs after item i was done. With one thread, or a
// single item, everything runs on the calling thread.
using ItemWork = std::function<void(std::size_t item)>;
void runInOrder(std::size_t count, unsigned threads, const std::function<ItemWork()>& makeWorker,
                const std::function<void(std::size_t item)>& finish);

// The threads to use for a --threads option: the number asked, or when none
// was (0), one per core but at most byDefault.
unsigned threadsFor(unsigned asked, unsigned byDefault);

} // namespace zipkit
