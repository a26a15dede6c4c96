// The TXT lookup over DNS-over-HTTPS: the query libldns builds, the GET request that carries
// it, answers read (RCODEs, CNAME chains, records of other names), and the exchange with a
// loopback resolver.
#include "platform/core/dns_txt.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/dns_answer.h"
#include "tests/support/scripted_server.h"

namespace {

using platform::DnsTxtError;
using platform::DnsTxtResult;
using testsupport::DnsAnswer;
using testsupport::DnsRecord;

constexpr char kName[] = "addr.kelmora.example";

struct PacketFree {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};

std::unique_ptr<ldns_pkt, PacketFree> Parse(const std::string& wire) {
    ldns_pkt* packet = nullptr;
    if (ldns_wire2pkt(&packet, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()) !=
        LDNS_STATUS_OK)
        return nullptr;
    return std::unique_ptr<ldns_pkt, PacketFree>(packet);
}

TEST(DnsTxtTest, QueryAsksForTheNamesTxtRecordWithIdZero) {
    const std::optional<std::string> wire = platform::TxtQueryMessage(kName);
    ASSERT_TRUE(wire);
    const auto packet = Parse(*wire);
    ASSERT_TRUE(packet);
    EXPECT_EQ(ldns_pkt_id(packet.get()), 0);
    EXPECT_FALSE(ldns_pkt_qr(packet.get()));
    EXPECT_TRUE(ldns_pkt_rd(packet.get()));
    ASSERT_EQ(ldns_pkt_qdcount(packet.get()), 1);
    EXPECT_EQ(ldns_pkt_ancount(packet.get()), 0);
    const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet.get()), 0);
    EXPECT_EQ(ldns_rr_get_type(question), LDNS_RR_TYPE_TXT);
    EXPECT_EQ(ldns_rr_get_class(question), LDNS_RR_CLASS_IN);
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    EXPECT_STREQ(owner, "addr.kelmora.example.");
    std::free(owner);
}

TEST(DnsTxtTest, RefusesWhatIsNoDnsName) {
    for (const std::string& name : std::vector<std::string>{
             "", ".", "a..b", ".a", "a b.example", "a@b", "a\\046b", std::string(64, 'a') + ".x",
             std::string(254, 'a'), "caf\xc3\xa9.example"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::TxtQueryMessage(name));
        EXPECT_FALSE(platform::DohTxtRequest({"https://dns.example/dns-query", {}}, name));
    }
    for (const std::string& name : std::vector<std::string>{
             "example", "a.example.", "_txt.a-b.example", std::string(63, 'a') + ".x"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(platform::TxtQueryMessage(name));
    }
}

TEST(DnsTxtTest, GetRequestCarriesTheQueryInUnpaddedBase64Url) {
    struct Row {
        std::string url, prefix;
    };
    for (const Row& row :
         {Row{"https://dns.example/dns-query", "https://dns.example/dns-query?dns="},
          Row{"https://dns.example/q?ct=1", "https://dns.example/q?ct=1&dns="}}) {
        SCOPED_TRACE(row.url);
        const std::optional<platform::HttpRequest> request =
            platform::DohTxtRequest({row.url, {"sha256//AAAA", "sha256//BBBB"}}, kName);
        ASSERT_TRUE(request);
        ASSERT_EQ(request->url.rfind(row.prefix, 0), 0u);
        const std::string encoded = request->url.substr(row.prefix.size());
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(testsupport::DecodeBase64Url(encoded), platform::TxtQueryMessage(kName));
        EXPECT_EQ(request->accept, "application/dns-message");
        EXPECT_EQ(request->pins, (std::vector<std::string>{"sha256//AAAA", "sha256//BBBB"}));
        EXPECT_TRUE(request->hostHeader.empty());
    }
}

DnsRecord Txt(std::string owner, std::vector<std::string> strings) {
    return {std::move(owner), std::move(strings), ""};
}
DnsRecord Cname(std::string owner, std::string target) { return {std::move(owner), {}, target}; }

TEST(DnsTxtTest, ReadsTheNamesRecordsFromTheAnswer) {
    using Kind = DnsTxtError::Kind;
    const std::string name = kName;
    // A chain of `hops` CNAMEs from the name to a TXT record.
    const auto chain = [&](int hops) {
        std::vector<DnsRecord> records;
        std::string owner = name;
        for (int i = 0; i < hops; ++i) {
            const std::string next = "hop" + std::to_string(i) + ".cdn.example";
            records.push_back(Cname(owner, next));
            owner = next;
        }
        records.push_back(Txt(owner, {"end"}));
        return records;
    };
    struct Row {
        const char* name;
        DnsAnswer answer;
        std::vector<std::vector<std::string>> records;  // when no error
        std::optional<Kind> error;
        int rcode = 0;
    };
    const std::vector<Row> rows = {
        {"one record of several strings",
         {name, {Txt(name, {"vashelo1", "01abc", ""})}},
         {{"vashelo1", "01abc", ""}},
         {}},
        {"two records, in order, others' records left out",
         {name, {Txt(name, {"a"}), Txt("other.example", {"x"}), Txt(name, {"b", "c"})}},
         {{"a"}, {"b", "c"}},
         {}},
        {"owner in other case", {name, {Txt("ADDR.Kelmora.EXAMPLE", {"a"})}}, {{"a"}}, {}},
        {"a string of 255 bytes",
         {name, {Txt(name, {std::string(255, 'z')})}},
         {{std::string(255, 'z')}},
         {}},
        {"a CNAME chain", {name, chain(3)}, {{"end"}}, {}},
        {"the longest chain followed", {name, chain(platform::kMaxCnameHops)}, {{"end"}}, {}},
        {"a chain one link too long",
         {name, chain(platform::kMaxCnameHops + 1)},
         {},
         Kind::NoAnswer},
        {"a CNAME loop",
         {name, {Cname(name, "a.example"), Cname("a.example", name)}},
         {},
         Kind::NoAnswer},
        {"a CNAME whose target has no record",
         {name, {Cname(name, "a.example")}},
         {},
         Kind::NoAnswer},
        {"records of another name only",
         {name, {Txt("addr.kelmora.example.evil", {"a"})}},
         {},
         Kind::NoAnswer},
        {"an empty answer", {name, {}}, {}, Kind::NoAnswer},
        {"NXDOMAIN", {name, {}, LDNS_RCODE_NXDOMAIN}, {}, Kind::NxDomain, 3},
        {"SERVFAIL", {name, {}, LDNS_RCODE_SERVFAIL}, {}, Kind::ServFail, 2},
        {"REFUSED", {name, {}, LDNS_RCODE_REFUSED}, {}, Kind::Rcode, 5},
        {"records beside NXDOMAIN are not read",
         {name, {Txt(name, {"a"})}, LDNS_RCODE_NXDOMAIN},
         {},
         Kind::NxDomain,
         3},
        {"an id other than 0", {name, {Txt(name, {"a"})}, 0, 7}, {}, Kind::Malformed},
        {"a query, not a response", {name, {Txt(name, {"a"})}, 0, 0, false}, {}, Kind::Malformed},
        {"the answer to another name", {"other.example", {Txt(name, {"a"})}}, {}, Kind::Malformed},
        {"the answer to another type",
         {name, {Txt(name, {"a"})}, 0, 0, true, LDNS_RR_TYPE_A},
         {},
         Kind::Malformed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DnsTxtResult result =
            platform::ParseTxtAnswer(testsupport::AnswerMessage(row.answer), name);
        if (row.error) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->kind, *row.error);
            EXPECT_EQ(result.error->rcode, row.rcode);
            EXPECT_TRUE(result.records.empty());
        } else {
            EXPECT_FALSE(result.error);
            EXPECT_EQ(result.records, row.records);
        }
    }
}

