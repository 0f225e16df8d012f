/*
 * Holds the shared reading and writing machinery and the choice of format. Input opens only
 * regular files and hands out bounds-checked bytes, words and lines from one buffer, which it
 * compacts and refills. Every failure goes through Fail as a MeshError whose message starts with
 * the format name. FormatFromContent sniffs the first 4 KiB, and ChooseFormat weighs that result
 * against the format named. ReadMesh sends the file to one reader, explains an empty result, then
 * runs Finish before the last progress report; WriteMesh checks the mesh and sends it to a writer.
 */
#include "MeshFormats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>

#include "Detail.h"

namespace kvx::meshio {
namespace detail {

void Fail(const std::string& message) {
    throw MeshError(message);
}

namespace {

// The six ASCII space bytes in a table built at compile time; indexing by an unsigned byte keeps
// every lookup inside its 256 entries.
constexpr auto kSpaces = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string_view(" \n\r\t\v\f"))
        table[c] = true;
    return table;
}();

bool IsSpace(std::uint8_t c) {
    return kSpaces[c];
}

std::string Prefixed(const char* format, const std::string& what) {
    return std::string(format) + ": " + what;
}

}  // namespace

Input::Input(const std::filesystem::path& file, const char* format, Progress* progress)
    : format_(format), progress_(progress) {
    // Only regular files: opening a FIFO blocks until a writer comes, and a FIFO or device could
    // feed bytes without end. The type is checked before opening; the open itself does not
    // block, and the opened file is checked again, for a FIFO put in its place in between.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        Fail(Prefixed(format, std::string("cannot open the file: ") + std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) Fail(Prefixed(format, "not a regular file"));
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Fail(Prefixed(format, std::string("cannot open the file: ") + std::strerror(errno)));
    // Once fdopen succeeds, the FILE owns the descriptor; on failure it is closed by hand below.
    file_.reset(::fdopen(fd, "rb"));
    if (!file_) {
        const int error = errno;
        ::close(fd);
        Fail(Prefixed(format, std::string("cannot open the file: ") + std::strerror(error)));
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) Fail(Prefixed(format, "not a regular file"));
    // O_NONBLOCK was only for the open; it is cleared so that the freads block as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        Fail(Prefixed(format, std::string("cannot open the file: ") + std::strerror(errno)));
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Example: a 10 KiB file gets 128 KiB and a 5 MiB file gets 1 MiB. Between those sizes the
    // buffer is the file's size plus one byte.
    capacity_ = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(size_ + 1, kMinCapacity, std::uint64_t{1} << 20));
    // The bytes start uninitialised; only those below end_ are ever read.
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
    if (progress_) progress_->Start(size_);
}

bool Input::Fill(std::size_t n) {
    if (progress_) progress_->At(Position());
    // A request larger than the buffer can never be met, and callers treat the false as the end of
    // the file.
    if (n > capacity_) return false;
    // Unread bytes move to the front, and offset_ advances by the same amount, so Position() does
    // not change. Any pointer or view taken from the buffer earlier is stale afterwards.
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        offset_ += begin_;
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ < n) {
        // Reads as much as fits, not just n bytes, so that most Takes need no refill. Bytes read
        // before the end of the file are kept even when Fill returns false.
        const std::size_t got = std::fread(buffer_.get() + end_, 1, capacity_ - end_, file_.get());
        if (got == 0) {
            if (std::ferror(file_.get()))
                Fail(Prefixed(format_, std::string("read error: ") + std::strerror(errno)));
            return false;
        }
        end_ += got;
    }
    return true;
}

void Input::Truncated() const {
    Fail(Prefixed(format_, "the file ends early (truncated)"));
}

std::string_view Input::Peek(std::size_t n) {
    n = std::min(n, capacity_);
    // The Fill result is ignored: at the end of the file the view is simply shorter than n.
    if (end_ - begin_ < n) Fill(n);
    return {reinterpret_cast<const char*>(buffer_.get() + begin_), std::min(n, end_ - begin_)};
}

