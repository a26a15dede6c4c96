// The TXT record as a resolver may answer it: any strings, and any DNS message. The input is
// split at line feeds into a record's strings:
//   - a record that decodes is exactly what the encoder writes for what it decodes to (one
//     spelling for one file and signature), within the format's bounds;
//   - the input's bytes, split in two, go through the encoder and come back unchanged, in
//     strings of at most 255 bytes of printable ASCII;
//   - the whole input read as a DNS answer to the TXT question: records only without an error,
//     each string at most 255 bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/txt_record.h"
#include "platform/core/dns_txt.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "txt record: %s\n", what);
    std::abort();
}

std::vector<std::string> Split(std::string_view bytes) {
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        strings.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> strings = Split(bytes);
    if (const std::optional<lookup::TxtAddress> decoded = lookup::DecodeTxtRecord(strings)) {
        if (decoded->file.empty() || decoded->signature.empty() ||
            decoded->file.size() > lookup::kTxtMaxFileBytes ||
            decoded->signature.size() > lookup::kTxtMaxSignatureBytes)
            Fail("decoded outside the bounds");
        if (lookup::EncodeTxtRecord(decoded->file, decoded->signature).strings != strings)
            Fail("a record decoded that the encoder does not write");
    }

    const std::size_t cut = size == 0 ? 0 : data[0] % size;
    const std::string_view file = bytes.substr(0, cut), signature = bytes.substr(cut);
    const lookup::TxtEncoding encoding = lookup::EncodeTxtRecord(file, signature);
    const bool fits = !file.empty() && !signature.empty() &&
                      file.size() <= lookup::kTxtMaxFileBytes &&
                      signature.size() <= lookup::kTxtMaxSignatureBytes;
    if (encoding.error.has_value() == fits)
        Fail("refused a record that fits, or took one that does not");
    if (fits) {
        for (const std::string& text : encoding.strings) {
            if (text.size() > 255) Fail("a string over 255 bytes");
            for (char c : text)
                if (c < 0x20 || c > 0x7E) Fail("a string with a byte that is not printable ASCII");
        }
        const std::optional<lookup::TxtAddress> back = lookup::DecodeTxtRecord(encoding.strings);
        if (!back || back->file != file || back->signature != signature)
            Fail("the round trip changed the record");
    }

    const platform::DnsTxtResult answer = platform::ParseTxtAnswer(bytes, "addr.kelmora.example");
    if (answer.error && !answer.records.empty()) Fail("records beside an error");
    for (const platform::TxtStrings& record : answer.records)
        for (const std::string& text : record)
            if (text.size() > 255) Fail("a TXT string over 255 bytes");
    return 0;
}
