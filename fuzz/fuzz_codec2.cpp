// Fuzz target: the mesh payload's format 2 decoder. The input is a body without its checksum;
// the harness appends the right one, so that the fuzzer reaches the blocks behind it. A mesh it
// accepts is coded again and must decode to the same points and triangles (as multisets, each
// triangle rotated to its smallest point, so orientation and colour count).
//
// Work per input is bounded so that the fuzzer's limits (5 s, 512 MB under the sanitizers) flag
// only real time and memory bombs: the budget is the floor of a file's (64 MiB, where a file of
// N bytes has 64 MiB + 1024 x N), and the round trip is made for meshes of up to
// kRoundTripTriangles. A larger budget only buys a larger mesh through the same code: a 120 KB
// body of a 440,000-triangle grid is within its file's budget and takes about 5 s here, most of it
// in the round trip. The unit tests code and decode meshes of that size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "maker/codec/MeshCodec2.h"

using namespace KvxInternal;

namespace {

constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;
constexpr std::size_t kRoundTripTriangles = std::size_t{1} << 16;

using Triangle = std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::uint16_t>;

std::vector<Triangle> Content(const MStlBase& mesh) {
    std::vector<Triangle> out;
    for (const MStlTriangle& t : mesh.Triangles()) {
        MStlPoint p[3] = {mesh.GetPoint(t.points[0]), mesh.GetPoint(t.points[1]),
                          mesh.GetPoint(t.points[2])};
        std::rotate(p, std::min_element(p, p + 3), p + 3);
        out.emplace_back(p[0].x, p[0].y, p[0].z, p[1].x, p[1].y, p[1].z, p[2].x, p[2].y, p[2].z,
                         t.color);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> body(data, data + size);
    const std::uint64_t sum = codec2::Checksum(body.data(), body.size());
    for (int k = 0; k < 8; ++k)
        body.push_back(static_cast<std::uint8_t>(sum >> (8 * k)));
    // One budget for the check, one for the decode.
    const std::uint64_t limit = kBudget;
    std::uint64_t left = limit;
    const codec2::Charge charge = [&](std::uint64_t count, std::uint64_t bytes) {
        if (bytes != 0 && count > left / bytes) return false;
        left -= count * bytes;
        return true;
    };
    // A check must say what the decode says.
    std::uint64_t checkedTriangles = 0;
    const bool sound =
        codec2::Check(body.data(), body.data() + body.size(), charge, checkedTriangles);
    left = limit;
    MStlBase mesh;
    const bool decoded = codec2::Decode(body.data(), body.data() + body.size(), mesh, charge);
    if (sound != decoded) std::abort();
    if (!decoded) {
        if (mesh.NumberOfPoints() + mesh.NumberOfTriangles() != 0) std::abort();
        return 0;
    }
    if (checkedTriangles != mesh.NumberOfTriangles()) std::abort();
    if (mesh.NumberOfTriangles() > kRoundTripTriangles) return 0;
    std::vector<std::uint8_t> again;
    codec2::Encode(mesh, again);
    MStlBase back;
    const codec2::Charge unlimited = [](std::uint64_t, std::uint64_t) { return true; };
    if (!codec2::Decode(again.data(), again.data() + again.size(), back, unlimited) ||
        back.NumberOfPoints() != mesh.NumberOfPoints() || Content(back) != Content(mesh))
        std::abort();
    return 0;
}
