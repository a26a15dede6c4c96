#include "lookup/txt_channel.h"

#include "lookup/txt_record.h"
#include "platform/core/dns_txt.h"
#include "platform/core/url_scheme.h"

namespace lookup {
namespace {

std::chrono::sys_seconds Now(const AddressSigning& signing) {
    if (signing.now) return signing.now();
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Why a resolver's records gave no file: the first signature that failed tells more than a
// record in another format, which tells more than none.
ServerOutcome Judge(ServerOutcome outcome, const std::vector<platform::TxtStrings>& records,
                    const AddressSigning& signing, std::optional<TxtAddressFile>& found) {
    outcome.failure = ServerOutcome::Failure::TxtRecord;
    std::optional<minisign::Verdict> firstVerdict;
    for (const platform::TxtStrings& record : records) {
        std::optional<TxtAddress> address = DecodeTxtRecord(record);
        if (!address) continue;
        minisign::Verification verification = minisign::VerifyFile(
            minisign::kAddressFileSignedName, address->file, address->signature, signing.keys,
            Now(signing), signing.maxAgeDays);
        if (verification.verdict == minisign::Verdict::Valid) {
            outcome.failure = ServerOutcome::Failure::None;
            if (verification.timestamp)
                outcome.signedAt =
                    std::chrono::sys_seconds(std::chrono::seconds(*verification.timestamp));
            found = TxtAddressFile{std::move(address->file), std::move(address->signature),
                                   std::move(verification)};
            return outcome;
        }
        if (!firstVerdict) firstVerdict = verification.verdict;
    }
    if (firstVerdict) {
        outcome.failure = ServerOutcome::Failure::Signature;
        outcome.verdict = firstVerdict;
    }
    return outcome;
}

}  // namespace

ServerEntry TxtChannelEntry(std::string_view name, const platform::DohResolver& resolver) {
    ServerEntry entry;
    entry.host = platform::ResolverHost(resolver);
    entry.written = "txt:" + std::string(name) + "@" + entry.host;
    if (const auto scheme = platform::SchemeOfUrl(resolver.url)) entry.scheme = *scheme;
    entry.pins = resolver.pins;
    return entry;
}

TxtChannelResult FetchAddressFromTxt(platform::HttpClient& client,
                                     const std::vector<platform::DohResolver>& resolvers,
                                     std::string_view name, const AddressSigning& signing,
                                     const DownloadLimits& limits) {
    TxtChannelResult result;
    if (signing.keys.empty() || name.empty()) return result;
    platform::DownloadBounds bounds;
    bounds.total = limits.addressFile.total;
    for (const platform::DohResolver& resolver : resolvers) {
        ServerOutcome outcome;
        outcome.server = TxtChannelEntry(name, resolver);
        const platform::DnsTxtResult answer = platform::QueryTxt(client, resolver, name, bounds);
        if (answer.error && answer.error->kind == platform::DnsTxtError::Kind::Transport) {
            const platform::HttpResult& http = answer.error->http;
            NoteDownloadFailure(outcome, http, bounds.total, limits.connect, limits.idle);
            result.outcomes.push_back(std::move(outcome));
            // The close request ends the channel as it ends a run.
            if (http.error == platform::HttpError::Cancelled) return result;
            continue;
        }
        if (answer.error) {
            outcome.failure = ServerOutcome::Failure::Dns;
            outcome.dns = answer.error->kind;
            outcome.status = answer.error->rcode;
            result.outcomes.push_back(std::move(outcome));
            continue;
        }
        result.outcomes.push_back(Judge(std::move(outcome), answer.records, signing, result.found));
        if (result.found) return result;
    }
    return result;
}

}  // namespace lookup
