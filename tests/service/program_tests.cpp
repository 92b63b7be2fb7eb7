// The wagerin-service program run as a child process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

namespace {

// Reads one line from `fd`, waiting at most `seconds`.
std::string readLine(int fd, int seconds) {
    // Returns what has arrived so far, without the newline, when time runs out or the pipe ends,
    // so a partial line still shows in the caller's message. Polling in steps of 100 ms lets the
    // deadline be checked while nothing arrives. Reading byte by byte takes nothing beyond the
    // newline.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return line;
}

TEST(ServiceProgram, AnnouncesItsPortsServesAndStopsOnSIGTERM) {
    std::string certDir = (std::filesystem::temp_directory_path() / ("wagerin-service-test-" + std::to_string(getpid())))
                              .string();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(WAGERIN_SERVICE_PROGRAM, "wagerin-service", "--cert-dir", certDir.c_str(), "--client",
              "app:secret:myapp://cb", "--token", "tok:user:7", "--vouch", "s,e,127.0.0.1:1,127.0.0.1:2,app",
              static_cast<char*>(nullptr));
        // Reached when execl fails. _exit leaves the child at once, without running the test
        // program's exit handlers a second time.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // wait of the full 20 seconds.
    close(out[1]);
    std::string line = readLine(out[0], 20);
    std::smatch m;
    // The matches point into `line`, which must stay unchanged while `m` is used.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("wagerin-service http=(\\d+) https=(\\d+) untrusted=(\\d+) ca=(.+)")))
        << line;
    EXPECT_EQ(m[4].str(), certDir + "/ca.pem");

    httplib::Client http("127.0.0.1", std::stoi(m[1].str()));
    auto account = http.Get("/1.0/account?access_token=tok");
    ASSERT_TRUE(account);
    EXPECT_EQ(nlohmann::json::parse(account->body)["id"], "user:7");
    // The values repeat the --vouch flag, with %3A for the colons.
    auto verified = http.Get("/profiles/verification/?signature=s&expiry=e&api_url=127.0.0.1%3A1&auth_url=127.0.0.1%3A2&client_id=app");
    EXPECT_EQ(nlohmann::json::parse(verified->body)["verified"], true);

    httplib::Client https("https://127.0.0.1:" + m[2].str());
    https.set_ca_cert_path(m[4].str().c_str());
    auto page = https.Get("/authorize?client_id=app&redirect_uri=myapp%3A%2F%2Fcb&state=s&response_type=code");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if the signal itself had killed the child, so this shows that the program handled
    // SIGTERM and left by its own exit.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(out[0]);
    std::filesystem::remove_all(certDir);
}

TEST(ServiceProgram, RefusesMalformedFlags) {
    // "bad" follows each flag. Exit code 2 tells a refusal from 127, which means the program could
    // not be started.
    for (const char* flag : {"--client", "--token", "--vouch", "--http-port", "--nonsense"}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            execl(WAGERIN_SERVICE_PROGRAM, "wagerin-service", flag, "bad", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2) << flag;
    }
}

}  // namespace
