#pragma once
// The cookie store's bounds: which of the cookies libcurl holds stay after a download. The
// client lists libcurl's store and rebuilds it; what to keep is decided here, without libcurl.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The cookie store's bounds, those browsers keep (RFC 6265, 6.1): a server that sets new
// cookies with every reply must not make the program grow, nor its requests slow down.
struct CookieLimits {
    // Cookies kept per host (the cookie's domain); the oldest go first.
    std::size_t perHost = 50;
    // Cookies kept in all; the oldest go first.
    std::size_t total = 3000;
    // The longest cookie kept, name and value together; a longer one is dropped.
    std::size_t maxBytes = 4096;
};

// One cookie of libcurl's store, as CURLINFO_COOKIELIST gives it: a line of a Netscape
// cookie file (domain, subdomains, path, secure, expiry, name, value, separated by tabs).
struct StoredCookie {
    const char* line = nullptr;  // the line it was read from, which it does not own
    std::string host;            // the domain, lower case, without "#HttpOnly_" or a leading dot
    std::string key;             // host, path and name: what makes a later cookie replace this one
    std::size_t bytes = 0;       // name and value
    std::uint64_t seen = 0;      // when it was first seen: a larger number is a newer cookie
};

// Nothing for a line of fewer than six fields.
std::optional<StoredCookie> ParseStoredCookie(const char* line);

// Which cookies stay, for cookies sorted oldest first: newest first, each is kept while its
// host and the whole store have room, unless it is longer than the limit.
std::vector<bool> CookiesToKeep(const std::vector<StoredCookie>& oldestFirst,
                                const CookieLimits& limits);

// The store's bounds from one download to the next. libcurl keeps its cookies' age to
// itself, so the age of each is remembered here, by its key, from the first list it was in.
class CookieBounds {
public:
    explicit CookieBounds(CookieLimits limits) : limits_(limits) {}

    // Gives the cookies of the store (in libcurl's order, which lists a domain's cookies
    // oldest first) their age, sorts them oldest first and says which stay. Cookies not kept,
    // and those libcurl has let go of (expired ones), are forgotten.
    std::vector<bool> Decide(std::vector<StoredCookie>& cookies);

private:
    CookieLimits limits_;
    std::map<std::string, std::uint64_t> firstSeen_;
    std::uint64_t seen_ = 0;
};

}  // namespace platform
