#pragma once
// Ending the platform's own threads when the process ends. The URL loader's
// thread and the operation queues' workers would otherwise still run while
// exit() destroys the process's static state (OpenSSL's among it) under them.
#include <functional>

namespace platform {

// What stops when: the sources of work (the URL loader) first, so that
// nothing adds replies to a queue whose workers have already stopped.
enum class ShutdownStage { Sources, Workers };

// Registers `stop` for the given stage and makes sure the shutdown runs when
// the process ends, by exit() or by a return from main: before the state that
// was set up before this call (libraries initialised first) is torn down.
// Call it once the thread it stops is about to exist.
void runAtShutdown(ShutdownStage stage, std::function<void()> stop);

// Stops every platform thread now: each stage's stops run in the order
// registered. Work that has not run by then is abandoned: transfers in
// flight and queued operations never reach their handlers. Runs once; later
// calls return at once. It runs by itself at exit; a program may call it
// earlier (before returning from main) to end the threads before any static
// destructor runs.
void shutdownPlatformThreads();

// True once the shutdown has begun.
bool isShuttingDown();

}  // namespace platform
