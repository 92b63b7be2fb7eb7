// wagerin-service: the local wagering service as a program, for the host
// program, the demo and tests that run it as a child process.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "service/service.h"

namespace {

// Returns the exit status, so that main can write `return usage(...)`. Bad arguments give 2, a
// service that cannot start gives 1.
int usage(const std::string& problem) {
    std::cerr << "wagerin-service: " << problem << "\n"
              << "usage: wagerin-service [--http-port N] [--https-port N] [--cert-dir DIR]\n"
              << "         [--client ID:SECRET:REDIRECT]... [--vouch SIG,EXPIRY,API,AUTH,CLIENTID]...\n"
              << "         [--token TOKEN:USERID]... [--tokens-file PATH]\n";
    return 2;
}

std::vector<std::string> split(const std::string& text, char separator, std::size_t maxParts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        std::size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

bool parsePort(const std::string& text, int& port) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // `end` must reach the terminator, so "80x" is refused. Empty text reaches it as well and
    // needs its own test. `port` is written only on success.
    if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    wagerin_service::Options options;
    struct Client { std::string id, secret, redirect; };
    std::vector<Client> clients;
    std::vector<wagerin_service::ProfileTexts> profiles;
    std::vector<std::pair<std::string, std::string>> tokens;
    std::string tokensFile;  // tokens kept across runs (the demo's stored token)

    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        // Each flag takes exactly one value, so this test comes before the `++i` that reads it.
        if (i + 1 >= argc) return usage("missing value after " + flag);
        std::string value = argv[++i];
        if (flag == "--http-port") {
            if (!parsePort(value, options.httpPort)) return usage("bad port " + value);
        } else if (flag == "--https-port") {
            if (!parsePort(value, options.httpsPort)) return usage("bad port " + value);
        } else if (flag == "--cert-dir") {
            options.certDirectory = value;
        } else if (flag == "--client") {
            // The redirect URI holds colons itself: split at the first two only.
            auto parts = split(value, ':', 3);
            if (parts.size() != 3 || parts[0].empty()) return usage("--client needs ID:SECRET:REDIRECT");
            clients.push_back({parts[0], parts[1], parts[2]});
        } else if (flag == "--vouch") {
            auto parts = split(value, ',', 5);
            if (parts.size() != 5) return usage("--vouch needs SIG,EXPIRY,API,AUTH,CLIENTID");
            profiles.push_back({parts[0], parts[1], parts[2], parts[3], parts[4]});
        } else if (flag == "--token") {
            auto parts = split(value, ':', 2);
            if (parts.size() != 2 || parts[0].empty()) return usage("--token needs TOKEN:USERID");
            tokens.emplace_back(parts[0], parts[1]);
        } else if (flag == "--tokens-file") {
            tokensFile = value;
        } else {
            return usage("unknown flag " + flag);
        }
    }

    // The servers' threads inherit this mask, so the signals reach sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The service takes its options here, so all flags must be read by now. The registry is filled
    // before start(), so that the very first request finds its clients and tokens.
    wagerin_service::Service service(options);
    for (const auto& c : clients) service.registerClient(c.id, c.secret, c.redirect);
    for (const auto& p : profiles) service.vouchForProfile(p);
    for (const auto& [token, user] : tokens) service.addAccessToken(token, user);
    if (!tokensFile.empty()) {
        std::ifstream in(tokensFile);
        // Pairs are separated by white space, as written at the end of main. A file that does not
        // exist yet yields no pairs.
        for (std::string token, user; in >> token >> user;) service.addAccessToken(token, user);
    }
    try {
        service.start();
    } catch (const std::exception& e) {
        std::cerr << "wagerin-service: " << e.what() << "\n";
        return 1;
    }
    std::string untrustedPort = service.untrustedHttpsBase().substr(service.untrustedHttpsBase().rfind(':') + 1);
    // Printed once the ports are bound, so that a parent process can learn the ports chosen when 0
    // was asked for.
    std::printf("wagerin-service http=%d https=%d untrusted=%s ca=%s\n", service.httpPort(), service.httpsPort(),
                untrustedPort.c_str(), service.caFile().c_str());
    // Output to a pipe is buffered in full; without the flush the parent would wait for this line
    // until the program ends.
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    // The servers stop before the tokens are read, so that tokens issued during the run are in the
    // file.
    service.stop();
    if (!tokensFile.empty()) {
        // Written whole to a private file, then moved into place.
        const std::string temporary = tokensFile + ".tmp";
        // With this mask a newly created file is readable and writable by its owner only.
        const mode_t previous = umask(077);
        {
            // The inner block closes the stream, and so flushes it, before the rename.
            std::ofstream out(temporary, std::ios::trunc);
            for (const auto& [token, user] : service.accessTokens()) out << token << ' ' << user << '\n';
        }
        umask(previous);
        // The rename replaces the old file in one step: a reader sees the old list or the new one,
        // not a half-written one.
        std::rename(temporary.c_str(), tokensFile.c_str());
    }
    return 0;
}
