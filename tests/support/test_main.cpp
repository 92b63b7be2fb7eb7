// The main of every test binary: the main thread is the one that runs the tests.
#include <gtest/gtest.h>

#include "platform/core/main_loop.h"

int main(int argc, char** argv) {
    platform::initMainThread();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
