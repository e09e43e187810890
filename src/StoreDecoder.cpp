/*
 * Passes an entry's bytes through unchanged: decode reads from the compressed input straight into
 * the caller's buffer, with no copy between, and turns a negative count into the input's own
 * failure through fail.
 */
#include "Decoders.h"

namespace Zip::detail {

namespace {

class StoreDecoder final : public Decoder {
public:
    explicit StoreDecoder(std::unique_ptr<CompressedInput> input) : input(std::move(input)) {}

protected:
    std::ptrdiff_t decode(char* into, std::size_t room) override {
        const std::ptrdiff_t n = input->read(reinterpret_cast<unsigned char*>(into), room);
        return n < 0 ? fail(input->failure()) : n;
    }

private:
    std::unique_ptr<CompressedInput> input;
};

} // namespace

std::unique_ptr<Decoder> storeDecoder(std::unique_ptr<CompressedInput> input, const DeclaredContent&) {
    return std::make_unique<StoreDecoder>(std::move(input));
}

} // namespace Zip::detail
