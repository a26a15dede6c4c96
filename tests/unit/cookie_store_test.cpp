// What the cookie store keeps, decided without libcurl: the lines of its store as
// CURLINFO_COOKIELIST gives them, and which of them stay within the bounds.
#include "platform/core/cookie_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::CookieBounds;
using platform::CookieLimits;
using platform::StoredCookie;

TEST(StoredCookieTest, LinesOfLibcurlsStore) {
    struct Row {
        const char* line;
        bool parsed;
        std::string host, key;
        std::size_t bytes;
    };
    const Row rows[] = {
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tname\tvalue", true, "127.0.0.1", "127.0.0.1\t/\tname", 9},
        {".Kelmora.Example\tTRUE\t/a\tFALSE\t0\tn\tv", true, "kelmora.example",
         "kelmora.example\t/a\tn", 2},
        {"#HttpOnly_.kelmora.example\tTRUE\t/\tTRUE\t1893456000\tsid\t", true, "kelmora.example",
         "kelmora.example\t/\tsid", 3},
        // Without a value field the name alone counts.
        {"h\tFALSE\t/\tFALSE\t0\tn", true, "h", "h\t/\tn", 1},
        {"h\tFALSE\t/\tFALSE\t0", false, "", "", 0},
        {"", false, "", "", 0},
    };
    for (const Row& row : rows) {
        const auto cookie = platform::ParseStoredCookie(row.line);
        ASSERT_EQ(cookie.has_value(), row.parsed) << row.line;
        if (!cookie) continue;
        EXPECT_EQ(cookie->line, row.line);
        EXPECT_EQ(cookie->host, row.host) << row.line;
        EXPECT_EQ(cookie->key, row.key) << row.line;
        EXPECT_EQ(cookie->bytes, row.bytes) << row.line;
    }
}

// Cookies oldest first: "host:bytes" each.
std::vector<StoredCookie> Cookies(const std::vector<std::string>& described) {
    std::vector<StoredCookie> cookies;
    for (const std::string& entry : described) {
        StoredCookie cookie;
        cookie.host = entry.substr(0, entry.find(':'));
        cookie.bytes = std::stoul(entry.substr(entry.find(':') + 1));
        cookie.key = entry + "#" + std::to_string(cookies.size());
        cookie.seen = cookies.size();
        cookies.push_back(cookie);
    }
    return cookies;
}

TEST(CookiesToKeepTest, TheNewestStayWithinEachBound) {
    struct Row {
        const char* name;
        CookieLimits limits;
        std::vector<std::string> cookies;
        std::vector<bool> keep;
    };
    const Row rows[] = {
        {"all within", {2, 4, 10}, {"a:1", "b:1", "a:1"}, {true, true, true}},
        {"per host, oldest go",
         {2, 10, 10},
         {"a:1", "a:1", "b:1", "a:1"},
         {false, true, true, true}},
        {"in all, oldest go", {5, 3, 10}, {"a:1", "b:1", "c:1", "a:1"}, {false, true, true, true}},
        // A cookie dropped for its length takes no room from the older ones.
        {"too long", {1, 10, 4}, {"a:4", "a:5"}, {true, false}},
        {"no room at all", {0, 10, 10}, {"a:1"}, {false}},
        {"nothing stored", {}, {}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::CookiesToKeep(Cookies(row.cookies), row.limits), row.keep) << row.name;
}

StoredCookie Cookie(const std::string& host, const std::string& name) {
    StoredCookie cookie;
    cookie.host = host;
    cookie.key = host + "\t/\t" + name;
    cookie.bytes = 1;
    return cookie;
}

std::vector<std::string> Keys(const std::vector<StoredCookie>& cookies,
                              const std::vector<bool>& keep) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < cookies.size(); ++i)
        if (keep[i]) kept.push_back(cookies[i].key.substr(cookies[i].key.rfind('\t') + 1));
    return kept;
}

TEST(CookieBoundsTest, AgesCarryOverFromOneListToTheNext) {
    CookieBounds bounds({2, 10, 10});
    // libcurl lists each domain oldest first, domains in its own order.
    std::vector<StoredCookie> first = {Cookie("a", "a1"), Cookie("b", "b1"), Cookie("a", "a2")};
    EXPECT_EQ(Keys(first, bounds.Decide(first)), (std::vector<std::string>{"a1", "b1", "a2"}));
    // A new cookie of a listed before the old ones: its age, not its place, decides.
    std::vector<StoredCookie> second = {Cookie("a", "a3"), Cookie("a", "a1"), Cookie("b", "b1"),
                                        Cookie("a", "a2")};
    const std::vector<bool> keep = bounds.Decide(second);
    EXPECT_EQ(Keys(second, keep), (std::vector<std::string>{"b1", "a2", "a3"}));
    // Sorted oldest first, the way the store is rebuilt.
    EXPECT_EQ(second.front().key, "a\t/\ta1");
    // A dropped cookie that comes again is new.
    std::vector<StoredCookie> third = {Cookie("a", "a1"), Cookie("a", "a2"), Cookie("a", "a3")};
    EXPECT_EQ(Keys(third, bounds.Decide(third)), (std::vector<std::string>{"a3", "a1"}));
}

}  // namespace
