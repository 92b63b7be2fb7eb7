// Writes the test's pasteboards in a loop until it is killed: each board in
// turn gets its next generation, large and small values alternating. After
// each write it reports "<board> <generation>" on stdout, so the test knows
// which writes completed.
//
//   storefaults_writer <data directory> <first generation of board 0> ...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/store/pasteboard.h"
#include "tests/platform/storefaults/values.h"

int main(int argc, char** argv) {
    using namespace storefaults;
    if (argc != 2 + kBoards) {
        std::fprintf(stderr, "usage: %s <data directory> <generation>...\n", argv[0]);
        return 2;
    }
    platform::Pasteboard::setDataDirectory(argv[1]);
    long generation[kBoards];
    std::shared_ptr<platform::Pasteboard> boards[kBoards];
    for (int b = 0; b < kBoards; ++b) {
        generation[b] = std::strtol(argv[2 + b], nullptr, 10);
        boards[b] = platform::Pasteboard::pasteboardWithName(boardName(b), true);
        boards[b]->setPersistent(true);
    }
    if (std::fputs("ready\n", stdout) < 0 || std::fflush(stdout) != 0) return 1;
    for (;;) {
        for (int b = 0; b < kBoards; ++b) {
            const long next = generation[b] + 1;
            boards[b]->setData(makeValue(b, next), typeFor(b, next));
            generation[b] = next;
            std::printf("%d %ld\n", b, next);
            if (std::fflush(stdout) != 0) return 1;
        }
    }
}
