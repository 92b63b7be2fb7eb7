// An app that uses the Wagerin client library directly: it makes a client,
// signs in (with a stored access token, or with the client-credentials grant
// for one of the app's own users), places a bet and reads the wallet, all on
// the main loop, and prints each result. It exits 0 when both arrived.
//
//   wagerin-example --client ID:SECRET:REDIRECT (--token TOKEN | --user CLIENT_USER_ID)
//                   [--trust-ca PEM] [--game GAME]
//
// The service's settings (WagerinAPIURL, WagerinAuthorizeURL, WagerinBatchURL,
// WagerinVerifyURL, WagerinCookieDomain, WagerinWebDomain) are taken from
// environment variables of those names when set.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/main_loop.h"
#include "platform/net/url_loader.h"
#include "wagerin/Wagerin.h"
#include "wagerin/WagerinBundle.h"
#include "wagerin/WagerinSettings.h"

namespace {

struct Options {
    std::string clientID, clientSecret, redirectURI;
    std::optional<std::string> token, user, trustCA;
    std::string game = "game-1";
};

int usage(const std::string& problem) {
    std::cerr << "wagerin-example: " << problem << "\n"
              << "usage: wagerin-example --client ID:SECRET:REDIRECT (--token TOKEN | --user CLIENT_USER_ID)"
                 " [--trust-ca PEM] [--game GAME]\n";
    return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& problem) {
    Options o;
    bool haveClient = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            problem = arg + " needs a value";
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--client") {
            const auto first = value.find(':'), second = value.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) {
                problem = "--client takes ID:SECRET:REDIRECT";
                return std::nullopt;
            }
            o.clientID = value.substr(0, first);
            o.clientSecret = value.substr(first + 1, second - first - 1);
            o.redirectURI = value.substr(second + 1);
            haveClient = true;
        } else if (arg == "--token") {
            o.token = value;
        } else if (arg == "--user") {
            o.user = value;
        } else if (arg == "--trust-ca") {
            o.trustCA = value;
        } else if (arg == "--game") {
            o.game = value;
        } else {
            problem = "unknown option " + arg;
            return std::nullopt;
        }
    }
    if (!haveClient) problem = "no --client given";
    else if (o.token.has_value() == o.user.has_value()) problem = "give one of --token and --user";
    if (!problem.empty()) return std::nullopt;
    return o;
}

void settingsFromEnvironment() {
    const std::pair<const char*, std::string*> settings[] = {
        {"WagerinAPIURL", &WagerinAPIURL},           {"WagerinAuthorizeURL", &WagerinAuthorizeURL},
        {"WagerinBatchURL", &WagerinBatchURL},       {"WagerinVerifyURL", &WagerinVerifyURL},
        {"WagerinCookieDomain", &WagerinCookieDomain}, {"WagerinWebDomain", &WagerinWebDomain}};
    for (auto [name, target] : settings) {
        if (const char* value = std::getenv(name)) *target = value;
    }
}

// A reply as one line; the service echoes the request's query, so an access
// token in it is hidden.
std::string shown(const std::optional<nlohmann::json>& reply) {
    if (!reply) return "(not JSON)";
    static const std::regex token("access_token=[^&\"\\s]*");
    return std::regex_replace(reply->dump(), token, "access_token=<hidden>");
}

}  // namespace

int main(int argc, char** argv) {
    platform::initMainThread();
    std::string problem;
    auto options = parse(argc, argv, problem);
    if (!options) return usage(problem);
    settingsFromEnvironment();
    if (options->trustCA) platform::URLConnection::addTrustedCAFile(*options->trustCA);

    auto bundle = WagerinBundle::frameworkBundle();
    std::cout << "Resource bundle: " << (bundle ? bundle->bundlePath() : "none") << std::endl;

    int status = 1;
    bool done = false;
    auto fail = [&](const std::string& what) {
        return [&, what](std::shared_ptr<const platform::HTTPURLResponse>, std::optional<std::string>,
                         const platform::Error& error) {
            std::cout << what << " failed: " << error.domain << " " << error.code << " " << error.description()
                      << std::endl;
            done = true;
        };
    };

    auto client = Wagerin::initWithClientID(options->clientID, options->clientSecret, options->redirectURI);
    auto placeBetAndReadWallet = [&] {
        const nlohmann::json bet = {{"amount", 5}, {"currency", "USD"}, {"selection", "home"}};
        client->betForGame(
            options->game, bet,
            [&](std::optional<nlohmann::json> reply) {
                std::cout << "Bet placed: " << shown(reply) << std::endl;
                client->userWalletOnComplete(
                    [&](std::optional<nlohmann::json> wallet) {
                        std::cout << "Wallet: " << shown(wallet) << std::endl;
                        status = 0;
                        done = true;
                    },
                    fail("Wallet"));
            },
            fail("Bet"));
    };

    if (options->token) {
        client->setAccessToken(*options->token);
        std::cout << "Signed in with a stored access token" << std::endl;
        placeBetAndReadWallet();
    } else {
        // The client-credentials grant answers on the client's own queue;
        // the rest runs on the main loop.
        auto failed = fail("Sign-in");
        client->unbackedToken(
            *options->user,
            [&](std::optional<std::string> token) {
                platform::postToMain([&, ok = token.has_value()] {
                    std::cout << (ok ? "Signed in with the client-credentials grant" : "Sign-in gave no token")
                              << std::endl;
                    if (ok) placeBetAndReadWallet();
                    else done = true;
                });
            },
            [&, failed](auto response, auto body, const platform::Error& error) {
                platform::postToMain([=] { failed(response, body, error); });
            });
    }

    if (!platform::runMainLoopUntil([&] { return done; }, std::chrono::seconds(60))) {
        std::cout << "No answer within 60 seconds" << std::endl;
    }
    return status;
}
