#pragma once
// An address file a user was given another way than by a lookup (a messenger, a USB stick):
// the file and its signature beside it as "FILE.minisig". It is trusted exactly as a
// download is: signed by a key of the build, as the file served under "1.fgp", within the
// build's maximum age and not older than a file already seen. A build without keys trusts
// no file from elsewhere.
#include <optional>
#include <string>
#include <string_view>

#include "lookup/address_file.h"
#include "lookup/address_signing.h"
#include "lookup/freshness_state.h"
#include "lookup/minisign.h"

namespace lookup {

// The signature's name beside a given file.
inline constexpr std::string_view kGivenSignatureSuffix = ".minisig";
std::string GivenSignaturePath(std::string_view filePath);

// Why a given file was refused, by what the user can do about it.
enum class GivenFileRefusal {
    None,
    Unsigned,       // the build checks no signatures
    Unreadable,     // the file is missing, not a regular file, too large or unreadable
    NoSignature,    // its signature file is missing or unreadable
    Forged,         // the signature does not hold: another key, tampered, another file
    TooOld,         // signed longer ago than the build allows
    OlderThanSeen,  // older than a file already seen: one played back
    ClockOff,       // signed in the future: the machine's clock or the file is wrong
};

// A file that holds, with what a run keeps of it.
struct GivenFile {
    std::string data;       // the bytes verified, read for the lines
    std::string signature;  // the .minisig file's bytes
    minisign::Verification verification;
    AddressFileLines lines;
};

struct GivenFileCheck {
    std::optional<GivenFile> file;
    GivenFileRefusal refusal = GivenFileRefusal::None;
    // The refusal in English, for "vashelo: FILE: <why>" on standard error.
    std::string why;
};

// Reads the file and its signature (regular files of bounded size only), checks them by
// `signing` and, when a state is given, that the file is not older than one it has seen.
// The state is not changed: RecordGivenFile does that once the file is shown.
GivenFileCheck CheckGivenFile(const std::string& filePath, const std::string& signaturePath,
                              const AddressSigning& signing, const FreshnessState* state);

// Remembers a shown file as a run remembers a verified download: its signing time as seen,
// and the file as the last verified one (`source`, the place it came from, stands where a
// download names its server). The problems of the writes, as the state gives them.
std::vector<StateProblem> RecordGivenFile(const GivenFile& file, std::string source,
                                          FreshnessState& state);

}  // namespace lookup
