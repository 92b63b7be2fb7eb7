// The system log: one line per call, to standard error or to a sink.
#include "platform/core/log.h"

#include <cstdio>
#include <memory>

namespace platform {
namespace {

// Held while a line is delivered, so a sink is never called after it has
// been replaced (LogCapture's lines live no longer than it). Recursive: a
// sink may itself log.
std::recursive_mutex& sinkMutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

LogSink& currentSink() {
    static auto* sink = new LogSink;
    return *sink;
}

}  // namespace

void log(std::string_view line) {
    std::lock_guard lock(sinkMutex());
    LogSink& sink = currentSink();
    if (sink) {
        sink(std::string(line));
        return;
    }
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex());
    LogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

LogCapture::LogCapture() {
    previous_ = setLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

LogCapture::~LogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_)
        if (line.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace platform
