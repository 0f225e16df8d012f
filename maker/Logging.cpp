#include "maker/Logging.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "maker/ProcessLock.h"
#include "maker/Text.h"

namespace {

// The sink is shared by every thread: it is replaced and taken under a lock, and called outside
// it, so a sink may log or replace the sink itself.
KvxInternal::ProcessLock& SinkLock() {
    static KvxInternal::ProcessLock lock;
    return lock;
}

}  // namespace

MLogger& GetLogger() {
    static MLogger logger;
    return logger;
}

namespace {

// Made while the library loads, not on first use, so that no fork can find them half made
// (see ProcessLock.h).
[[maybe_unused]] const bool loggingMade = (SinkLock(), GetLogger(), true);

}  // namespace

void MLogger::Log(const LogMessage& message) {
    std::shared_ptr<const LogSink> sink;
    {
        const std::lock_guard hold(SinkLock());
        sink = sink_;
    }
    if (sink) {
        (*sink)(message);
        return;
    }
    const std::string line = CharacterSetConversions::String<char>(message.GetText());
    std::fprintf(stderr, "%s\n", line.c_str());
}

void MLogger::SetSink(LogSink sink) {
    auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    {
        const std::lock_guard hold(SinkLock());
        sink_.swap(replacement);
    }
    // The old sink goes here, outside the lock.
}

void SetLogSink(LogSink sink) {
    GetLogger().SetSink(std::move(sink));
}
