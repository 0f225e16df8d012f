// Fuzz target: the object stream reader over arbitrary payload bytes, with every class the
// library registers and the framework's test classes, in one read scope, as an import reads;
// whatever reads is written back. The budget is a file's 64 MiB floor, as the whole-file targets
// cap theirs (operators/ImportLimits.h): a file's own budget of 64 MiB + 1024 x N would let a
// sound stream of a few hundred KB take more than the fuzzer's 512 MB with the sanitizers.
#include <cstdint>
#include <vector>

#include "maker/MFile.h"
#include "persistence/ObjectStream.h"
#include "persistence/StreamScope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MFileMemory file;
    file.OPEN_READ(data, size);
    std::vector<KvxInternal::MHDynBase> kept;
    KvxInternal::StreamScope scope(file, MReadBudget::kFloor);
    KvxInternal::MHDynBase handle;
    // Each call either consumes a chunk or ends the stream, so this loop is bounded by the size.
    for (std::size_t calls = 0; calls <= size / 12 + 1; ++calls) {
        const std::int32_t result = KvxInternal::ReadNextObject(handle, file);
        if (result == KvxInternal::READ_OK) kept.push_back(handle);
        if (result == KvxInternal::READ_END) break;
    }
    for (auto& object : kept) {
        MFileMemory out;
        out.OPEN_WRITE(0, nullptr);
        object->Write(out);
    }
    return 0;
}
