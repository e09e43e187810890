// Preloaded to make one operator new fail, as when memory runs out: the n-th
// call after arming throws std::bad_alloc (the nothrow forms give null), and
// every other call is the C++ library's own. A test arms it with
// zipkitFailAllocation(n) (0 disarms), found with dlsym; or, for a whole
// process, ZIPKIT_FAILING_ALLOCATION=n counts from the first call.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Calls until the failing one, counted down while armed; 0 when disarmed.
std::atomic<long> untilFailure{0};
std::atomic<long> counted{0};

struct ArmedFromTheEnvironment {
    ArmedFromTheEnvironment() {
        if (const char* failing = std::getenv("ZIPKIT_FAILING_ALLOCATION")) {
            untilFailure = std::atol(failing);
        }
    }
} armedFromTheEnvironment;

// Whether this call is the one to fail.
bool failsNow() {
    ++counted;
    long left = untilFailure.load();
    while (left > 0 && !untilFailure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

template <class Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using Plain = void* (*)(std::size_t);
using Aligned = void* (*)(std::size_t, std::align_val_t);

} // namespace

extern "C" void zipkitFailAllocation(long n) {
    counted = 0;
    untilFailure = n;
}

// The calls of operator new since the last arming.
extern "C" long zipkitAllocationsCounted() {
    return counted.load();
}

void* operator new(std::size_t size) {
    static const Plain allocate = next<Plain>("_Znwm");
    if (failsNow()) {
        throw std::bad_alloc();
    }
    return allocate(size);
}

void* operator new[](std::size_t size) {
    static const Plain allocate = next<Plain>("_Znam");
    if (failsNow()) {
        throw std::bad_alloc();
    }
    return allocate(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
    static const Aligned allocate = next<Aligned>("_ZnwmSt11align_val_t");
    if (failsNow()) {
        throw std::bad_alloc();
    }
    return allocate(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
    static const Aligned allocate = next<Aligned>("_ZnamSt11align_val_t");
    if (failsNow()) {
        throw std::bad_alloc();
    }
    return allocate(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    static const Plain allocate = next<Plain>("_Znwm");
    if (failsNow()) {
        return nullptr;
    }
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    static const Plain allocate = next<Plain>("_Znam");
    if (failsNow()) {
        return nullptr;
    }
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
