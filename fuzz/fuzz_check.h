#pragma once
// A failed property in a fuzz target: say which, then crash so that the
// fuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                          \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::fprintf(stderr, "fuzz property failed: %s\n", (what));     \
            std::abort();                                                    \
        }                                                                    \
    } while (0)
