#include "platform/core/dns_txt.h"

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

struct PacketFree {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
struct RdfFree {
    void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
struct BufferFree {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Checked here rather than left to libldns, which also takes escapes and "@".
bool IsDnsName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (!IsNameByte(c) || ++label > kMaxLabelBytes) {
            return false;
        }
    }
    return label > 0;
}

Rdf NameRdf(std::string_view name) {
    if (!IsDnsName(name)) return nullptr;
    return Rdf(ldns_dname_new_frm_str(std::string(name).c_str()));
}

// RFC 4648's URL-safe alphabet without padding, as RFC 8484 has the query in the URL.
std::string Base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            text.push_back(kAlphabet[(bits >> held) & 0x3F]);
        }
    }
    if (held > 0) text.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
    return text;
}

DnsTxtResult Failed(DnsTxtError::Kind kind, int rcode = 0) {
    DnsTxtResult result;
    result.error = DnsTxtError{kind, {}, rcode};
    return result;
}

bool SameName(const ldns_rdf* a, const ldns_rdf* b) {
    return a != nullptr && b != nullptr && ldns_rdf_get_type(a) == LDNS_RDF_TYPE_DNAME &&
           ldns_rdf_get_type(b) == LDNS_RDF_TYPE_DNAME && ldns_dname_compare(a, b) == 0;
}

// A TXT record's strings: each rdf a length byte and that many bytes.
std::optional<TxtStrings> Strings(const ldns_rr* rr) {
    TxtStrings strings;
    for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
        const std::size_t size = ldns_rdf_size(rdf);
        const std::uint8_t* data = ldns_rdf_data(rdf);
        if (ldns_rdf_get_type(rdf) != LDNS_RDF_TYPE_STR || size == 0 || data[0] != size - 1)
            return std::nullopt;
        strings.emplace_back(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    return strings;
}

}  // namespace

std::optional<std::string> TxtQueryMessage(std::string_view name) {
    Rdf owner = NameRdf(name);
    if (!owner) return std::nullopt;
    // The packet owns the name from here.
    Packet packet(ldns_pkt_query_new(owner.release(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD));
    if (!packet) return std::nullopt;
    ldns_pkt_set_id(packet.get(), 0);
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    const ldns_status status = ldns_pkt2wire(&wire, packet.get(), &size);
    std::unique_ptr<std::uint8_t, BufferFree> owned(wire);
    if (status != LDNS_STATUS_OK || wire == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(wire), size);
}

std::optional<HttpRequest> DohTxtRequest(const DohResolver& resolver, std::string_view name) {
    const std::optional<std::string> message = TxtQueryMessage(name);
    if (!message) return std::nullopt;
    HttpRequest request;
    request.url = resolver.url + (resolver.url.find('?') == std::string::npos ? "?" : "&") +
                  "dns=" + Base64Url(*message);
    request.pins = resolver.pins;
    request.accept = "application/dns-message";
    return request;
}

DnsTxtResult ParseTxtAnswer(std::string_view message, std::string_view name) {
    using Kind = DnsTxtError::Kind;
    Rdf asked = NameRdf(name);
    if (!asked) return Failed(Kind::BadName);
    ldns_pkt* parsed = nullptr;
    const ldns_status status = ldns_wire2pkt(
        &parsed, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    Packet packet(parsed);
    if (status != LDNS_STATUS_OK || !packet) return Failed(Kind::Malformed);
    // An answer to our question, whole: a truncated answer could hide records.
    if (!ldns_pkt_qr(packet.get()) || ldns_pkt_id(packet.get()) != 0 || ldns_pkt_tc(packet.get()))
        return Failed(Kind::Malformed);
    const ldns_rr_list* question = ldns_pkt_question(packet.get());
    if (question == nullptr || ldns_rr_list_rr_count(question) != 1) return Failed(Kind::Malformed);
    const ldns_rr* asking = ldns_rr_list_rr(question, 0);
    if (!SameName(ldns_rr_owner(asking), asked.get()) ||
        ldns_rr_get_type(asking) != LDNS_RR_TYPE_TXT ||
        ldns_rr_get_class(asking) != LDNS_RR_CLASS_IN)
        return Failed(Kind::Malformed);
    const int rcode = ldns_pkt_get_rcode(packet.get());
    if (rcode == LDNS_RCODE_NXDOMAIN) return Failed(Kind::NxDomain, rcode);
    if (rcode == LDNS_RCODE_SERVFAIL) return Failed(Kind::ServFail, rcode);
    if (rcode != LDNS_RCODE_NOERROR) return Failed(Kind::Rcode, rcode);

    const ldns_rr_list* answer = ldns_pkt_answer(packet.get());
    const std::size_t count = answer != nullptr ? ldns_rr_list_rr_count(answer) : 0;
    const ldns_rdf* owner = asked.get();
    for (int hop = 0; hop <= kMaxCnameHops; ++hop) {
        DnsTxtResult result;
        const ldns_rdf* alias = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const ldns_rr* rr = ldns_rr_list_rr(answer, i);
            if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN || !SameName(ldns_rr_owner(rr), owner))
                continue;
            if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_TXT) {
                std::optional<TxtStrings> strings = Strings(rr);
                if (!strings) return Failed(Kind::Malformed, rcode);
                result.records.push_back(std::move(*strings));
            } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME && alias == nullptr &&
                       ldns_rr_rd_count(rr) == 1) {
                alias = ldns_rr_rdf(rr, 0);
            }
        }
        if (!result.records.empty()) return result;
        if (alias == nullptr) break;
        owner = alias;
    }
    return Failed(Kind::NoAnswer, rcode);
}

DnsTxtResult QueryTxt(HttpClient& client, const DohResolver& resolver, std::string_view name,
                      DownloadBounds bounds) {
    const std::optional<HttpRequest> request = DohTxtRequest(resolver, name);
    if (!request) return Failed(DnsTxtError::Kind::BadName);
    if (bounds.maxBytes > kMaxDnsMessageBytes) bounds.maxBytes = kMaxDnsMessageBytes;
    bounds.overflow = DownloadBounds::Overflow::Fail;
    std::string reply;
    const HttpResult http = client.Get(
        *request,
        [&reply](const char* data, std::size_t size) {
            reply.append(data, size);
            return true;
        },
        bounds);
    if (!http.ok) {
        DnsTxtResult result;
        result.error = DnsTxtError{DnsTxtError::Kind::Transport, http, 0};
        return result;
    }
    return ParseTxtAnswer(reply, name);
}

std::string ResolverHost(const DohResolver& resolver) {
    const std::string& url = resolver.url;
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t start = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string host = url.substr(start, end == std::string::npos ? end : end - start);
    return host.empty() ? url : host;
}

}  // namespace platform
