#include "InOrder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zipkit {

namespace {

// The items of one run on several threads: which are done, which worker
// takes the next, and the signals that wake those waiting for one.
class SharedItems {
public:
    SharedItems(std::size_t count, const std::vector<std::size_t>& after)
        : count(count), after(after), done(count, 0), awaited(count) {}

    // What each worker thread runs: takes items until none is left, each
    // once the item it comes after is done.
    void work(const ItemWork& doItem) {
        for (std::size_t item = next++; item < count; item = next++) {
            waitForPredecessor(item);
            doItem(item);
            markDone(item);
        }
    }

    // Returns once item is done.
    void waitFor(std::size_t item) {
        // Woken once for a run of items rather than for each: small items end
        // faster than a thread wakes.
        constexpr std::size_t itemsPerWake = 32;
        std::unique_lock<std::mutex> guard(lock);
        while (done[item] == 0) {
            awaited = std::min(count - 1, item + itemsPerWake - 1);
            if (done[awaited] != 0) {
                awaited = item;
            }
            doneSignal.wait(guard, [&] { return done[awaited] != 0; });
        }
    }

private:
    void waitForPredecessor(std::size_t item) {
        if (after.empty() || after[item] == noItem) {
            return;
        }
        std::unique_lock<std::mutex> guard(lock);
        predecessorSignal.wait(guard, [&] { return done[after[item]] != 0; });
    }

    void markDone(std::size_t item) {
        bool wanted = false;
        {
            const std::lock_guard<std::mutex> guard(lock);
            done[item] = 1;
            wanted = item == awaited;
        }
        if (wanted) {
            doneSignal.notify_one();
        }
        if (!after.empty()) {
            predecessorSignal.notify_all();
        }
    }

    const std::size_t count;
    const std::vector<std::size_t>& after;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable doneSignal;
    // Wakes the workers waiting for an item their next one comes after. They
    // never wait in a circle: an item comes after an earlier one, which some
    // worker took first.
    std::condition_variable predecessorSignal;
    std::vector<char> done;
    // The item the calling thread waits for; only its end wakes that thread,
    // so it is not woken once per item.
    std::size_t awaited;
};

void runOnThisThread(std::size_t count, const std::function<ItemWork()>& makeWorker,
                     const std::function<void(std::size_t item)>& finish) {
    const ItemWork work = count > 0 ? makeWorker() : ItemWork();
    for (std::size_t item = 0; item < count; ++item) {
        work(item);
        finish(item);
    }
}

// Starts up to wanted threads running work; as many as the system makes.
std::vector<std::thread> startThreads(std::size_t wanted, const std::function<void()>& work) {
    std::vector<std::thread> pool;
    pool.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    return pool;
}

} // namespace

void runInOrder(std::size_t count, unsigned threads, const std::function<ItemWork()>& makeWorker,
                const std::function<void(std::size_t item)>& finish, const std::vector<std::size_t>& after) {
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), count);
    if (workers <= 1) {
        runOnThisThread(count, makeWorker, finish);
        return;
    }
    SharedItems items(count, after);
    // The items are taken in turn by the threads the system made; when it
    // made none, this thread works them all.
    std::vector<std::thread> pool = startThreads(workers, [&] { items.work(makeWorker()); });
    if (pool.empty()) {
        runOnThisThread(count, makeWorker, finish);
        return;
    }
    for (std::size_t item = 0; item < count; ++item) {
        items.waitFor(item);
        finish(item);
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
}

unsigned threadsFor(unsigned asked, unsigned byDefault) {
    if (asked != 0) {
        return asked;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return std::max(1u, std::min(cores, byDefault));
}

} // namespace zipkit
