#pragma once
// The address file from the site's DNS TXT record (lookup/txt_record.h), asked of each
// DNS-over-HTTPS resolver in turn. Read only by builds with keys: the answer comes from
// resolvers nobody vouches for, so the signature is all that is trusted, and the run still
// applies its freshness rule to what this gives.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/address_signing.h"
#include "lookup/cache_files.h"
#include "lookup/lookup_outcome.h"
#include "lookup/minisign.h"
#include "platform/core/http_client.h"

namespace lookup {

// The file and signature of the first record whose signature holds.
struct TxtAddressFile {
    std::string file;
    std::string signature;
    minisign::Verification verification;  // verdict Valid, timestamp and key id read
};

struct TxtChannelResult {
    // One outcome per resolver asked, in order. When found, the last is the resolver that gave
    // the file (Failure::None, signedAt set); each before it failed.
    std::vector<ServerOutcome> outcomes;
    std::optional<TxtAddressFile> found;
};

// What a channel's lines name it by: written "txt:<name>@<resolver host>", the resolver's
// host and scheme.
ServerEntry TxtChannelEntry(std::string_view name, const platform::DohResolver& resolver);

// Asks the resolvers in order for the TXT records of `name` and takes the first record, of
// the first resolver that has one, that decodes and whose signature holds by `signing` for
// the file name the program asks for (1.fgp); several records of one name are tried in the
// answer's order. Each resolver's exchange has the address file's total time limit
// (`limits.addressFile.total`); `limits.connect` and `limits.idle`, the client's own, name the
// limit a timed-out exchange ran into. Asks nothing when `signing` has no keys, `name` is empty
// or there are no resolvers.
TxtChannelResult FetchAddressFromTxt(platform::HttpClient& client,
                                     const std::vector<platform::DohResolver>& resolvers,
                                     std::string_view name, const AddressSigning& signing,
                                     const DownloadLimits& limits);

}  // namespace lookup
