// Persistent pasteboards under a writer that dies at random moments: a
// child process writes the pasteboards in a loop (large and small values
// alternating, one board alternating item types too) and is killed with
// SIGKILL, 200 times. Afterwards every pasteboard holds its last completed
// value or the one being written, never a torn one; readers meanwhile only
// ever see one whole value, never an empty board; and the temporary files
// of killed writers do not pile up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/pasteboard.h"
#include "tests/platform/storefaults/values.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace storefaults;
namespace fs = std::filesystem;

// A writer process whose stdout comes to us through a pipe.
class Writer {
public:
    Writer(const std::string& dataDirectory, const long (&generations)[kBoards]) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        readEnd_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> args = {STOREFAULTS_WRITER, dataDirectory};
        for (long g : generations) args.push_back(std::to_string(g));
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, STOREFAULTS_WRITER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn: " + std::to_string(rc));
    }
    ~Writer() {
        kill();
        ::close(readEnd_);
    }

    // Waits (bounded) for the writer's first line.
    bool waitUntilReady() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (output_.find("ready\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // After kill(): the last generation that each board's write completed.
    void completedWrites(long (&generations)[kBoards]) {
        while (readSome(1000)) {
        }
        std::istringstream lines(output_.substr(output_.find("ready\n") + 6));
        int board;
        long generation;
        while (lines >> board >> generation) {
            if (board >= 0 && board < kBoards) generations[board] = generation;
        }
    }

private:
    // Reads what is there; false at the end of the output or on time-out.
    bool readSome(int timeoutMs) {
        pollfd p{readEnd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int readEnd_ = -1;
    std::string output_;
};

class StoreFaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("wagerin-storefaults-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::Pasteboard::setDataDirectory(dir_.string());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::shared_ptr<platform::Pasteboard> board(int b) {
        auto pasteboard = platform::Pasteboard::pasteboardWithName(boardName(b), true);
        pasteboard->setPersistent(true);
        return pasteboard;
    }

    // The files of a board's folder besides its item (temporary files).
    std::vector<std::string> strayFiles(int b) const {
        std::vector<std::string> strays;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_ / boardName(b), ec)) {
            const std::string name = entry.path().filename().string();
            if (name != "item") strays.push_back(name);
        }
        return strays;
    }

    // The generation a board holds, or absent when what one read of it
    // gives is no whole value of exactly one generation under that
    // generation's item type (or nothing at all).
    std::optional<long> wholeGeneration(int b, std::string* problem) {
        const auto item = board(b)->item();
        if (!item) {
            *problem = "board " + std::to_string(b) + " reads as empty";
            return std::nullopt;
        }
        const auto generation = generationOf(item->data);
        if (!generation || item->data != makeValue(b, *generation) || typeFor(b, *generation) != item->type) {
            *problem = "board " + std::to_string(b) + " holds a torn value under " + item->type + " (" +
                       std::to_string(item->data.size()) + " bytes, starts \"" + item->data.substr(0, 24) + "\")";
            return std::nullopt;
        }
        return generation;
    }

    fs::path dir_;
};

TEST_F(StoreFaultsTest, AWriterKilledAtRandomMomentsLeavesOldOrNewValuesAndNoTemporaryFiles) {
    long generations[kBoards];
    for (int b = 0; b < kBoards; ++b) {
        generations[b] = 0;
        board(b)->setData(makeValue(b, 0), typeFor(b, 0));
    }

    const unsigned seed = std::random_device{}();
    std::cout << "[ store    ] seed " << seed << std::endl;
    std::mt19937 random(seed);
    constexpr int kKills = 200;
    int kills = 0, writes = 0, concurrentReads = 0;
    std::size_t mostStrays = 0;
    std::vector<std::string> problems;

    for (; kills < kKills && problems.size() < 10; ++kills) {
        long completed[kBoards];
        std::copy(std::begin(generations), std::end(generations), std::begin(completed));
        Writer writer(dir_.string(), generations);
        ASSERT_TRUE(writer.waitUntilReady()) << "the writer did not start";

        // Read while the writer writes, until a random moment; then kill it.
        const auto killAt = std::chrono::steady_clock::now() +
                            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 25000)(random));
        // Every read sees exactly one whole value: a board that holds a
        // value never reads as empty, whatever the writer is doing.
        do {
            for (int b = 0; b < kBoards; ++b) {
                std::string problem;
                ++concurrentReads;
                if (!wholeGeneration(b, &problem)) problems.push_back("while writing: " + problem);
            }
        } while (std::chrono::steady_clock::now() < killAt);
        writer.kill();
        writer.completedWrites(completed);

        for (int b = 0; b < kBoards; ++b) {
            writes += static_cast<int>(completed[b] - generations[b]);
            std::string problem;
            const auto generation = wholeGeneration(b, &problem);
            if (!generation) {
                problems.push_back("after kill " + std::to_string(kills) + ": " + problem);
                continue;
            }
            if (*generation != completed[b] && *generation != completed[b] + 1) {
                problems.push_back("board " + std::to_string(b) + " holds generation " + std::to_string(*generation) +
                                   ", neither the completed " + std::to_string(completed[b]) + " nor the next");
            }
            generations[b] = *generation;
        }
        std::size_t strays = 0;
        for (int b = 0; b < kBoards; ++b) strays += strayFiles(b).size();
        mostStrays = std::max(mostStrays, strays);
    }
    for (const auto& problem : problems) ADD_FAILURE() << problem;

    // A live writer's next write: what killed writers left must not stay.
    for (int b = 0; b < kBoards; ++b) board(b)->setData(makeValue(b, generations[b] + 1), typeFor(b, generations[b] + 1));
    std::vector<std::string> leftover;
    for (int b = 0; b < kBoards; ++b) {
        for (const auto& name : strayFiles(b)) leftover.push_back(boardName(b) + "/" + name);
    }
    std::cout << "[ store    ] kills " << kills << ", completed writes " << writes << ", concurrent reads "
              << concurrentReads << ", most stray files after a kill " << mostStrays << ", left at the end "
              << leftover.size() << std::endl;
    EXPECT_EQ(kills, kKills);
    EXPECT_GT(writes, 0);
    EXPECT_TRUE(leftover.empty()) << leftover.size() << " temporary files of killed writers remain, e.g. "
                                  << (leftover.empty() ? "" : leftover.front());
}

}  // namespace
