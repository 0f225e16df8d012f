/*
 * Implements disk files as one buffer window over a POSIX descriptor, and memory files over a
 * growable vector. Every disk open ends in Adopt, which sizes the buffer and resets the window.
 * Reads refill the window with pread at windowStart_, and writes fill it until FlushWindow pwrites
 * it before the window moves. TELL is windowStart_ plus windowPos_, so a SEEK inside the valid
 * window only moves windowPos_. Typed reads pass through ReadLimited, so a Limit caps them.
 * MFileMemory overrides raw transfer, positioning and mode changes, and reuses SeekTarget and the
 * result codes.
 */
#include "maker/MFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "maker/Text.h"

namespace {

// Floor for every buffer size: a request of 0, as MFileMemory passes, becomes 4096 bytes.
constexpr std::size_t kMinBuffer = 4096;
// COPY moves disk data in pieces of at most 4 << 20 bytes.
constexpr std::size_t kCopyChunk = std::size_t{4} << 20;

// Resolves a SEEK request to an absolute position, or -1 when it is not representable.
std::int64_t Target(std::int64_t offset, int origin, std::int64_t current, std::int64_t size) {
    std::int64_t base;
    switch (origin) {
        case MFile::SEEK_FROM_START:
            base = 0;
            break;
        case MFile::SEEK_FROM_CURRENT:
            base = current;
            break;
        case MFile::SEEK_FROM_END:
            base = size;
            break;
        default:
            return -1;
    }
    std::int64_t target;
    // Overflow and a negative target both give -1. For example, offset -10 from the start yields
    // -10 and is refused.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    return target;
}

}  // namespace

MFile::MFile(std::size_t bufferSize) : bufferSize_(std::max(bufferSize, kMinBuffer)) {}

MFile::~MFile() {
    if (fd_ >= 0) {
        // Pending written bytes are flushed before the descriptor closes; a destructor has no way
        // to report a failure.
        FlushWindow();
        ::close(fd_);
    }
}

bool MFile::Open(const std::wstring& path, bool forWriting) {
    // Closing first flushes and releases any previous file. ResetResult then clears a sticky write
    // failure left over from it.
    CLOSE();
    ResetResult();
    const std::string native = CharacterSetConversions::String<char>(path);
    const int flags =
        forWriting ? (O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC);
    int fd;
    // open is retried while a signal interrupts it.
    do {
        fd = ::open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return Adopt(fd, path, forWriting);
}

bool MFile::Adopt(int fd, const std::wstring& path, bool forWriting) {
    if (fd < 0) {
        SetResult(MFILE_OPEN_FAILED);
        return false;
    }
    struct stat st;
    // Directories are refused here, since open itself can succeed on them for reading.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetResult(MFILE_OPEN_FAILED);
        return false;
    }
    // Writers and non-regular files get the full configured buffer. A regular file being read gets
    // its size, clamped between kMinBuffer and bufferSize_: a 10000-byte file with the default
    // 0x40000 buffer gets 10000 bytes.
    const std::size_t length =
        forWriting || !S_ISREG(st.st_mode)
            ? bufferSize_
            : std::min(bufferSize_, std::max(kMinBuffer, static_cast<std::size_t>(st.st_size)));
    try {
        if (bufferLength_ != length) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(length);
            bufferLength_ = length;
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        SetResult(MFILE_OPEN_FAILED);
        return false;
    }
    fd_ = fd;
    path_ = path;
    writable_ = forWriting;
    reading_ = !forWriting;
    // Non-regular files, such as pipes, count as size 0.
    diskSize_ = S_ISREG(st.st_mode) ? st.st_size : 0;
    windowStart_ = 0;
    windowLength_ = windowPos_ = 0;
    return true;
}

