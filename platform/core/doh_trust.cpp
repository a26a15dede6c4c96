#include "platform/core/doh_trust.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace platform {
namespace {

// OpenSSL 3, as Debian's libcurl.so.4 links it: looked up among the loaded libraries only.
struct OpenSsl {
    decltype(&SSL_CTX_set_cert_verify_callback) setCertVerifyCallback = nullptr;
    decltype(&X509_STORE_CTX_get0_cert) storeCertificate = nullptr;
    decltype(&X509_STORE_CTX_set_error) storeSetError = nullptr;
    decltype(&X509_verify_cert) verifyCertificate = nullptr;
    decltype(&X509_get_X509_PUBKEY) publicKeyOf = nullptr;
    decltype(&i2d_X509_PUBKEY) encodePublicKey = nullptr;
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_EncodeBlock) encodeBase64 = nullptr;
    decltype(&CRYPTO_free) release = nullptr;
    bool complete = false;
};

template <typename Function>
bool Find(void* library, const char* name, Function& function) {
    function = library != nullptr ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
    return function != nullptr;
}

const OpenSsl& Ssl() {
    static const OpenSsl ssl = [] {
        OpenSsl s;
        // Never a new load: only the copies libcurl brought are wanted.
        void* tls = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
        s.complete = Find(tls, "SSL_CTX_set_cert_verify_callback", s.setCertVerifyCallback) &&
                     Find(crypto, "X509_STORE_CTX_get0_cert", s.storeCertificate) &&
                     Find(crypto, "X509_STORE_CTX_set_error", s.storeSetError) &&
                     Find(crypto, "X509_verify_cert", s.verifyCertificate) &&
                     Find(crypto, "X509_get_X509_PUBKEY", s.publicKeyOf) &&
                     Find(crypto, "i2d_X509_PUBKEY", s.encodePublicKey) &&
                     Find(crypto, "EVP_Digest", s.digest) && Find(crypto, "EVP_sha256", s.sha256) &&
                     Find(crypto, "EVP_EncodeBlock", s.encodeBase64) &&
                     Find(crypto, "CRYPTO_free", s.release);
        return s;
    }();
    return ssl;
}

constexpr char kPinPrefix[] = "sha256//";

}  // namespace

std::string PinOfKey(const unsigned char* der, std::size_t size) {
    const OpenSsl& ssl = Ssl();
    if (!ssl.complete) return "";
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ssl.digest(der, size, hash, &length, ssl.sha256(), nullptr) != 1) return "";
    unsigned char text[2 * EVP_MAX_MD_SIZE];
    const int written = ssl.encodeBase64(text, hash, static_cast<int>(length));
    if (written <= 0) return "";
    return std::string(kPinPrefix) + std::string(reinterpret_cast<const char*>(text), written);
}

bool DohTrust::CanCheckPins() { return Ssl().complete; }

CURLcode DohTrust::OnSslContext(CURL* handle, void* sslContext, void* user) {
    auto& trust = *static_cast<DohTrust*>(user);
    // The download's own TLS is set up by its own options.
    if (handle == trust.main_ || trust.current_ >= trust.resolvers_.size()) return CURLE_OK;
    trust.reachedTrusted_[trust.current_] = false;
    const OpenSsl& ssl = Ssl();
    if (!ssl.complete)
        return trust.resolvers_[trust.current_].pins.empty() ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
    ssl.setCertVerifyCallback(static_cast<SSL_CTX*>(sslContext),
                              reinterpret_cast<int (*)(X509_STORE_CTX*, void*)>(&OnCertificate),
                              user);
    return CURLE_OK;
}

int DohTrust::OnCertificate(void* storeContext, void* user) {
    auto& trust = *static_cast<DohTrust*>(user);
    const OpenSsl& ssl = Ssl();
    auto* store = static_cast<X509_STORE_CTX*>(storeContext);
    const std::vector<std::string>& pins = trust.resolvers_[trust.current_].pins;
    bool trusted = false;
    if (pins.empty()) {
        trusted = ssl.verifyCertificate(store) == 1;
    } else if (X509* leaf = ssl.storeCertificate(store)) {
        unsigned char* der = nullptr;
        const int size = ssl.encodePublicKey(ssl.publicKeyOf(leaf), &der);
        if (size > 0) {
            const std::string pin = PinOfKey(der, static_cast<std::size_t>(size));
            trusted = !pin.empty() && std::find(pins.begin(), pins.end(), pin) != pins.end();
        }
        // i2d allocated it with OpenSSL's allocator.
        if (der != nullptr) ssl.release(der, __FILE__, __LINE__);
        if (!trusted) ssl.storeSetError(store, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    trust.reachedTrusted_[trust.current_] = trusted;
    return trusted ? 1 : 0;
}

}  // namespace platform
