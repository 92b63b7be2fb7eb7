/*
 * Keeps two certificate pairs on disk, each a self-signed CA plus a server certificate it signed,
 * and makes a pair anew only when the files there fail a check. The flow is to take a lock, test
 * with pairUsable, then call makePair, which builds keys and certificates in memory before it
 * writes PEM files. OpenSSL objects live in owning pointers, so a throw from fail frees them on
 * the way out. Processes using the same directory take turns through a lock file in it.
 */
#include "service/certificates.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace wagerin_service {

namespace {

namespace fs = std::filesystem;

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr long kDay = 24L * 60 * 60;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("certificates: " + what);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("cannot make a key");
    return key;
}

// Adds one extension from its OpenSSL text form. The context supplies the two certificates that
// values such as "hash" and "keyid:always" are worked out from, so the subject's public key must
// be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("cannot make an extension");
    // X509_add_ext stores a copy, so ext is still owned here and must be freed; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself
// when `issuer` is null, for a CA).
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                        bool isCA, long serial) {
    CertPtr cert(X509_new());
    if (!cert) fail("out of memory");
    // X.509 versions count from zero, so 2 means v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), (isCA ? 3650 : 825) * kDay);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Wagerin Test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509* issuerCert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
    addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    if (isCA) {
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Copies the issuer's subject key identifier. "always" makes this fail if the issuer has
        // none, so the CA must have been given its own first.
        addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    // The signature covers the fields and extensions set above, so it has to come last.
    if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) fail("cannot sign a certificate");
    return cert;
}

// Writes through a temporary file and a rename, so a reader never sees half
// a file; keys are readable by the owner only.
void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
    fs::path temporary = path;
    // The name stays in the target's directory, so the rename does not cross file systems, and the
    // process id keeps processes apart: ca.pem is written as ca.pem.tmp4242 by process 4242.
    temporary += ".tmp" + std::to_string(getpid());
    // The umask can take bits off this mode and a leftover file keeps its old one, so fchmod sets
    // it again after the writing.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) fail("cannot write " + temporary.string());
    std::size_t written = 0;
    // write may take fewer bytes than asked: if 512 of 700 go out, the next call starts at 512
    // with 188 left.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            fail("cannot write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    fs::rename(temporary, path);
}

std::string pemOf(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the string must copy it before bio is freed on
    // return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pemOf(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

CertPtr readCertificate(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool keyReadable(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return false;
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return key != nullptr;
}

// A server certificate that its CA signed and that stays valid for a day more.
bool pairUsable(const std::string& caPath, const std::string& certPath, const std::string& keyPath) {
    CertPtr ca = readCertificate(caPath);
    CertPtr cert = readCertificate(certPath);
    if (!ca || !cert || !keyReadable(keyPath)) return false;
    KeyPtr caKey(X509_get_pubkey(ca.get()));
    if (!caKey || X509_verify(cert.get(), caKey.get()) != 1) return false;
    time_t soon = time(nullptr) + kDay;
    // X509_cmp_time gives 0 for a time it cannot read, so testing for above 0 turns that down too.
    // An end date 20 hours away fails and leads to a new pair, while one 30 hours away passes.
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0 &&
           X509_cmp_time(X509_get0_notAfter(ca.get()), &soon) > 0;
}

void makePair(const std::string& caName, const fs::path& caPath, const fs::path& certPath, const fs::path& keyPath,
              long serialBase) {
    KeyPtr caKey = makeKey();
    CertPtr ca = makeCertificate(caKey.get(), caName, nullptr, caKey.get(), true, serialBase);
    KeyPtr serverKey = makeKey();
    CertPtr server = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, serialBase + 1);
    // The CA's key is not kept: nothing signs with it later.
    writeFile(keyPath, pemOf(serverKey.get()), 0600);
    writeFile(certPath, pemOf(server.get()), 0644);
    writeFile(caPath, pemOf(ca.get()), 0644);
}

}  // namespace

CertificateFiles ensureCertificates(const std::string& directory) {
    fs::path dir(directory);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) fail("cannot make the directory " + directory);

    CertificateFiles files{(dir / "ca.pem").string(),           (dir / "server.pem").string(),
                           (dir / "server-key.pem").string(),   (dir / "untrusted-ca.pem").string(),
                           (dir / "untrusted-server.pem").string(), (dir / "untrusted-server-key.pem").string()};

    // Held over both checks and the writing, so a process that had to wait finds the finished
    // files of the one before it and keeps them. The lock file itself stays in place.
    int lock = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) fail("cannot lock " + directory);
    ::flock(lock, LOCK_EX);
    try {
        // Serial numbers differ per run so that a client never sees two
        // different certificates with one issuer and serial.
        long serial = static_cast<long>(time(nullptr) % 1000000000) * 4;
        // A pair takes two serials, so a run uses at most four. At time 1700000000 the base is
        // 2800000000: the first pair gets that and 2800000001, the second 2800000002 and
        // 2800000003. The factor of four starts the next second's run at 2800000004.
        if (!pairUsable(files.caFile, files.serverCert, files.serverKey))
            makePair("Wagerin Test CA", files.caFile, files.serverCert, files.serverKey, serial);
        if (!pairUsable(files.untrustedCAFile, files.untrustedCert, files.untrustedKey))
            makePair("Wagerin Untrusted CA", files.untrustedCAFile, files.untrustedCert, files.untrustedKey,
                     serial + 2);
    } catch (...) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
        throw;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return files;
}

}  // namespace wagerin_service
