// Fuzz target: the command-line tool's search for the KVX file inside a self-extracting package
// (tools/kvx/Package.h). The input is written to a file. What FindPackagedKvx returns must lie in
// the file: the file starts with the ELF magic, and the part starts at the offset written after
// the first marker (beyond the marker's end), holds at least 8 bytes starting with a KVX magic
// word, and runs to the end of the file. A file without the ELF magic or the marker is no
// package. ExtractPackagedKvx of the part must give a file of exactly its bytes, which is then
// removed.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kvx/Errors.h"
#include "tools/kvx/Package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/kvx-fuzz-package-" +
               std::to_string(::getpid()) + ".exe";
    }();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<kvx::cli::PackagedKvx> part = kvx::cli::FindPackagedKvx(path);
    const std::size_t marker = bytes.find("Invalid KVX timecode");
    if (!bytes.starts_with("\x7f"
                           "ELF") ||
        marker == std::string_view::npos) {
        if (part) std::abort();
        ::unlink(path.c_str());
        return 0;
    }
    if (!part) {
        ::unlink(path.c_str());
        return 0;
    }
    const std::uint64_t markerEnd = marker + std::strlen("Invalid KVX timecode");
    if (part->offset <= markerEnd || part->offset > size || part->bytes != size - part->offset ||
        part->bytes < 8)
        std::abort();
    // The offset is the number written from the second byte after the marker: in a field of 10
    // bytes, spaces, then its digits (leading zeros allowed), then no further digit.
    if (markerEnd + 11 > size) std::abort();
    const std::string_view field = bytes.substr(markerEnd + 1, 10);
    std::string_view number = field.substr(std::min(field.find_first_not_of(' '), field.size()));
    number.remove_prefix(std::min(number.find_first_not_of('0'), number.size()));
    const std::string digits = std::to_string(part->offset);
    if (!number.starts_with(digits) ||
        (number.size() > digits.size() && number[digits.size()] >= '0' &&
         number[digits.size()] <= '9'))
        std::abort();
    const std::string_view kvx = bytes.substr(part->offset);
    if (!kvx.starts_with("QORZ") && !kvx.starts_with("QORC")) std::abort();
    std::filesystem::path copy;
    try {
        copy = kvx::cli::ExtractPackagedKvx(path, *part);
    } catch (const kvx::cli::CliError& e) {
        std::fprintf(stderr, "fuzz_package: %s\n", e.what());
        std::abort();
    }
    std::string extracted;
    {
        std::ifstream in(copy, std::ios::binary);
        extracted.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::error_code ec;
    if (std::filesystem::file_size(copy, ec) != part->bytes || ec || extracted != kvx) std::abort();
    ::unlink(copy.c_str());
    ::unlink(path.c_str());
    return 0;
}
