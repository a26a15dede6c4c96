#pragma once
// How the DNS-over-HTTPS transfers of a download are trusted. libcurl 7.88 gives a DoH
// transfer its own CURLOPT_DOH_SSL_VERIFY* settings but not the parent's pinned public keys;
// it does hand down the parent's CURLOPT_SSL_CTX_FUNCTION. Through that, a resolver's TLS
// context gets a certificate check of ours: with pins, the resolver's key must hash to one of
// them (and nothing else is asked, so a resolver with a self-signed certificate works); without,
// OpenSSL's own chain check. The check needs OpenSSL's functions, found in the libraries libcurl
// has loaded (Debian's libcurl.so.4 is the OpenSSL flavour); where they are missing, a pinned
// resolver is never trusted.
#include <string>
#include <vector>

#include "platform/core/curl_library.h"
#include "platform/core/http_client.h"

namespace platform {

// The base64 SHA-256 hash of a DER-encoded public key, as libcurl's "sha256//" pins write it.
std::string PinOfKey(const unsigned char* der, std::size_t size);

class DohTrust {
public:
    // The resolvers of the client's settings, which outlive this.
    explicit DohTrust(const std::vector<DohResolver>& resolvers)
        : resolvers_(resolvers), reachedTrusted_(resolvers.size(), false) {}

    // The downloads' own handle: every other handle that reaches the callback is a DoH
    // transfer of theirs.
    void SetMain(CURL* main) { main_ = main; }

    // The resolver the next transfer goes through; an index past the list: the system's.
    void Use(std::size_t resolver) { current_ = resolver; }

    // Whether the resolver's last handshake ended trusted: then it answered, and a name it
    // did not resolve is a name it does not know. Kept between downloads, as libcurl reuses
    // a resolver's connection without a new handshake.
    bool ReachedTrusted(std::size_t resolver) const {
        return resolver < reachedTrusted_.size() && reachedTrusted_[resolver];
    }

    // Whether a pinned resolver can be checked here at all.
    static bool CanCheckPins();

    // CURLOPT_SSL_CTX_FUNCTION with `this` as its data.
    static CURLcode OnSslContext(CURL* handle, void* sslContext, void* user);

private:
    static int OnCertificate(void* storeContext, void* user);

    const std::vector<DohResolver>& resolvers_;
    std::vector<bool> reachedTrusted_;
    CURL* main_ = nullptr;
    std::size_t current_ = 0;
};

}  // namespace platform
