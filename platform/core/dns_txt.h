#pragma once
// A DNS TXT lookup over DNS-over-HTTPS (RFC 8484, its GET form) through the program's HTTP
// client: the query and the answer are DNS messages, built and read with libldns. The answer
// is not trusted for anything; whoever reads the record checks what it carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/http_client.h"

namespace platform {

// One TXT record: its character-strings in order.
using TxtStrings = std::vector<std::string>;

struct DnsTxtError {
    enum class Kind {
        BadName,    // the name asked for is no DNS name the query can carry
        Transport,  // the resolver could not be asked: `http` says how
        Malformed,  // the reply is not a DNS answer to the question asked
        NxDomain,   // the name does not exist
        ServFail,   // the resolver could not answer
        Rcode,      // another error code: `rcode`
        NoAnswer,   // the name exists but has no TXT record, or the CNAME chain ends short
    };
    Kind kind = Kind::Malformed;
    HttpResult http;  // Transport
    int rcode = 0;    // the answer's RCODE, once an answer parsed
};

struct DnsTxtResult {
    // The TXT records of the name, in the answer's order, when there is no error.
    std::vector<TxtStrings> records;
    std::optional<DnsTxtError> error;
};

// The most CNAMEs followed inside one answer to reach the name's TXT records.
inline constexpr int kMaxCnameHops = 8;
// A DNS message is at most this long.
inline constexpr std::uint64_t kMaxDnsMessageBytes = 65535;

// The query's wire form: one question, TXT in class IN, recursion desired, id 0 (RFC 8484
// asks for 0, so that HTTP caches see one request for one question). None for a name that is
// empty, longer than 253 bytes or holds anything but letters, digits, '-', '_' and dots
// between non-empty labels of at most 63 bytes.
std::optional<std::string> TxtQueryMessage(std::string_view name);

// The GET request for the query: `dns=` and the message in unpadded base64url appended to
// the resolver's URL, the resolver's pins, and Accept: application/dns-message.
std::optional<HttpRequest> DohTxtRequest(const DohResolver& resolver, std::string_view name);

// Reads an answer to TxtQueryMessage(name): a reply with id 0 whose question is that name's
// TXT, its RCODE, and the TXT records owned by the name or by the end of a CNAME chain from
// it inside the answer (at most kMaxCnameHops links). Names compare without regard to case.
DnsTxtResult ParseTxtAnswer(std::string_view message, std::string_view name);

// Asks one resolver for the name's TXT records. `bounds.total` limits the whole exchange;
// the reply may be no longer than a DNS message.
DnsTxtResult QueryTxt(HttpClient& client, const DohResolver& resolver, std::string_view name,
                      DownloadBounds bounds = {});

// The host of a resolver's URL as a line names it ("dns.example" of
// "https://dns.example/dns-query"); the URL itself when it has none.
std::string ResolverHost(const DohResolver& resolver);

}  // namespace platform
