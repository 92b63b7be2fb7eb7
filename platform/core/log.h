#pragma once
// The system log: plain text lines without levels. By default lines go to
// standard error; a sink replaces that (tests capture lines with LogCapture).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

void log(std::string_view line);

using LogSink = std::function<void(const std::string& line)>;
// Installs a sink (null restores standard error). Returns the previous sink.
LogSink setLogSink(LogSink sink);

// Captures every log line while it lives (thread-safe); restores the
// previous sink when destroyed.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;  // any line holds it
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

}  // namespace platform