std::string_view Input::Token() {
    // Locals in the loops: the byte loads could alias the members.
    for (;;) {
        const std::uint8_t* p = buffer_.get();
        std::size_t at = begin_;
        while (at < end_ && IsSpace(p[at]))
            ++at;
        begin_ = at;
        if (at < end_) break;
        // With only spaces left in the buffer, Fill(1) discards them and reads on; at the end of
        // the file the result is an empty token.
        if (!Fill(1)) return {};
    }
    std::size_t length = 0;
    for (;;) {
        // Recomputed on each pass because Fill moves the bytes to the buffer's start.
        const std::uint8_t* p = buffer_.get() + begin_;
        const std::size_t available = end_ - begin_;
        while (length < available && !IsSpace(p[length]))
            ++length;
        if (length > kMaxToken)
            Fail(Prefixed(format_,
                          "a word or number longer than " + std::to_string(kMaxToken) + " bytes"));
        // A space seen inside the buffer ends the word. Otherwise one byte more is asked for, to
        // see whether the word goes on; the end of the file ends it too. The buffer is far larger
        // than kMaxToken + 1, so Fill never refuses on size here.
        if (length < available || !Fill(length + 1)) break;
    }
    const std::string_view token(reinterpret_cast<const char*>(buffer_.get() + begin_), length);
    begin_ += length;
    return token;
}

std::string_view Input::Line(std::size_t maxLength) {
    std::size_t length = 0;
    bool newline = false;
    for (;;) {
        while (begin_ + length < end_ && buffer_[begin_ + length] != '\n')
            ++length;
        newline = begin_ + length < end_;
        if (length > maxLength)
            Fail(Prefixed(format_, "a line longer than " + std::to_string(maxLength) + " bytes"));
        // Without a newline in the buffer, one more byte is asked for; the end of the file makes
        // the rest of the buffer the last line.
        if (newline || !Fill(length + 1)) break;
    }
    std::string_view line(reinterpret_cast<const char*>(buffer_.get() + begin_), length);
    begin_ += length + (newline ? 1 : 0);
    // Only one '\r' directly before the newline is removed: "abc\r\n" gives "abc".
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string Input::LineHead(std::size_t keep) {
    const std::string_view head = Peek(keep);
    const std::size_t newline = head.find('\n');
    // Copied before SkipLine, whose Fill may move the bytes that `head` points into.
    std::string out(head.substr(0, newline));
    if (newline != std::string_view::npos)
        begin_ += newline + 1;
    else
        SkipLine();
    if (out.ends_with('\r')) out.pop_back();
    return out;
}

void Input::SkipLine() {
    for (;;) {
        const auto* at = static_cast<const std::uint8_t*>(
            std::memchr(buffer_.get() + begin_, '\n', end_ - begin_));
        if (at) {
            begin_ = static_cast<std::size_t>(at - buffer_.get()) + 1;
            return;
        }
        begin_ = end_;
        // Each refill happens with the buffer emptied, so a line of any length passes with no
        // growth in memory.
        if (!Fill(1)) return;
    }
}

void Output::Flush(bool always) {
    // Until 1 MiB has gathered, Flush does nothing unless forced, so calling it after every record
    // is cheap.
    if (buffer_.size() < kFlushAt && !always) return;
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
    if (!out_) Fail("writing the mesh failed (output stream error)");
}

void Output::PutPointLines(const std::vector<float>& points, std::string_view prefix) {
    for (std::size_t i = 0; i + 2 < points.size(); i += 3) {
        Put(prefix);
        for (int k = 0; k < 3; ++k) {
            if (k > 0) Put(' ');
            PutNumber(points[i + k]);
        }
        Put('\n');
        Flush();
    }
}

std::string Count(std::uint64_t n, std::string_view one, std::string_view many) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each group of three digits, counted from the right: "1234" gives
        // "1,234".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    out += ' ';
    out += n == 1 ? one : many;
    return out;
}

