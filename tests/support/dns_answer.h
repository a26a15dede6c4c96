#pragma once
// DNS answers for tests of the TXT lookup, built with libldns as a resolver would send them,
// and a DNS-over-HTTPS resolver on the scripted loopback server that answers the question a
// GET ?dns= request asks.
#include <ldns/ldns.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

// One record of an answer: a TXT record's strings, or a CNAME's target.
struct DnsRecord {
    std::string owner;
    std::vector<std::string> txt;
    std::string cname;  // set: a CNAME to this name, and `txt` is not used
};

struct DnsAnswer {
    std::string question;  // the name asked, as the question section names it
    std::vector<DnsRecord> records;
    int rcode = LDNS_RCODE_NOERROR;
    std::uint16_t id = 0;
    bool response = true;
    std::uint16_t questionType = LDNS_RR_TYPE_TXT;
};

inline ldns_rdf* Name(const std::string& name) { return ldns_dname_new_frm_str(name.c_str()); }

// The answer's wire form.
inline std::string AnswerMessage(const DnsAnswer& answer) {
    ldns_pkt* packet = ldns_pkt_query_new(Name(answer.question), ldns_rr_type(answer.questionType),
                                          LDNS_RR_CLASS_IN, LDNS_RD);
    ldns_pkt_set_id(packet, answer.id);
    ldns_pkt_set_qr(packet, answer.response);
    ldns_pkt_set_ra(packet, true);
    ldns_pkt_set_rcode(packet, std::uint8_t(answer.rcode));
    for (const DnsRecord& record : answer.records) {
        ldns_rr* rr = ldns_rr_new();
        ldns_rr_set_owner(rr, Name(record.owner));
        ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
        ldns_rr_set_ttl(rr, 300);
        if (!record.cname.empty()) {
            ldns_rr_set_type(rr, LDNS_RR_TYPE_CNAME);
            ldns_rr_push_rdf(rr, Name(record.cname));
        } else {
            ldns_rr_set_type(rr, LDNS_RR_TYPE_TXT);
            for (const std::string& text : record.txt) {
                std::string data(1, char(text.size()));
                data += text;
                ldns_rr_push_rdf(
                    rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
            }
        }
        ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, rr);
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ldns_pkt2wire(&wire, packet, &size);
    std::string bytes(reinterpret_cast<const char*>(wire), size);
    std::free(wire);
    ldns_pkt_free(packet);
    return bytes;
}

// RFC 4648 base64url, padding optional; none for any other character.
inline std::optional<std::string> DecodeBase64Url(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        if (c == '=') break;
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos) return std::nullopt;
        bits = (bits << 6) | std::uint32_t(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(char((bits >> held) & 0xFF));
        }
    }
    return out;
}

// The DNS message a GET request carries in its dns= parameter.
inline std::optional<std::string> QueryOf(const Request& request) {
    const std::string target = request.Target();
    const std::size_t at = target.find("dns=");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = target.find('&', at);
    return DecodeBase64Url(target.substr(at + 4, end == std::string::npos ? end : end - at - 4));
}

inline Reply DnsReply(const std::string& message) {
    return {Send("HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: " +
                 std::to_string(message.size()) + "\r\n\r\n" + message)};
}

}  // namespace testsupport
