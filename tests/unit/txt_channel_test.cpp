// The TXT channel: the address file from a TXT record asked of loopback DNS-over-HTTPS
// resolvers, trusted only through its signature, and the lines its failures give. Keys and
// signatures come from Debian's minisign.
#include "lookup/txt_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lookup/txt_record.h"
#include "tests/support/dns_answer.h"
#include "tests/support/minisign_folder.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
namespace ms = lookup::minisign;
using testsupport::DnsAnswer;
using testsupport::DnsRecord;

constexpr char kName[] = "addr.kelmora.example";

struct Material {
    testsupport::MinisignFolder minisign{"vashelo-txt"};
    ms::PublicKey key{};
    std::string data = "http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://b.example/\r\n";
    std::string signature, draftSignature;
    std::int64_t stamp = 0;
};

class TxtChannelTest : public testsupport::MinisignSuite<Material> {
protected:
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready()) return;
        const fs::path& folder = m->minisign.Path();
        std::ofstream(folder / "1.fgp", std::ios::binary) << m->data;
        std::ofstream(folder / "draft.txt", std::ios::binary) << m->data;
        if (!(m->minisign.Run({"-G", "-W", "-p", "a.pub", "-s", "a.key"}) &&
              m->minisign.Run({"-S", "-s", "a.key", "-m", "1.fgp"}) &&
              m->minisign.Run({"-S", "-s", "a.key", "-m", "draft.txt"})))
            return;
        const std::string pub = testsupport::ReadFile(folder / "a.pub");
        const std::size_t start = pub.find('\n') + 1;
        const std::optional<ms::PublicKey> key =
            ms::ParsePublicKey(pub.substr(start, pub.find('\n', start) - start));
        if (!key) return;
        m->key = *key;
        m->signature = testsupport::ReadFile(folder / "1.fgp.minisig");
        m->draftSignature = testsupport::ReadFile(folder / "draft.txt.minisig");
        const std::optional<ms::Signature> parsed = ms::ParseSignature(m->signature);
        if (!parsed) return;
        const std::optional<std::int64_t> stamp = ms::TrustedTimestamp(parsed->trustedComment);
        if (!stamp) return;
        m->stamp = *stamp;
        material_ = m.release();
    }

    static lookup::AddressSigning Signing() { return {{M().key}, 30, {}}; }
    static std::vector<std::string> Record(const std::string& signature) {
        return lookup::EncodeTxtRecord(M().data, signature).strings;
    }
    // A resolver that answers every query with these records, or this RCODE.
    static std::unique_ptr<testsupport::ScriptedServer> Resolver(
        std::vector<std::vector<std::string>> records, int rcode = LDNS_RCODE_NOERROR) {
        DnsAnswer answer{kName, {}, rcode};
        for (auto& strings : records) answer.records.push_back({kName, std::move(strings), ""});
        auto server = std::make_unique<testsupport::ScriptedServer>();
        server->Script(testsupport::DnsReply(testsupport::AnswerMessage(answer)));
        return server;
    }
    static platform::DohResolver At(const testsupport::ScriptedServer& server) {
        return {server.Url("/dns-query"), {}};
    }
    static std::string Written(const testsupport::ScriptedServer& server) {
        return "txt:addr.kelmora.example@127.0.0.1:" + std::to_string(server.port());
    }
    lookup::TxtChannelResult Fetch(const std::vector<platform::DohResolver>& resolvers,
                                   const lookup::AddressSigning& signing = Signing()) {
        return lookup::FetchAddressFromTxt(client_, resolvers, kName, signing, {});
    }

    platform::HttpClient client_;
};

TEST_F(TxtChannelTest, TakesTheFileWhoseSignatureHolds) {
    const auto resolver = Resolver({Record(M().signature)});
    const lookup::TxtChannelResult result = Fetch({At(*resolver)});
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.found->file, M().data);
    EXPECT_EQ(result.found->signature, M().signature);
    EXPECT_EQ(result.found->verification.verdict, ms::Verdict::Valid);
    EXPECT_EQ(result.found->verification.keyId, M().key.keyId);
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_EQ(result.outcomes[0].failure, lookup::ServerOutcome::Failure::None);
    EXPECT_EQ(result.outcomes[0].server.written, Written(*resolver));
    EXPECT_EQ(result.outcomes[0].signedAt,
              std::chrono::sys_seconds(std::chrono::seconds(M().stamp)));
    EXPECT_TRUE(lookup::FailureLines({result.outcomes, true, {}}).empty());
}

