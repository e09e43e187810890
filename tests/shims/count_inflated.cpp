// Preloaded to count the bytes zlib's inflate() gives out, so a test can
// bound how much a walk over deflated data inflates without timing it:
// zipkitInflatedBytes() answers the count so far.
#include <dlfcn.h>
#include <zlib.h>

#include <atomic>

namespace {
using InflateFunction = int (*)(z_streamp, int);
std::atomic<unsigned long long> inflatedBytes{0};
} // namespace

extern "C" int inflate(z_streamp stream, int flush) {
    static const auto real = reinterpret_cast<InflateFunction>(dlsym(RTLD_NEXT, "inflate"));
    const uInt room = stream->avail_out;
    const int status = real(stream, flush);
    inflatedBytes += room - stream->avail_out;
    return status;
}

extern "C" unsigned long long zipkitInflatedBytes() {
    return inflatedBytes.load();
}
