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

std::string escapeLogLine(std::string_view line) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else if (c == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
            // A C1 control in UTF-8 (U+0085 is a line break to some readers).
            const auto code = static_cast<unsigned char>(line[++i]);
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 0xf];
        } else if (c == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(line[i + 2]) == 0xa8 || static_cast<unsigned char>(line[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(line[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";  // line, paragraph separators
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void log(std::string_view line) {
    std::string text = escapeLogLine(line);
    std::lock_guard lock(sinkMutex());
    LogSink& sink = currentSink();
    if (sink) {
        sink(text);
        return;
    }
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