TEST_F(TxtChannelTest, TriesEachRecordOfTheNameInTurn) {
    const auto resolver =
        Resolver({{"v=spf1 -all"}, Record(M().draftSignature), Record(M().signature)});
    const lookup::TxtChannelResult result = Fetch({At(*resolver)});
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.found->signature, M().signature);
}

TEST_F(TxtChannelTest, EachFailedResolverGetsItsLine) {
    std::vector<std::unique_ptr<testsupport::ScriptedServer>> servers;
    servers.push_back(Resolver({}, LDNS_RCODE_NXDOMAIN));
    servers.push_back(Resolver({}, LDNS_RCODE_SERVFAIL));
    servers.push_back(Resolver({}));
    servers.push_back(Resolver({{"v=spf1 -all"}}));
    servers.push_back(Resolver({Record(M().draftSignature)}));
    servers.push_back(Resolver({}, LDNS_RCODE_REFUSED));
    auto garbage = std::make_unique<testsupport::ScriptedServer>();
    garbage->Script(testsupport::DnsReply("not a DNS message"));
    servers.push_back(std::move(garbage));
    auto missing = std::make_unique<testsupport::ScriptedServer>();
    missing->Script({testsupport::Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")});
    servers.push_back(std::move(missing));
    const std::vector<std::string> phrases = {"DNS: name does not exist",
                                              "DNS: server failure",
                                              "DNS: no TXT record",
                                              "TXT record: not an address record",
                                              "signature: names another file",
                                              "DNS: error code 5",
                                              "DNS: not a DNS answer",
                                              "HTTP status 404"};
    ASSERT_EQ(phrases.size(), servers.size());
    std::vector<platform::DohResolver> resolvers;
    for (const auto& server : servers) resolvers.push_back(At(*server));
    const lookup::TxtChannelResult result = Fetch(resolvers);
    EXPECT_FALSE(result.found);
    lookup::LookupOutcome outcome{result.outcomes, false, {}};
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < servers.size(); ++i)
        expected.push_back("vashelo: " + Written(*servers[i]) + ": " + phrases[i]);
    EXPECT_EQ(lookup::FailureLines(outcome), expected);
    // A record signed for another file is a sign of tampering, told before the outages.
    EXPECT_EQ(lookup::ReasonOf(outcome), lookup::FailureReason::NotSigned);

    // Outages alone: the user is told the address could not be reached.
    outcome.servers.resize(3);
    EXPECT_EQ(lookup::ReasonOf(outcome), lookup::FailureReason::Unreachable);
}

TEST_F(TxtChannelTest, StopsAtTheFirstResolverThatGivesTheFile) {
    const auto failing = Resolver({}, LDNS_RCODE_SERVFAIL);
    const auto good = Resolver({Record(M().signature)});
    const auto unasked = Resolver({Record(M().signature)});
    const lookup::TxtChannelResult result = Fetch({At(*failing), At(*good), At(*unasked)});
    ASSERT_TRUE(result.found);
    ASSERT_EQ(result.outcomes.size(), 2u);
    EXPECT_EQ(result.outcomes[0].failure, lookup::ServerOutcome::Failure::Dns);
    EXPECT_EQ(result.outcomes[1].server.written, Written(*good));
    EXPECT_TRUE(unasked->Requests().empty());
}

TEST_F(TxtChannelTest, AsksNothingWithoutKeysOrName) {
    const auto resolver = Resolver({Record(M().signature)});
    EXPECT_TRUE(Fetch({At(*resolver)}, lookup::AddressSigning{}).outcomes.empty());
    EXPECT_TRUE(
        lookup::FetchAddressFromTxt(client_, {At(*resolver)}, "", Signing(), {}).outcomes.empty());
    EXPECT_TRUE(resolver->Requests().empty());
}

TEST_F(TxtChannelTest, AnOldSignatureIsRefused) {
    // The clock a year on: the 30 days the signing allows have long passed.
    lookup::AddressSigning later = Signing();
    later.now = [] {
        return std::chrono::sys_seconds(std::chrono::seconds(M().stamp + 365 * 24 * 3600));
    };
    const auto resolver = Resolver({Record(M().signature)});
    const lookup::TxtChannelResult result = Fetch({At(*resolver)}, later);
    EXPECT_FALSE(result.found);
    EXPECT_EQ(lookup::FailureLines({result.outcomes, false, {}}),
              std::vector<std::string>{"vashelo: " + Written(*resolver) + ": signature: too old"});
    EXPECT_EQ(lookup::ReasonOf({result.outcomes, false, {}}), lookup::FailureReason::TooOld);
}

}  // namespace