TEST(DnsTxtTest, RefusesWhatIsNoDnsMessage) {
    const std::string good = testsupport::AnswerMessage({kName, {Txt(kName, {"a"})}});
    for (const std::string& wire : {std::string(), std::string("HTTP/1.1 200 OK\r\n"),
                                    good.substr(0, good.size() - 3), good.substr(0, 12)}) {
        const DnsTxtResult result = platform::ParseTxtAnswer(wire, kName);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind, DnsTxtError::Kind::Malformed);
    }
    // A truncated answer may hide records.
    std::string truncated = good;
    truncated[2] = char(truncated[2] | 0x02);
    ASSERT_TRUE(platform::ParseTxtAnswer(truncated, kName).error);
}

TEST(DnsTxtTest, AsksALoopbackResolverOverGet) {
    testsupport::ScriptedServer resolver([](const testsupport::Request& request) {
        const std::optional<std::string> query = testsupport::QueryOf(request);
        if (!query || *query != platform::TxtQueryMessage(kName))
            return testsupport::Reply{
                testsupport::Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")};
        return testsupport::DnsReply(
            testsupport::AnswerMessage({kName, {Txt(kName, {"vashelo1", "01xyz"})}}));
    });
    platform::HttpClient client;
    const DnsTxtResult result = platform::QueryTxt(client, {resolver.Url("/dns-query"), {}}, kName);
    ASSERT_FALSE(result.error) << int(result.error->kind);
    EXPECT_EQ(result.records, (std::vector<platform::TxtStrings>{{"vashelo1", "01xyz"}}));
    const std::vector<std::string> requests = resolver.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /dns-query?dns=", 0), 0u);
}

TEST(DnsTxtTest, TransportFailuresKeepTheClientsReason) {
    struct Row {
        const char* name;
        testsupport::Reply reply;
        platform::HttpError error;
        int status = 0;
    };
    const std::vector<Row> rows = {
        {"HTTP status 404",
         {testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")},
         platform::HttpError::Status,
         404},
        {"a reply longer than a DNS message",
         {testsupport::Send("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" +
                            std::string(70000, 'x'))},
         platform::HttpError::TooLarge,
         200},
        {"not HTTP",
         {testsupport::Send("garbage\r\n\r\n"), testsupport::Close()},
         platform::HttpError::BadReply},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ScriptedServer resolver;
        resolver.Script(row.reply);
        platform::HttpClient client;
        const DnsTxtResult result = platform::QueryTxt(client, {resolver.Url("/q"), {}}, kName);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->kind, DnsTxtError::Kind::Transport);
        EXPECT_EQ(result.error->http.error, row.error);
        EXPECT_EQ(result.error->http.status, row.status);
    }
    // An answer that is no DNS message came through the transport and is Malformed.
    testsupport::ScriptedServer resolver;
    resolver.Script(testsupport::DnsReply("not dns"));
    platform::HttpClient client;
    const DnsTxtResult result = platform::QueryTxt(client, {resolver.Url("/q"), {}}, kName);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind, DnsTxtError::Kind::Malformed);
}

TEST(DnsTxtTest, ResolverHostNamesTheAuthority) {
    EXPECT_EQ(platform::ResolverHost({"https://dns.example/dns-query", {}}), "dns.example");
    EXPECT_EQ(platform::ResolverHost({"https://[::1]:8443?x", {}}), "[::1]:8443");
    EXPECT_EQ(platform::ResolverHost({"http://127.0.0.1:53", {}}), "127.0.0.1:53");
}

}  // namespace
