#pragma once
// Asynchronous URL loading: one libcurl multi handle driven by one I/O
// thread serves every request and reuses connections. TLS peer verification
// is always on; extra trusted CA files may be added, never verification off.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/operation_queue.h"
#include "platform/net/request.h"

namespace platform {

// Moments of one transfer, for benchmarks of the loader's hops.
struct URLTransferTimes {
    std::chrono::steady_clock::time_point handedOver;  // the caller handed it to the I/O thread
    std::chrono::steady_clock::time_point takenIn;     // the I/O thread took it in
    std::chrono::steady_clock::time_point finished;    // the I/O thread had the whole reply
};

// (response or null, body bytes or absent, error or absent). The error is
// present exactly when the transfer failed; then the response may still be
// present (headers arrived) or null. Data is present (possibly empty) when
// a reply arrived.
using URLReplyHandler = std::function<void(std::shared_ptr<const HTTPURLResponse> response,
                                           std::optional<std::string> data,
                                           std::optional<Error> error)>;

class URLConnection {
public:
    // Starts the transfer and returns at once. The handler runs exactly once,
    // later, as an operation on `queue`. Every request carries the shared
    // cookie storage's cookies for its URL, and every response's cookies are
    // stored there before the handler runs. Errors are "NSURLErrorDomain"
    // errors with a code from URLErrorCode, a localized description and the
    // failing URL; an untrusted server certificate gives
    // URLErrorServerCertificateUntrusted with kURLErrorFailingURLPeerTrustErrorKey
    // in the user info.
    static void sendAsynchronousRequest(const URLRequest& request, std::shared_ptr<OperationQueue> queue,
                                        URLReplyHandler handler);

    // Trusts the CA certificates in this PEM file in addition to the
    // system's, for every later request (tests and hosts with a local CA).
    static void addTrustedCAFile(const std::string& pemPath);
    // The CA files added so far. The web view does not trust them: it trusts
    // a CA only for the hosts named to WebView::trustCAForHosts.
    static std::vector<std::string> trustedCAFiles();

    // Connections opened so far by the loader (for tests of reuse).
    static long connectionsOpened();

    // Called on the I/O thread with the moments of every transfer that
    // finished, once its handler is queued (benchmarks); null: none.
    static void setTransferTimesObserver(std::function<void(const URLTransferTimes&)> observer);
};

}  // namespace platform
