// A program that ends while its transfers are in flight: it sends requests
// over TLS (some on connections that close after each reply, so handshakes
// keep starting), lets the main loop run for a moment, and ends with the
// given status, by exit() or by returning from main.
//
//   exit_child exit|return <https base> <CA file> <requests> <status> <run ms>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/core/main_loop.h"
#include "platform/core/operation_queue.h"
#include "platform/net/url_loader.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    platform::initMainThread();
    if (argc != 7) {
        std::cerr << "usage: exit_child exit|return <https base> <CA file> <requests> <status> <run ms>\n";
        return 2;
    }
    const std::string road = argv[1], base = argv[2];
    const int requests = std::atoi(argv[4]), status = std::atoi(argv[5]);
    const auto runFor = std::chrono::milliseconds(std::atoi(argv[6]));
    platform::URLConnection::addTrustedCAFile(argv[3]);

    auto queue = platform::OperationQueue::create();
    for (int i = 0; i < requests; ++i) {
        auto url = platform::URL::URLWithString(base + "/pages/slow?ms=" + std::to_string(i % 25));
        platform::URLRequest request(*url);
        if (i % 3 == 0) request.setValueForHTTPHeaderField("close", "Connection");
        // Replies alternate between a worker queue (whose handler hops to the
        // main thread, as the client library's do) and the main queue.
        auto target = i % 2 ? platform::OperationQueue::mainQueue() : queue;
        platform::URLConnection::sendAsynchronousRequest(request, target, [](auto, auto data, auto) {
            std::size_t sum = 0;
            for (char c : data.value_or("")) sum += static_cast<unsigned char>(c);
            platform::postToMain([sum] { (void)sum; });
        });
    }
    platform::runMainLoopFor(runFor);
    if (road == "exit") std::exit(status);
    return status;
}
