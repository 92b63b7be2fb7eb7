#pragma once
// The service's certificates: a test CA with a server certificate for
// 127.0.0.1 and localhost, and a second CA (trusted by nobody) with its own
// server certificate, made with OpenSSL when missing.
#include <string>

namespace wagerin_service {

struct CertificateFiles {
    std::string caFile;        // PEM of the test CA
    std::string serverCert;    // signed by the test CA
    std::string serverKey;
    std::string untrustedCAFile;
    std::string untrustedCert;  // signed by the untrusted CA
    std::string untrustedKey;
};

// Makes the files in `directory` (created when missing) unless valid ones are
// there already. Safe against other processes doing the same at once.
// Throws std::runtime_error on failure.
CertificateFiles ensureCertificates(const std::string& directory);

}  // namespace wagerin_service
