#include "tests/support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/support/run_program.h"

namespace testsupport {
namespace {

// Short-lived, small keys: the tests need a handshake, not strength.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
constexpr char kNames[] = "subjectAltName=DNS:localhost,IP:127.0.0.1";

bool Openssl(std::vector<std::string> args, const std::vector<std::string>& more = {}) {
    args.insert(args.begin(), "openssl");
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(args).status == 0;
}

}  // namespace

std::optional<TlsFiles> MakeSelfSigned(const std::string& folder) {
    TlsFiles files{folder + "/self.pem", folder + "/self.key"};
    if (!Openssl({"req", "-x509", "-days", "2", "-subj", "/CN=localhost", "-addext", kNames,
                  "-keyout", files.key, "-out", files.cert},
                 kNewKey))
        return std::nullopt;
    return files;
}

std::optional<TestCa> MakeCaAndLeaf(const std::string& folder) {
    TestCa ca{folder + "/ca.pem", {folder + "/leaf.pem", folder + "/leaf.key"}};
    const std::string caKey = folder + "/ca.key";
    const std::string request = folder + "/leaf.csr";
    const std::string extensions = folder + "/leaf.cnf";
    std::ofstream(extensions) << kNames << "\nbasicConstraints=CA:FALSE\n";
    if (!Openssl({"req", "-x509", "-days", "2", "-subj", "/CN=Vashelo Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign", "-keyout", caKey, "-out", ca.caCert},
                 kNewKey) ||
        !Openssl({"req", "-new", "-subj", "/CN=localhost", "-keyout", ca.leaf.key, "-out", request},
                 kNewKey) ||
        !Openssl({"x509", "-req", "-in", request, "-CA", ca.caCert, "-CAkey", caKey,
                  "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", ca.leaf.cert}))
        return std::nullopt;
    return ca;
}

std::string PinOf(const std::string& certFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certFile.c_str(), "r"), &std::fclose);
    if (!file) return {};
    std::unique_ptr<X509, void (*)(X509*)> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
    if (length <= 0) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) return {};
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(digestLength));
    return "sha256//" + std::string(reinterpret_cast<const char*>(base64), written);
}

TlsServer::TlsServer(const TlsFiles& files, std::string reply) : reply_(std::move(reply)) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    context_ = context;
    if (context == nullptr ||
        SSL_CTX_use_certificate_chain_file(context, files.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || stop_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    ok_ = true;
    thread_ = std::thread([this] { Serve(); });
}

TlsServer::~TlsServer() {
    if (stop_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TlsServer::Connection> TlsServer::Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void TlsServer::Serve() {
    // A client that drops the connection (a pin it refused) makes a write fail with EPIPE
    // rather than end the test program: the signal stays pending on this thread alone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
        const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) continue;
        ++accepted_;
        // One connection at a time, each bounded in time: a client that stops talking
        // cannot keep the server from stopping for long.
        const timeval limit{5, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ServeOne(socket);
        ::close(socket);
    }
}

void TlsServer::ServeOne(int socket) {
    std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(static_cast<SSL_CTX*>(context_)), &SSL_free);
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
    }
    Connection connection;
    if (const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name))
        connection.sni = name;
    char buffer[4096];
    while (connection.request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) break;
        connection.request.append(buffer, static_cast<std::size_t>(n));
    }
    // A client that refused the server after the handshake (TLS 1.3 ends it before the
    // client has seen the certificate through) closes without asking anything.
    if (connection.request.find("\r\n\r\n") == std::string::npos) return;
    {
        std::lock_guard lock(mutex_);
        seen_.push_back(connection);
    }
    SSL_write(ssl.get(), reply_.data(), static_cast<int>(reply_.size()));
    SSL_shutdown(ssl.get());
    ERR_clear_error();
}

}  // namespace testsupport
