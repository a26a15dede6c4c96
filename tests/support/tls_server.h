#pragma once
// A loopback TLS server for the client's https tests, and the certificates it serves, made
// at test time with the openssl command (no key is ever committed). It records, for every
// connection that sent a request, the name the client asked for in its TLS hello (SNI) and
// the request, and answers each request with one fixed reply, then closes.
//
//     testsupport::TempFolder folder;
//     const auto files = testsupport::MakeSelfSigned(folder.Path());
//     testsupport::TlsServer server(*files, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
//     client.Get({server.Url("/file"), {testsupport::PinOf(files->cert)}}, sink);
//     EXPECT_EQ(server.Seen().at(0).sni, "");
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A certificate and its private key, as PEM files.
struct TlsFiles {
    std::string cert;
    std::string key;
};

// A self-signed certificate for localhost and 127.0.0.1 in `folder`; none when openssl failed.
std::optional<TlsFiles> MakeSelfSigned(const std::string& folder);

// A small CA, and a certificate for localhost and 127.0.0.1 it signed.
struct TestCa {
    std::string caCert;
    TlsFiles leaf;
};
std::optional<TestCa> MakeCaAndLeaf(const std::string& folder);

// The pin of a certificate's public key, "sha256//BASE64"; empty when it cannot be read.
std::string PinOf(const std::string& certFile);

class TlsServer {
public:
    // What one connection that sent a request brought.
    struct Connection {
        std::string sni;      // empty when the client sent none (an address as the host)
        std::string request;  // up to and including the empty line that ends the headers
    };

    // Listens on 127.0.0.1 on a free port at once; Ok() is false when it could not.
    TlsServer(const TlsFiles& files, std::string reply);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    bool Ok() const { return ok_; }
    int port() const { return port_; }
    // "https://127.0.0.1:<port><path>"
    std::string Url(const std::string& path) const;
    std::vector<Connection> Seen() const;
    // Every connection accepted, whether or not its handshake succeeded.
    int Accepted() const { return accepted_.load(); }

private:
    void Serve();
    void ServeOne(int socket);

    std::string reply_;
    void* context_ = nullptr;  // SSL_CTX
    int listener_ = -1;
    int stop_ = -1;  // an eventfd that ends the accept wait
    int port_ = 0;
    bool ok_ = false;
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<Connection> seen_;
    std::thread thread_;
};

}  // namespace testsupport
