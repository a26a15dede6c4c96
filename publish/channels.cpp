#include "publish/channels.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/address_signing.h"
#include "lookup/cache_files.h"
#include "lookup/lookup_outcome.h"
#include "lookup/minisign.h"
#include "lookup/network_settings.h"
#include "lookup/server_entry.h"
#include "lookup/txt_channel.h"
#include "lookup/txt_record.h"
#include "platform/core/http_client.h"
#include "publish/commands.h"
#include "publish/signature.h"

namespace publish {
namespace {

namespace ms = lookup::minisign;

std::string Value(const char* variable, std::string_view builtIn) {
    const char* set = std::getenv(variable);
    return set != nullptr && *set != '\0' ? std::string(set) : std::string(builtIn);
}

std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// VASHELO_DOH's resolvers: URLs separated by ';', each with "#pin=" and pins separated by
// ','. The program's own reading of the setting is the client's; this one takes what the
// tool needs to ask them and refuses what it does not know.
std::optional<std::vector<platform::DohResolver>> ParseResolvers(std::string_view list,
                                                                 std::string& why) {
    std::vector<platform::DohResolver> resolvers;
    for (const std::string& entry : Split(list, ';')) {
        if (entry.empty()) continue;
        platform::DohResolver resolver;
        const std::size_t hash = entry.find('#');
        resolver.url = entry.substr(0, hash);
        if (resolver.url.rfind("https://", 0) != 0 && resolver.url.rfind("http://", 0) != 0) {
            why = entry + ": not an https:// URL";
            return std::nullopt;
        }
        if (hash != std::string::npos) {
            for (const std::string& option : Split(std::string_view(entry).substr(hash + 1), '&')) {
                if (option.rfind("pin=", 0) != 0) {
                    why = entry + ": unknown option " + option;
                    return std::nullopt;
                }
                for (const std::string& pin : Split(std::string_view(option).substr(4), ','))
                    if (!pin.empty()) resolver.pins.push_back(pin);
            }
        }
        resolvers.push_back(std::move(resolver));
    }
    return resolvers;
}

// What one channel serves now.
struct Row {
    std::string channel;
    std::optional<std::int64_t> signedAt;  // the signature holds
    std::string failure;                   // why not, otherwise
};

std::string Utc(std::int64_t seconds) {
    const std::chrono::sys_seconds at{std::chrono::seconds(seconds)};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                  long(time.minutes().count()), long(time.seconds().count()));
    return text;
}

Row AskServer(platform::HttpClient& client, const lookup::ServerEntry& server,
              const lookup::AddressSigning& signing, const lookup::DownloadLimits& limits) {
    Row row{server.written, std::nullopt, {}};
    lookup::ServerOutcome outcome;
    outcome.server = server;
    const auto get = [&](const std::string& url, const platform::DownloadBounds& bounds,
                         lookup::ServerOutcome::Download download, std::string& body) -> bool {
        const platform::HttpResult result = client.Get(
            {url, server.pins, server.hostHeader, {}},
            [&body](const char* data, std::size_t size) {
                body.append(data, size);
                return true;
            },
            bounds);
        if (result.ok) return true;
        lookup::NoteDownloadFailure(outcome, result, bounds.total, limits.connect, limits.idle);
        outcome.download = download;
        return false;
    };
    std::string file, signature;
    const platform::DownloadBounds signatureBounds{limits.addressFile.total,
                                                   ms::kMaxSignatureFileBytes,
                                                   platform::DownloadBounds::Overflow::Fail};
    if (get(server.AddressFileUrl(), limits.addressFile,
            lookup::ServerOutcome::Download::AddressFile, file) &&
        get(server.SignatureUrl(), signatureBounds, lookup::ServerOutcome::Download::Signature,
            signature)) {
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        const ms::Verification verification = ms::VerifyFile(
            ms::kAddressFileSignedName, file, signature, signing.keys, now, signing.maxAgeDays);
        if (verification.verdict == ms::Verdict::Valid) {
            row.signedAt = verification.timestamp.value_or(0);
            return row;
        }
        outcome.failure = lookup::ServerOutcome::Failure::Signature;
        outcome.verdict = verification.verdict;
    }
    row.failure = lookup::FailurePhrase(outcome).value_or("download failed");
    return row;
}

Row AskResolver(platform::HttpClient& client, const platform::DohResolver& resolver,
                const std::string& name, const lookup::AddressSigning& signing,
                const lookup::DownloadLimits& limits) {
    const lookup::TxtChannelResult result =
        lookup::FetchAddressFromTxt(client, {resolver}, name, signing, limits);
    Row row{lookup::TxtChannelEntry(name, resolver).written, std::nullopt, {}};
    if (result.found) {
        row.signedAt = result.found->verification.timestamp.value_or(0);
    } else if (!result.outcomes.empty()) {
        row.failure = lookup::FailurePhrase(result.outcomes.back()).value_or("lookup failed");
    } else {
        row.failure = "not asked";
    }
    return row;
}

}  // namespace

