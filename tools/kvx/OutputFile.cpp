/*
 * Writes each output file under a temporary name in a staging folder beside its target and moves
 * it into place only once it is complete. FileStreamBuf buffers the stream's bytes for a
 * descriptor and keeps the first errno. OutputFile creates the temporary file and writes through
 * that buffer, then at Commit closes it, sets its mode and hands it to PlaceFile. CommitAll
 * commits a set of files together, moving replaced files aside first and putting everything back
 * when one commit fails.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "Errors.h"
#include "TempFiles.h"

namespace kvx::cli {

void RefuseExisting(const std::filesystem::path& target, bool force) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as existing, and so does
    // a path whose status cannot be read.
    if (!force &&
        std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found)
        throw CliError(kExitWrite,
                       target.string() + ": exists already (use --force to replace it)");
}

int FileStreamBuf::overflow(int c) {
    // The whole buffer is written out first, and Drain resets the put area, so there is room for
    // `c`; an eof `c` only asks for that flush, and not_eof reports success.
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int FileStreamBuf::sync() {
    return Drain() ? 0 : -1;
}

bool FileStreamBuf::Drain() {
    if (error_ != 0) return false;
    const char* at = pbase();
    while (at < pptr()) {
        const ssize_t put = ::write(fd_, at, static_cast<std::size_t>(pptr() - at));
        // Partial writes go round again; EINTR is retried without advancing.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write of zero bytes is recorded as EIO, since retrying it could loop for ever.
            error_ = put < 0 ? errno : EIO;
            return false;
        }
        at += put;
    }
    // The put area is reset only once everything went out; after a failure error_ stays set, so
    // every later Drain fails at once.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return true;
}

bool FileStreamBuf::Close() {
    // A second Close only reports the state the first one left.
    if (fd_ < 0) return error_ == 0;
    const bool drained = Drain();
    // A close error is kept only when no write failed, so the errno reported is the first one.
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    // Swapping with an empty vector releases the 1 MiB, which clear would keep.
    std::vector<char>().swap(buffer_);
    setp(nullptr, nullptr);
    return drained && error_ == 0;
}

OutputFile::OutputFile(const std::filesystem::path& target, bool force)
    : target_(target), force_(force) {
    RefuseExisting(target, force);
    const std::filesystem::path folder = StagingFolder(target.parent_path());
    std::string pattern = (folder / "file-XXXXXX").string();
    // mkostemp fills in the XXXXXX of `pattern` in place, which is why temp_ is taken from it
    // afterwards.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0)
        throw CliError(kExitWrite,
                       target.string() + ": cannot write (" + std::strerror(errno) + ")");
    temp_ = pattern;
    buffer_.Open(fd);
}

OutputFile::~OutputFile() {
    // Commit clears temp_, so only a file that was never committed is removed here.
    if (!temp_.empty()) {
        buffer_.Close();
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

std::string OutputFile::Failure() const {
    return target_.string() + ": cannot write (" +
           (buffer_.Error() != 0 ? std::strerror(buffer_.Error()) : "an output error") + ")";
}

void OutputFile::Close() {
    stream_.flush();
    // Also when an earlier Close failed: the state stays.
    if (!buffer_.Close() || !stream_) throw CliError(kExitWrite, Failure());
}

void OutputFile::Commit() {
    Close();
    // The umask can only be read by setting it, so it is put back at once; with umask 022 the file
    // gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temp_.c_str(), 0666 & ~mask);
    PlaceFile(temp_, target_, force_);
    temp_.clear();
}

void PlaceFile(const std::filesystem::path& from, const std::filesystem::path& target, bool force) {
    int renamed =
        force ? ::rename(from.c_str(), target.c_str())
              : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !force && errno == EINVAL) {  // file systems without RENAME_NOREPLACE
        // link fails with EEXIST on an existing target, which keeps the no-replace rule; when it
        // does fail, errno comes from link.
        renamed = ::link(from.c_str(), target.c_str());
        if (renamed == 0) ::unlink(from.c_str());
    }
    if (renamed == 0) return;
    if (errno == EEXIST)
        throw CliError(kExitWrite,
                       target.string() + ": exists already (use --force to replace it)");
    throw CliError(kExitWrite, target.string() + ": cannot write (" + std::strerror(errno) + ")");
}

void CommitAll(std::vector<std::unique_ptr<OutputFile>>& files, bool force) {
    // The loop below runs with signals held.
    const HoldSignals hold;
    struct Placed {
        std::filesystem::path target, replaced;  // replaced: where the user's file waits
    };
    std::vector<Placed> placed;
    std::set<std::filesystem::path> stages;  // staging folders holding replaced files
    const auto putBack = [](const Placed& p) {
        if (p.replaced.empty())
            ::unlink(p.target.c_str());
        else
            ::rename(p.replaced.c_str(), p.target.c_str());
    };
    const auto tidy = [&] {
        for (const auto& stage : stages) {
            ::rmdir(ReplacedFolder(stage, false).c_str());
            ::unlink(CommittedMarker(stage).c_str());
        }
    };
    try {
        for (auto& file : files) {
            Placed p{file->target(), {}};
            struct stat st;
            // Only a target that exists and is not a folder is moved aside; a folder is left where
            // it is.
            if (force && ::lstat(p.target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                // Moved aside under its own name, so that whatever ends this run, the file is at
                // its name or in the staging folder under it (StagingFolder restores it).
                const std::filesystem::path stage = StagingFolder(p.target.parent_path());
                stages.insert(stage);
                p.replaced = ReplacedFolder(stage) / p.target.filename();
                if (RenameNew(p.target, p.replaced) != 0)
                    throw CliError(kExitWrite, p.target.string() + ": cannot replace it (" +
                                                   std::strerror(errno) + ")");
            }
            try {
                file->Commit();
            } catch (const CliError&) {
                // This file is not in `placed` yet, so its replaced file is returned here, before
                // the others are undone.
                if (!p.replaced.empty()) ::rename(p.replaced.c_str(), p.target.c_str());
                throw;
            }
            placed.push_back(std::move(p));
        }
    } catch (const CliError&) {
        // Undone newest first; putBack removes a new file that replaced nothing and renames a
        // moved-aside file back.
        for (auto p = placed.rbegin(); p != placed.rend(); ++p)
            putBack(*p);
        // Removes the now empty folders of replaced files and any committed markers.
        tidy();
        throw;
    }
    // Every new file is in place: from here on the files moved aside are to go, also when this
    // run is interrupted before it has removed them.
    for (const auto& stage : stages) {
        const int fd =
            ::open(CommittedMarker(stage).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    for (const Placed& p : placed)
        if (!p.replaced.empty()) ::unlink(p.replaced.c_str());
    tidy();
}

}  // namespace kvx::cli