bool MFile::OPEN_TEMPORARY(const std::wstring& folder) {
    CLOSE();
    ResetResult();
    std::string native = CharacterSetConversions::String<char>(folder);
    if (native.empty()) native = ".";
    int fd;
    do {
        fd = ::open(native.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // These errno values are taken to mean O_TMPFILE is unavailable. Any other error goes on to
    // Adopt as a failed open.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a fresh name, removed as soon as it is open.
        std::string pattern = native + (native.back() == '/' ? "" : "/") + "kvx-XXXXXX";
        // mkostemp fills in the XXXXXX in place and creates the file exclusively. Unlinking it at
        // once leaves only the open descriptor.
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    // The stored name is only a label; OPEN_SHARED duplicates the descriptor and never opens a
    // path.
    return Adopt(fd, folder + L"/(unnamed temporary file)", true);
}

bool MFile::OPEN_SHARED(const MFile& other) {
    // Sharing with itself is refused, because CLOSE would close the very descriptor about to be
    // duplicated.
    if (&other == this) return false;
    CLOSE();
    ResetResult();
    if (other.fd_ < 0) {
        SetResult(MFILE_OPEN_FAILED);
        return false;
    }
    // The copy is always in reading mode at position 0, with its own window. Bytes still unflushed
    // in other's window are not seen.
    return Adopt(::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0), other.path_, false);
}

bool MFile::OPEN_READ(const std::wstring& path) {
    return Open(path, false);
}
bool MFile::OPEN_WRITE(const std::wstring& path) {
    return Open(path, true);
}

bool MFile::IS_OPEN() const {
    return fd_ >= 0;
}

bool MFile::CLOSE() {
    if (fd_ < 0) return false;
    bool ok = FlushWindow();
    // A close error only counts as a failure for writable files.
    if (::close(fd_) != 0 && writable_) {
        SetResult(MFILE_WRITE_FAILED);
        ok = false;
    }
    fd_ = -1;
    writable_ = false;
    windowStart_ = 0;
    windowLength_ = windowPos_ = 0;
    diskSize_ = 0;
    // The buffer is freed, so the next Adopt always allocates afresh.
    buffer_.reset();
    bufferLength_ = 0;
    return ok;
}

std::size_t MFile::ReadAt(std::int64_t position, void* data, std::size_t bytes) {
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        // pread leaves the descriptor offset untouched, so descriptors duplicated by OPEN_SHARED
        // do not disturb each other. Short reads loop, and 0 means end of file.
        const ssize_t got = ::pread(fd_, out + done, bytes - done, position + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetResult(MFILE_READ_FAILED);
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

bool MFile::WriteAt(std::int64_t position, const void* data, std::size_t bytes) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t put = ::pwrite(fd_, in + done, bytes - done, position + done);
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin forever.
        if (put <= 0) {
            SetResult(MFILE_WRITE_FAILED);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    // diskSize_ tracks the furthest byte written, so SIZE needs no fstat.
    diskSize_ = std::max<std::int64_t>(diskSize_, position + static_cast<std::int64_t>(bytes));
    return true;
}

// Writes out the dirty window (writing mode) and starts an empty window at the position.
bool MFile::FlushWindow() {
    if (fd_ < 0) return false;
    bool ok = true;
    // In reading mode the window is clean and is simply dropped.
    if (!reading_ && windowLength_ > 0) ok = WriteAt(windowStart_, buffer_.get(), windowLength_);
    // The new window starts at the current position, not at the window's end. After writing 100
    // bytes, seeking back to 40 and flushing, all 100 bytes are written and windowStart_ becomes
    // 40.
    windowStart_ += static_cast<std::int64_t>(windowPos_);
    windowLength_ = windowPos_ = 0;
    return ok;
}

std::size_t MFile::ReadRaw(void* data, std::size_t bytes) {
    if (fd_ < 0) {
        SetResult(MFILE_NOT_OPEN);
        return 0;
    }
    if (!reading_) {
        SetResult(MFILE_WRONG_MODE);
        return 0;
    }
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        // The window's remaining bytes are served first.
        if (windowPos_ < windowLength_) {
            const std::size_t n = std::min(bytes - done, windowLength_ - windowPos_);
            std::memcpy(out + done, buffer_.get() + windowPos_, n);
            windowPos_ += n;
            done += n;
            continue;
        }
        const std::int64_t position = windowStart_ + static_cast<std::int64_t>(windowPos_);
        const std::size_t rest = bytes - done;
        if (rest >= bufferLength_) {
            // Large reads bypass the buffer.
            const std::size_t got = ReadAt(position, out + done, rest);
            // The window is left empty at the new position, so the next read refills from there.
            windowStart_ = position + static_cast<std::int64_t>(got);
            windowLength_ = windowPos_ = 0;
            done += got;
            break;
        }
        windowStart_ = position;
        windowPos_ = 0;
        // A whole buffer is refilled from the current position. A 0-byte result (end of file or
        // error) ends the read short.
        windowLength_ = ReadAt(position, buffer_.get(), bufferLength_);
        if (windowLength_ == 0) break;
    }
    return done;
}

std::size_t MFile::WriteRaw(const void* data, std::size_t bytes) {
    if (fd_ < 0) {
        SetResult(MFILE_NOT_OPEN);
        return 0;
    }
    if (reading_) {
        SetResult(MFILE_WRONG_MODE);
        return 0;
    }
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < bytes) {
        const std::size_t rest = bytes - done;
        // The direct path is taken only when nothing is buffered, so buffered bytes are never
        // written after a later direct write.
        if (windowLength_ == 0 && rest >= bufferLength_) {
            // Large writes bypass the buffer.
            if (!WriteAt(windowStart_, in + done, rest)) return done;
            windowStart_ += static_cast<std::int64_t>(rest);
            return bytes;
        }
        // windowPos_ can be below windowLength_ after a seek back, and new bytes then overwrite
        // the window in place.
        const std::size_t space = bufferLength_ - windowPos_;
        if (space == 0) {
            // A full window is flushed and the loop restarts with an empty window at the next
            // position.
            if (!FlushWindow()) return done;
            continue;
        }
        const std::size_t n = std::min(rest, space);
        std::memcpy(buffer_.get() + windowPos_, in + done, n);
        windowPos_ += n;
        // windowLength_ keeps the highest byte written, so a rewrite after a seek back does not
        // shorten the window.
        windowLength_ = std::max(windowLength_, windowPos_);
        done += n;
    }
    return done;
}

std::int64_t MFile::REMAINING() const {
    // Size 1000, limit 600 and position 700 give max(0, 600 - 700) = 0.
    return std::max<std::int64_t>(0, std::min(SIZE(), limit_) - TELL());
}

std::size_t MFile::ReadLimited(void* data, std::size_t bytes) {
    // With no limit set, nothing is clipped here; ReadRaw still stops at the end of the data.
    if (limit_ != INT64_MAX)
        bytes = static_cast<std::size_t>(std::min<std::int64_t>(bytes, REMAINING()));
    return ReadRaw(data, bytes);
}

std::size_t MFile::READ(bool* data, std::size_t count) {
    // Bools travel through a byte buffer, so each one is normalised to 0 or 1 rather than copied
    // as raw memory.
    std::uint8_t chunk[256];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(count - done, sizeof chunk);
        const std::size_t got = ReadLimited(chunk, want);
        for (std::size_t i = 0; i < got; ++i)
            data[done + i] = chunk[i] != 0;
        done += got;
        // A short chunk means the end of the data or the limit was reached. The loop stops so that
        // the count returned is exact.
        if (got < want) break;
    }
    return done;
}