int Txt(const std::string& file) {
    bool longer = false;
    const std::optional<std::string> data = ReadUpTo(file, lookup::kTxtMaxFileBytes, longer);
    if (!data) {
        std::cerr << file << ": cannot be read" << FailureReason() << "\n";
        return kUnreadable;
    }
    if (longer) {
        std::cerr << file << ":1: error: larger than the " << lookup::kTxtMaxFileBytes
                  << " bytes a TXT record carries\n";
        return kProblems;
    }
    const SignatureReport report = CheckSignature(file);
    if (report.status == "not checked") {
        std::cerr << file
                  << ".minisig:1: error: this build has no signing keys, and only builds with "
                     "keys read the TXT record: use the tool of the build you ship\n";
        return kProblems;
    }
    if (report.problem) {
        std::cerr << report.problem->file << ":" << report.problem->line
                  << ": error: " << report.problem->message << "\n";
        return kProblems;
    }
    bool more = false;
    const std::optional<std::string> signature =
        ReadUpTo(file + ".minisig", lookup::kTxtMaxSignatureBytes, more);
    if (!signature) {
        std::cerr << file << ".minisig: cannot be read\n";
        return kUnreadable;
    }
    const lookup::TxtEncoding encoding = lookup::EncodeTxtRecord(*data, *signature);
    if (encoding.error) {
        std::cerr << file
                  << ":1: error: the file or its signature is empty or too large for a "
                     "TXT record\n";
        return kProblems;
    }
    for (const std::string& text : encoding.strings) std::cout << text << "\n";
    return kClean;
}

int LiveCheck() {
    const lookup::AddressSigning signing = lookup::AddressSigning::BuiltIn();
    if (signing.keys.empty()) {
        std::cerr << "vashelo-publish: check --live compares signatures: it needs the tool of a "
                     "build with signing keys\n";
        return kUnreadable;
    }
    const lookup::ServerList servers =
        lookup::ParseServerList(Value("VASHELO_SERVER", lookup::BuiltInServerList()));
    if (servers.error) {
        std::cerr << "vashelo-publish: VASHELO_SERVER: " << lookup::Printable(servers.error->entry)
                  << ": " << servers.error->why << "\n";
        return kUnreadable;
    }
    std::string why;
    const std::optional<std::vector<platform::DohResolver>> resolvers =
        ParseResolvers(Value("VASHELO_DOH", lookup::BuiltInDohList()), why);
    if (!resolvers) {
        std::cerr << "vashelo-publish: VASHELO_DOH: " << lookup::Printable(why) << "\n";
        return kUnreadable;
    }
    const std::string name = Value("VASHELO_TXT_NAME", lookup::BuiltInTxtName());
    const lookup::DownloadLimits limits;
    platform::HttpClient client(platform::HttpSettings{limits.connect, limits.idle, {}, {}});
    std::vector<Row> rows;
    for (const lookup::ServerEntry& server : servers.entries)
        rows.push_back(AskServer(client, server, signing, limits));
    if (!name.empty())
        for (const platform::DohResolver& resolver : *resolvers)
            rows.push_back(AskResolver(client, resolver, name, signing, limits));
    if (rows.empty()) {
        std::cerr << "vashelo-publish: no channel to ask (VASHELO_SERVER, VASHELO_DOH and "
                     "VASHELO_TXT_NAME name none)\n";
        return kUnreadable;
    }
    std::optional<std::int64_t> newest;
    std::size_t width = std::string_view("channel").size();
    for (const Row& row : rows) {
        if (row.signedAt) newest = std::max(newest.value_or(*row.signedAt), *row.signedAt);
        width = std::max(width, lookup::Printable(row.channel).size());
    }
    const auto padded = [width](std::string text) {
        text.resize(std::max(width, text.size()) + 2, ' ');
        return text;
    };
    std::cout << padded("channel") << "serves\n";
    bool allNewest = true;
    for (const Row& row : rows) {
        std::string state;
        if (!row.signedAt) {
            state = "fails: " + row.failure;
        } else {
            state = (*row.signedAt == *newest ? "newest, signed " : "older, signed ") +
                    Utc(*row.signedAt) + " (timestamp " + std::to_string(*row.signedAt) + ")";
        }
        allNewest = allNewest && row.signedAt && *row.signedAt == *newest;
        std::cout << padded(lookup::Printable(row.channel)) << state << "\n";
    }
    return allNewest ? kClean : kProblems;
}

}  // namespace publish
