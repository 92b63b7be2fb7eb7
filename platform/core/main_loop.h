#pragma once
// The main run loop: GLib's default main context, run on the main thread.
// All user interface, the web view, script execution and status-event
// delivery happen on it. Any thread may post work to it.
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

using Job = std::function<void()>;

// Marks the calling thread as the main thread. Called once at start by the
// program (or the test main) before anything else touches the platform; the
// first call wins. Without it, the first thread that posts or runs the loop
// becomes the main thread.
void initMainThread();
bool isMainThread();

// Queues a job for the main loop. Jobs run one after another, first in,
// first out, each in its own loop iteration. Safe from any thread.
void postToMain(Job job);

// Runs the main loop on the calling (main) thread until `condition` returns
// true or `timeout` passes. Returns the condition's last value. Nested calls
// are allowed (a test may spin the loop from inside a job).
bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Runs the main loop for the given time.
void runMainLoopFor(std::chrono::milliseconds duration);

// One-shot timers on the main loop. The job runs on the main thread after
// `delay`; cancelTimer before it fires stops it. Ids are never reused.
using TimerId = std::uint64_t;
TimerId scheduleTimer(std::chrono::milliseconds delay, Job job);
void cancelTimer(TimerId id);

}  // namespace platform
