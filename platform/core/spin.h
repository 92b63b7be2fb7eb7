#pragma once
// Looking for work for a moment before sleeping: waking a sleeping thread
// costs more than the work it is woken for usually does.
#include <chrono>

namespace platform {

// Looks at `found` until it is true or `until` has passed, pausing the CPU
// between looks; the clock is read once every few looks, since reading it
// costs more than a look. True when found.
template <typename Found>
bool spinUntil(std::chrono::steady_clock::time_point until, Found&& found) {
    do {
        for (int i = 0; i < 16; ++i) {
            if (found()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (std::chrono::steady_clock::now() < until);
    return found();
}

}  // namespace platform
