#pragma once
// Operation queues: where asynchronous work and reply handlers run.
#include <memory>

#include "platform/core/main_loop.h"

namespace platform {

class OperationQueue {
public:
    virtual ~OperationQueue() = default;

    // A queue with the platform's defaults: a pool of worker threads, no
    // name and no limit on concurrent operations; operations may run at the
    // same time, in no fixed order. The pool is as wide as the platform's
    // default, 64 threads: operations beyond that wait, in the order added.
    // A job goes to a worker that is awake looking for one, else to the
    // worker that went to sleep last. Idle workers end after a few seconds.
    static std::shared_ptr<OperationQueue> create();
    // The queue whose operations run on the main loop, one after another, in
    // the order added (the same order as postToMain).
    static std::shared_ptr<OperationQueue> mainQueue();

    // Adds an operation; returns at once. Safe from any thread.
    virtual void addOperation(Job job) = 0;
    // True for the main queue.
    virtual bool isMainQueue() const = 0;
    // Blocks until every operation added so far has finished (tests, shutdown).
    // Called from one of the queue's own operations, it waits for every other
    // one (those waiting likewise aside) and runs queued ones meanwhile.
    // On the main queue from the main thread it runs the main loop meanwhile.
    virtual void waitUntilAllOperationsAreFinished() = 0;
};

}  // namespace platform
