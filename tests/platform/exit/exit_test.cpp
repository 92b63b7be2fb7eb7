// A process that ends with transfers in flight ends with its own status:
// the URL loader's thread and the queues' workers stop before the process's
// static state (OpenSSL's among it) is torn down, by exit() and by a return
// from main alike.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "service/service.h"

namespace {

constexpr int kRuns = 50;
constexpr int kRequests = 100;
constexpr int kStatus = 3;

std::unique_ptr<wagerin_service::Service> gService;

wagerin_service::Service& service() { return *gService; }

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The service is stopped before this process ends: its threads must not
// outlive static teardown either.
class ExitWithTransfersInFlight : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        gService = std::make_unique<wagerin_service::Service>();
        gService->start();
    }
    static void TearDownTestSuite() { gService.reset(); }
};

TEST_P(ExitWithTransfersInFlight, EndsWithTheProgramsStatusEveryTime) {
    const std::string road = GetParam();
    const auto log = std::filesystem::temp_directory_path() /
                     ("wagerin-exit-" + road + "-" + std::to_string(::getpid()) + ".err");
    int ended = 0;
    for (int run = 0; run < kRuns; ++run) {
        // The moment of the end moves through handshakes, replies and
        // handlers: from before the first connection to well into the replies.
        const int runMs = (run * 7) % 40;
        const std::string command = std::string(EXIT_CHILD) + " " + road + " " + service().httpsBase() + " " +
                                    service().caFile() + " " + std::to_string(kRequests) + " " +
                                    std::to_string(kStatus) + " " + std::to_string(runMs) + " 2>" + log.string();
        const int wait = std::system(command.c_str());
        const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
        EXPECT_EQ(status, kStatus) << "run " << run << " (ended after " << runMs << " ms) ended with " << status
                                   << "; its standard error:\n" << readFile(log);
        if (status == kStatus) ++ended;
    }
    EXPECT_EQ(ended, kRuns);
    std::filesystem::remove(log);
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitWithTransfersInFlight, ::testing::Values("exit", "return"));

}  // namespace
