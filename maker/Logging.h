// The maker's logger: one process-wide logger whose sink a host can replace.
//
// The default sink writes each message as one UTF-8 line to stderr. Tests and hosts install
// their own sink with SetLogSink; an empty sink restores the default. Threads may log and
// replace the sink at once: a sink is called on the thread that logs, possibly from several
// threads at a time, and a message logged while the sink is replaced reaches the old sink or
// the new one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "maker/KvxExport.h"

class LogMessage {
public:
    explicit LogMessage(std::wstring text) : text_(std::move(text)) {}
    const std::wstring& GetText() const { return text_; }

private:
    std::wstring text_;
};

using LogSink = std::function<void(const LogMessage&)>;

class KVX_API MLogger {
public:
    void Log(const LogMessage& message);
    void SetSink(LogSink sink);

private:
    std::shared_ptr<const LogSink> sink_;
};

// The library's one logger.
KVX_API MLogger& GetLogger();

// Replaces the sink of the library's logger (an empty sink restores the stderr default).
KVX_API void SetLogSink(LogSink sink);