std::size_t MFile::WRITE(const bool* data, std::size_t count) {
    std::uint8_t chunk[256];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t want = std::min(count - done, sizeof chunk);
        for (std::size_t i = 0; i < want; ++i)
            chunk[i] = data[done + i] ? 1 : 0;
        const std::size_t put = WriteRaw(chunk, want);
        done += put;
        if (put < want) break;
    }
    return done;
}

std::size_t MFile::READ_AS_BYTE_ARRAY(std::uint32_t* value, std::size_t count) {
    if (count < 1 || count > 4) return 0;
    // Bytes not read stay zero: a 2-byte read of 0x34 0x12 yields 0x1234.
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    const std::size_t got = ReadLimited(bytes, count);
    *value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    return got;
}

std::int64_t MFile::TELL() const {
    return windowStart_ + static_cast<std::int64_t>(windowPos_);
}

std::int64_t MFile::SIZE() const {
    // While writing, unflushed window bytes may reach past diskSize_.
    if (reading_ || windowLength_ == 0) return diskSize_;
    return std::max<std::int64_t>(diskSize_,
                                  windowStart_ + static_cast<std::int64_t>(windowLength_));
}

std::int64_t MFile::SeekTarget(std::int64_t offset, int origin) {
    if (!IS_OPEN()) {
        SetResult(MFILE_NOT_OPEN);
        return -1;
    }
    const std::int64_t target = Target(offset, origin, TELL(), SIZE());
    // Readers may seek exactly to the end but not beyond it; writers may go past it.
    if (target < 0 || (reading_ && target > SIZE())) {
        SetResult(MFILE_SEEK_FAILED);
        return -1;
    }
    return target;
}

