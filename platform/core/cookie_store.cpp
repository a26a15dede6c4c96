#include "platform/core/cookie_store.h"

#include <algorithm>
#include <string_view>

namespace platform {

std::optional<StoredCookie> ParseStoredCookie(const char* line) {
    std::vector<std::string_view> fields;
    std::string_view rest(line);
    for (;;) {
        const std::size_t tab = rest.find('\t');
        fields.push_back(rest.substr(0, tab));
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (fields.size() < 6) return std::nullopt;
    StoredCookie cookie;
    cookie.line = line;
    std::string_view domain = fields[0];
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (domain.substr(0, kHttpOnly.size()) == kHttpOnly) domain.remove_prefix(kHttpOnly.size());
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    cookie.host.reserve(domain.size());
    for (char c : domain) cookie.host.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    const std::string_view path = fields[2];
    const std::string_view name = fields[5];
    const std::string_view value = fields.size() > 6 ? fields[6] : std::string_view();
    cookie.key.append(cookie.host).append(1, '\t').append(path).append(1, '\t').append(name);
    cookie.bytes = name.size() + value.size();
    return cookie;
}

std::vector<bool> CookiesToKeep(const std::vector<StoredCookie>& oldestFirst,
                                const CookieLimits& limits) {
    std::map<std::string_view, std::size_t> perHost;
    std::vector<bool> keep(oldestFirst.size(), false);
    std::size_t kept = 0;
    for (std::size_t i = oldestFirst.size(); i-- > 0;) {
        const StoredCookie& cookie = oldestFirst[i];
        std::size_t& ofHost = perHost[cookie.host];
        if (cookie.bytes > limits.maxBytes || ofHost >= limits.perHost || kept >= limits.total)
            continue;
        keep[i] = true;
        ++ofHost;
        ++kept;
    }
    return keep;
}

std::vector<bool> CookieBounds::Decide(std::vector<StoredCookie>& cookies) {
    // New cookies are numbered in the order libcurl lists them.
    for (StoredCookie& cookie : cookies) {
        const auto [it, added] = firstSeen_.try_emplace(cookie.key, seen_);
        if (added) ++seen_;
        cookie.seen = it->second;
    }
    std::stable_sort(cookies.begin(), cookies.end(),
                     [](const StoredCookie& a, const StoredCookie& b) { return a.seen < b.seen; });
    std::vector<bool> keep = CookiesToKeep(cookies, limits_);
    std::map<std::string, std::uint64_t> kept;
    for (std::size_t i = 0; i < cookies.size(); ++i)
        if (keep[i]) kept.emplace(cookies[i].key, cookies[i].seen);
    firstSeen_ = std::move(kept);
    return keep;
}

}  // namespace platform
