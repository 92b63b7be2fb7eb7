// The main loop over GLib's default main context, a strictly ordered job
// queue drained by one GSource, and one-shot timers.
#include "platform/core/main_loop.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/core/log.h"

namespace platform {
namespace {

std::mutex gMainThreadMutex;
std::thread::id gMainThread;  // default-constructed: not chosen yet

// The first caller wins, and later calls change nothing. postToMain and runMainLoopUntil call this
// too, so initMainThread has to run on the intended thread before another thread uses either.
void claimMainThread() {
    std::lock_guard lock(gMainThreadMutex);
    if (gMainThread == std::thread::id()) gMainThread = std::this_thread::get_id();
}

// Jobs are called from GLib's C code, which exceptions must not pass through, so they are logged
// here and dropped.
void runGuarded(const Job& job, const char* what) {
    try {
        job();
    } catch (const std::exception& e) {
        log(std::string("Uncaught exception in ") + what + ": " + e.what());
    } catch (...) {
        log(std::string("Uncaught exception in ") + what);
    }
}

// Jobs posted to the main loop, run one per dispatch in the order posted.
struct JobQueue {
    std::mutex mutex;
    std::deque<Job> jobs;
    GSource* source = nullptr;
};

JobQueue& jobQueue() {
    static JobQueue* queue = new JobQueue;  // lives for the whole process
    return *queue;
}

bool hasJobs() {
    JobQueue& q = jobQueue();
    std::lock_guard lock(q.mutex);
    return !q.jobs.empty();
}

// A timeout of -1 sets no limit on the loop's wait; postToMain wakes the loop when a job arrives.
gboolean jobPrepare(GSource*, gint* timeout) {
    *timeout = -1;
    return hasJobs();
}

gboolean jobCheck(GSource*) { return hasJobs(); }

gboolean jobDispatch(GSource*, GSourceFunc, gpointer) {
    JobQueue& q = jobQueue();
    Job job;
    {
        // The lock covers only taking the job out. The job runs without it, so it can post further
        // jobs or spin the loop without deadlock.
        std::lock_guard lock(q.mutex);
        // The queue can be empty by now if a source dispatched earlier in the same pass spun the
        // loop and ran the job.
        if (q.jobs.empty()) return G_SOURCE_CONTINUE;
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
    }
    if (job) runGuarded(job, "main-thread job");
    return G_SOURCE_CONTINUE;
}

GSourceFuncs gJobSourceFuncs = {jobPrepare, jobCheck, jobDispatch, nullptr, nullptr, nullptr};

void ensureJobSource() {
    static std::once_flag once;
    // Any thread may get here first; call_once makes sure that only one source is attached.
    std::call_once(once, [] {
        GSource* source = g_source_new(&gJobSourceFuncs, sizeof(GSource));
        g_source_set_name(source, "platform main-thread jobs");
        // A job may spin the loop itself; later jobs must still run then.
        g_source_set_can_recurse(source, TRUE);
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_attach(source, g_main_context_default());
        jobQueue().source = source;
    });
}

// Timers: id -> the pending source and its job.
struct Timer {
    // The map entry owns one reference to the source. Whoever removes the entry, timerFired or
    // cancelTimer, must release it.
    GSource* source;
    Job job;
};

struct Timers {
    std::mutex mutex;
    std::unordered_map<TimerId, Timer> pending;
    TimerId nextId = 1;
};

Timers& timers() {
    static Timers* t = new Timers;
    return *t;
}

gboolean timerFired(gpointer data) {
    // The callback carries the id and not a pointer, so a timer cancelled in the meantime is
    // simply not found.
    const auto id = static_cast<TimerId>(reinterpret_cast<std::uintptr_t>(data));
    Timers& t = timers();
    Job job;
    GSource* source = nullptr;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.pending.find(id);
        if (it == t.pending.end()) return G_SOURCE_REMOVE;  // cancelled meanwhile
        job = std::move(it->second.job);
        source = it->second.source;
        // The entry goes before the job runs, so a job that cancels its own timer finds nothing
        // and the source is not released twice.
        t.pending.erase(it);
    }
    g_source_unref(source);  // our reference; GLib keeps its own during dispatch
    if (job) runGuarded(job, "timer");
    return G_SOURCE_REMOVE;
}

}  // namespace

void initMainThread() {
    claimMainThread();
    ensureJobSource();
}

// False on every thread until one has been claimed.
bool isMainThread() {
    std::lock_guard lock(gMainThreadMutex);
    return gMainThread != std::thread::id() && gMainThread == std::this_thread::get_id();
}

void postToMain(Job job) {
    claimMainThread();
    ensureJobSource();
    JobQueue& q = jobQueue();
    bool wake;
    {
        std::lock_guard lock(q.mutex);
        // Jobs already queued mean a wake-up is on its way, or the loop is
        // running them and looks again after each one.
        wake = q.jobs.empty();
        q.jobs.push_back(std::move(job));
    }
    if (wake) g_main_context_wakeup(g_main_context_default());
}

// Returns true as soon as the condition holds. At the deadline the condition gets one last check.
// A null condition waits out the whole time and returns false.
bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    claimMainThread();
    ensureJobSource();
    const auto deadline = Clock::now() + timeout;
    if (!isMainThread()) {
        // Only the main thread runs main-loop jobs; elsewhere just wait.
        while (!(condition && condition())) {
            if (Clock::now() >= deadline) return condition ? condition() : false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    GMainContext* context = g_main_context_default();
    // Blocking waits are short so that a condition set by another thread
    // (without posting) is seen promptly.
    constexpr auto kMaxWait = std::chrono::milliseconds(5);
    for (;;) {
        if (condition && condition()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return condition ? condition() : false;
        // Runs ready work without blocking, then goes back to test the condition and the deadline
        // before doing more.
        if (g_main_context_iteration(context, FALSE)) continue;
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // With 3 s left the wait is 5 ms; with 0.4 ms left the cast gives 0, which is raised to 1
        // ms.
        wait = std::clamp(wait, std::chrono::milliseconds(1), kMaxWait);
        GSource* wake = g_timeout_source_new(static_cast<guint>(wait.count()));
        g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(wake, context);
        g_main_context_iteration(context, TRUE);
        // Another source may have ended the wait first, so the wake-up timer is removed before it
        // can pile up with later ones.
        g_source_destroy(wake);
        g_source_unref(wake);
    }
}

void runMainLoopFor(std::chrono::milliseconds duration) {
    runMainLoopUntil([] { return false; }, duration);
}

TimerId scheduleTimer(std::chrono::milliseconds delay, Job job) {
    Timers& t = timers();
    // A negative delay would turn into a huge unsigned one, so it is raised to 0.
    const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, delay.count()));
    GSource* source = g_timeout_source_new(ms);
    TimerId id;
    {
        std::lock_guard lock(t.mutex);
        id = t.nextId++;
        // Stored before the source is attached: from then on the loop may fire it, and timerFired
        // drops a timer that has no entry.
        t.pending.emplace(id, Timer{source, std::move(job)});
        g_source_set_callback(source, timerFired, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)),
                              nullptr);
        g_source_attach(source, g_main_context_default());
    }
    return id;
}

void cancelTimer(TimerId id) {
    Timers& t = timers();
    GSource* source = nullptr;
    {
        std::lock_guard lock(t.mutex);
        auto it = t.pending.find(id);
        // An unknown id, or a timer that has already fired or been cancelled, is ignored. A job
        // that has started is not stopped.
        if (it == t.pending.end()) return;
        source = it->second.source;
        t.pending.erase(it);
    }
    g_source_destroy(source);
    g_source_unref(source);
}

}  // namespace platform