bool MFile::SEEK(std::int64_t offset, int origin) {
    const std::int64_t target = SeekTarget(offset, origin);
    if (target < 0) return false;
    const std::int64_t end = windowStart_ + static_cast<std::int64_t>(windowLength_);
    // A target inside the valid window, or at its end, only moves windowPos_ and keeps the
    // buffered bytes.
    if (target >= windowStart_ && target <= end) {
        windowPos_ = static_cast<std::size_t>(target - windowStart_);
        return true;
    }
    // Writers must flush before leaving the window; readers just drop it.
    if (!reading_ && !FlushWindow()) return false;
    windowStart_ = target;
    windowLength_ = windowPos_ = 0;
    return true;
}

bool MFile::FLUSH() {
    if (fd_ < 0) return false;
    return reading_ || FlushWindow();
}

bool MFile::SYNC() {
    if (!FLUSH()) return false;
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
        SetResult(MFILE_WRITE_FAILED);
        return false;
    }
    return true;
}

bool MFile::CHANGE_MODE(int mode) {
    if (!IS_OPEN()) return false;
    // Mode 1 flushes pending writes, then restarts reading at position 0 even if the flush failed;
    // the return value reports that failure.
    if (mode == 1) {
        const bool ok = reading_ || FlushWindow();
        reading_ = true;
        windowStart_ = 0;
        windowLength_ = windowPos_ = 0;
        return ok;
    }
    // Mode 0 is allowed only for files opened for writing. It resumes at diskSize_, the end of
    // what was written.
    if (mode == 0 && writable_) {
        reading_ = false;
        windowStart_ = diskSize_;
        windowLength_ = windowPos_ = 0;
        return true;
    }
    return false;
}

