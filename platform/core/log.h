#pragma once
// The system log: plain text lines without levels. By default lines go to
// standard error; a sink replaces that (tests capture lines with LogCapture).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One call is one line: control characters in the text (line breaks, tabs,
// escapes, DEL, the C1 controls, U+2028 and U+2029) are written escaped
// ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), so text from outside
// cannot start a line of its own.
void log(std::string_view line);

// The text as log() writes it.
std::string escapeLogLine(std::string_view line);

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