void CheckConsistent(const FloatMesh& mesh, const char* what) {
    const std::size_t points = mesh.points.size() / 3;
    if (mesh.points.size() % 3 != 0 || mesh.indices.size() % 3 != 0)
        Fail(Prefixed(what, "points or indices not in threes"));
    if (!mesh.colors.empty() && mesh.colors.size() != mesh.indices.size() / 3)
        Fail(Prefixed(what, "the colours do not match the triangles"));
    // Indices are uint32, so more points than that could not all be addressed.
    if (points > std::numeric_limits<std::uint32_t>::max())
        Fail(Prefixed(what, "more than 2^32 - 1 points"));
    for (const std::uint32_t i : mesh.indices)
        if (i >= points) Fail(Prefixed(what, "a point index out of range"));
}

void Finish(FloatMesh& mesh, const char* format) {
    for (std::size_t i = 0; i < mesh.points.size(); ++i)
        if (!std::isfinite(mesh.points[i]))
            Fail(Prefixed(format, "point " + std::to_string(i / 3) +
                                      " has a coordinate that is not a finite number"));
    CheckConsistent(mesh, format);  // fails only on a reader fault, but cheap
    // Colours are dropped when none has its valid bit; for an empty list this changes nothing.
    if (std::none_of(mesh.colors.begin(), mesh.colors.end(), HasColor)) mesh.colors.clear();
    if (mesh.indices.empty() && !mesh.points.empty())
        mesh.warnings.push_back("the file has " + Count(mesh.points.size() / 3, "point", "points") +
                                " and no faces");
}

}  // namespace detail

std::optional<Format> FormatFromPath(const std::filesystem::path& file) {
    // Lowercased first, so "MODEL.STL" matches; a path without an extension gives nothing.
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".stl") return Format::Stl;
    if (ext == ".ply") return Format::Ply;
    if (ext == ".obj") return Format::Obj;
    if (ext == ".off") return Format::Off;
    return std::nullopt;
}

namespace {

constexpr const char* kFormatNames[] = {"STL", "PLY", "OBJ", "OFF"};

// The first bytes of a regular file (at most `n`) and its size; nothing for anything else.
std::optional<std::pair<std::string, std::uint64_t>> Head(const std::filesystem::path& file,
                                                          std::size_t n) {
    // Opened without blocking for the same reason as in Input. Only a regular file is read; for
    // anything else `got` stays -1 and no result is given.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string bytes(n, '\0');
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            got = ::pread(fd, bytes.data(), n, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(got));
    return std::pair{bytes, static_cast<std::uint64_t>(st.st_size)};
}

bool Utf16OrBinaryText(std::string_view head) {
    return head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF") ||
           head.find('\0') != std::string_view::npos;
}

// The first word of the first line that is not blank or a comment ('#').
std::string_view FirstKeyword(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Removes the line with its newline; the last line may lack one.
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t start = line.find_first_not_of(" \t\r\v\f");
        if (start == std::string_view::npos || line[start] == '#') continue;
        line.remove_prefix(start);
        return line.substr(0, std::min(line.find_first_of(" \t\r\v\f"), line.size()));
    }
    return {};
}

}  // namespace

std::optional<Format> FormatFromContent(const std::filesystem::path& file) {
    const auto head = Head(file, 4096);
    if (!head) return std::nullopt;
    const auto& [bytes, size] = *head;
    // Binary STL: an 80-byte header, then a little-endian triangle count, and exactly 50 bytes per
    // triangle. Twelve triangles need a file of 684 bytes. This comes before the text tests
    // because a binary header may itself start with "solid".
    if (size >= 84 && bytes.size() >= 84) {
        std::uint32_t count = 0;
        for (int i = 0; i < 4; ++i)
            count |= std::uint32_t{static_cast<std::uint8_t>(bytes[80 + i])} << (8 * i);
        if (size == 84 + 50 * std::uint64_t{count}) return Format::Stl;
    }
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return std::nullopt;
    const std::string_view word = FirstKeyword(bytes);
    if (word == "solid") return Format::Stl;
    if (word == "ply") return Format::Ply;
    // Accepts "OFF" after any run of capitals or digits, such as "COFF", "NOFF" or "4OFF".
    if (word.size() >= 3 && word.ends_with("OFF") &&
        std::all_of(word.begin(), word.end() - 3, [](char c) {
            return std::isupper(static_cast<unsigned char>(c)) ||
                   std::isdigit(static_cast<unsigned char>(c));
        }))
        return Format::Off;
    // A text format without a magic word: only text that is all text.
    if (Utf16OrBinaryText(bytes)) return std::nullopt;
    // OBJ has no magic word, so only one of its usual line keywords counts, and only in text with
    // no NUL byte.
    for (const char* key : {"v", "vn", "vt", "vp", "f", "o", "g", "mtllib", "usemtl", "s"})
        if (word == key) return Format::Obj;
    return std::nullopt;
}