bool MFile::SET_BUFFER_SIZE(std::size_t size) {
    size = std::max(size, kMinBuffer);
    if (fd_ >= 0) {
        // Flushing first keeps pending bytes from being lost when the buffer is replaced. If
        // allocation throws, the old buffer and bufferLength_ stay in place.
        if (!FLUSH()) return false;
        windowStart_ = TELL();
        windowLength_ = windowPos_ = 0;
        try {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            bufferLength_ = size;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // With no file open, only the size for the next open is recorded.
    bufferSize_ = size;
    return true;
}

bool MFile::COPY(MFile& source) {
    const std::int64_t from = source.TELL();
    const std::int64_t size = source.SIZE();
    if (!source.IsReading() || from < 0 || size < from) return false;
    // A memory source is written in one call straight from its block. An empty remainder succeeds
    // without any write.
    if (const std::uint8_t* block = source.ContiguousData(); block != nullptr || size == from) {
        const auto n = static_cast<std::size_t>(size - from);
        const std::size_t put = n == 0 ? 0 : WriteRaw(block + from, n);
        // The source ends positioned at its end, as though it had been read.
        return put == n && source.SEEK(size);
    }
    std::vector<std::uint8_t> chunk(
        static_cast<std::size_t>(std::min<std::int64_t>(size - from, kCopyChunk)));
    for (;;) {
        const std::size_t got = source.ReadRaw(chunk.data(), chunk.size());
        if (got == 0) break;
        if (WriteRaw(chunk.data(), got) != got) return false;
    }
    // Success requires that the source reached its end with no read error.
    return source.GET_RESULT() != MFILE_READ_FAILED && source.FEOF();
}

// --- MFileMemory -------------------------------------------------------------------------------

bool MFileMemory::OPEN_WRITE(std::size_t initialSize, std::uint8_t* buffer) {
    CLOSE();
    ResetResult();
    if (buffer != nullptr) return false;
    // reserve can throw length_error for sizes beyond max_size as well as bad_alloc, so both are
    // caught.
    try {
        data_.reserve(initialSize);
    } catch (const std::bad_alloc&) {
        SetResult(MFILE_OPEN_FAILED);
        return false;
    } catch (const std::length_error&) {
        SetResult(MFILE_OPEN_FAILED);
        return false;
    }
    open_ = true;
    reading_ = false;
    return true;
}

bool MFileMemory::OPEN_READ(const void* bytes, std::size_t size) {
    if (!OPEN_WRITE(size, nullptr)) return false;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    data_.assign(p, p + size);
    // CHANGE_MODE(1) switches to reading the copied bytes from position 0.
    return CHANGE_MODE(1);
}

bool MFileMemory::CLOSE() {
    if (!open_) return false;
    open_ = false;
    pos_ = 0;
    // Swapping with an empty vector releases the storage itself, not just the size.
    std::vector<std::uint8_t>().swap(data_);
    return true;
}

bool MFileMemory::CHANGE_MODE(int mode) {
    if (!open_ || (mode != 0 && mode != 1)) return false;
    reading_ = mode == 1;
    // Writing resumes at the end of the content, as in MFile's mode 0.
    pos_ = reading_ ? 0 : data_.size();
    return true;
}

bool MFileMemory::SEEK(std::int64_t offset, int origin) {
    // SeekTarget uses this class's SIZE, so readers cannot pass the end. A writer can, and
    // WriteRaw's resize later fills the gap with zeros.
    const std::int64_t target = SeekTarget(offset, origin);
    if (target < 0) return false;
    pos_ = static_cast<std::size_t>(target);
    return true;
}

std::size_t MFileMemory::ReadRaw(void* data, std::size_t bytes) {
    if (!open_ || !reading_) {
        SetResult(open_ ? MFILE_WRONG_MODE : MFILE_NOT_OPEN);
        return 0;
    }
    // The comparison keeps the subtraction from wrapping when pos_ is at or past the end.
    const std::size_t n = pos_ < data_.size() ? std::min(bytes, data_.size() - pos_) : 0;
    if (n > 0) std::memcpy(data, data_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::size_t MFileMemory::WriteRaw(const void* data, std::size_t bytes) {
    if (!open_ || reading_) {
        SetResult(open_ ? MFILE_WRONG_MODE : MFILE_NOT_OPEN);
        return 0;
    }
    if (bytes == 0) return 0;
    try {
        if (data_.size() < pos_ + bytes) {
            // Grow geometrically so that many small writes stay linear in total.
            if (data_.capacity() < pos_ + bytes)
                data_.reserve(std::max(pos_ + bytes, data_.capacity() * 2));
            data_.resize(pos_ + bytes);
        }
    } catch (const std::bad_alloc&) {
        SetResult(MFILE_WRITE_FAILED);
        return 0;
    } catch (const std::length_error&) {
        SetResult(MFILE_WRITE_FAILED);
        return 0;
    }
    std::memcpy(data_.data() + pos_, data, bytes);
    pos_ += bytes;
    return bytes;
}
