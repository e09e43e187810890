// Preloaded to make pthread_create refuse (EAGAIN, as when a process is out of
// threads or of memory for their stacks) once ZIPKIT_THREADS_ALLOWED threads
// were made, so a test sees what the library and the tool do with fewer
// threads than they asked for. Without the variable every thread is made.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
std::atomic<long> threadsMade{0};
} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* allowed = std::getenv("ZIPKIT_THREADS_ALLOWED");
    if (allowed != nullptr && threadsMade++ >= std::atol(allowed)) {
        return EAGAIN;
    }
    return create(thread, attributes, start, argument);
}