std::optional<Format> ChooseFormat(const std::filesystem::path& file, std::optional<Format> named) {
    const std::optional<Format> content = FormatFromContent(file);
    // When a format is named, it wins unless the content looks like a different one: a file named
    // STL whose content is PLY throws "STL: this looks like a PLY file, not STL".
    if (!named) return content;
    // An ASCII STL may start with anything after "solid", and an OBJ may hold only lines the
    // content test does not know: a name is overruled only by a file that is clearly another.
    if (content && *content != *named && *content != Format::Obj)
        throw MeshError(std::string(kFormatNames[static_cast<int>(*named)]) + ": this looks like " +
                        (*content == Format::Off ? "an " : "a ") +
                        kFormatNames[static_cast<int>(*content)] + " file, not " +
                        kFormatNames[static_cast<int>(*named)]);
    return named;
}

FloatMesh ReadMesh(const std::filesystem::path& file, Format format, const ReadOptions& options) {
    detail::Progress progress(options);
    FloatMesh mesh;
    // Starts as the STL case's name; each other case sets its own.
    const char* name = "STL";
    switch (format) {
        case Format::Stl:
            mesh = detail::ReadStl(file, progress);
            break;
        case Format::Ply:
            name = "PLY";
            mesh = detail::ReadPly(file, progress);
            break;
        case Format::Obj:
            name = "OBJ";
            mesh = detail::ReadObj(file, progress);
            break;
        case Format::Off:
            name = "OFF";
            mesh = detail::ReadOff(file, progress);
            break;
    }
    // The file is opened again only on this failure path to find a reason. Binary STL is left out
    // of the UTF-16 or binary test, since binary bytes are its normal form.
    if (mesh.points.empty() && mesh.indices.empty()) {
        // Nothing recognised: not a usable mesh, and the reason where the bytes tell it.
        const auto head = Head(file, 4096);
        const std::optional<Format> looks = FormatFromContent(file);
        std::string why =
            format == Format::Obj ? "no vertex or face lines" : "no vertices and no faces";
        if (head && head->second == 0)
            why = "the file is empty";
        else if (head && format != Format::Stl && Utf16OrBinaryText(head->first))
            why = "the text is UTF-16 or binary, not ASCII or UTF-8";
        else if (looks && *looks != format)
            why = std::string("this looks like ") + (*looks == Format::Off ? "an " : "a ") +
                  kFormatNames[static_cast<int>(*looks)] + " file";
        detail::Fail(std::string(name) + ": " + why);
    }
    // Finish may still throw, so the final progress report comes only after a mesh has passed its
    // checks.
    detail::Finish(mesh, name);
    progress.End();
    return mesh;
}

void WriteMesh(std::ostream& out, const FloatMesh& mesh, Format format,
               const WriteOptions& options) {
    // STL, PLY and OFF are checked for consistency here before their writers run; OBJ goes
    // straight to WriteObj.
    switch (format) {
        case Format::Stl:
            detail::CheckConsistent(mesh, "mesh to write");
            detail::WriteStl(out, mesh, options);
            break;
        case Format::Ply:
            detail::CheckConsistent(mesh, "mesh to write");
            detail::WritePly(out, mesh, options);
            break;
        case Format::Obj:
            WriteObj(out, nullptr, {}, mesh, options);
            break;
        case Format::Off:
            detail::CheckConsistent(mesh, "mesh to write");
            detail::WriteOff(out, mesh, options);
            break;
    }
}

}  // namespace kvx::meshio
