/*
 * Decides whether an address file handed over by the user can be shown, and remembers it once it
 * has been. CheckGivenFile reads file and signature into memory, verifies those bytes and then
 * compares the signing time with the state, which it only reads. The first check that fails ends
 * it with a refusal and a phrase; a pass gives the bytes, the verification and the parsed lines
 * together. RecordGivenFile takes that result and is the only step here that changes the state.
 */
#include "lookup/given_file.h"

#include <chrono>

#include "lookup/lookup_outcome.h"
#include "platform/core/files.h"

namespace lookup {

namespace {

GivenFileCheck Refused(GivenFileRefusal refusal, std::string why) {
    GivenFileCheck check;
    check.refusal = refusal;
    check.why = std::move(why);
    return check;
}

// Called only for a verdict other than Valid. The default turns every verdict not named here into
// Forged, so one added later is still refused.
GivenFileRefusal RefusalOf(minisign::Verdict verdict) {
    switch (verdict) {
        case minisign::Verdict::TooOld:
            return GivenFileRefusal::TooOld;
        case minisign::Verdict::FromTheFuture:
            return GivenFileRefusal::ClockOff;
        default:
            return GivenFileRefusal::Forged;
    }
}

// The phrase a download refused for the same reason gets on standard error.
std::string SignaturePhrase(ServerOutcome::Failure failure, minisign::Verdict verdict) {
    ServerOutcome outcome;
    outcome.failure = failure;
    outcome.verdict = verdict;
    return FailurePhrase(outcome).value_or("signature: does not hold");
}

}  // namespace

std::string GivenSignaturePath(std::string_view filePath) {
    return std::string(filePath) + std::string(kGivenSignatureSuffix);
}

// The order of the checks picks the reason given: when both the file and its signature are
// missing, the answer is Unreadable, not NoSignature. A null state skips the age comparison alone.
GivenFileCheck CheckGivenFile(const std::string& filePath, const std::string& signaturePath,
                              const AddressSigning& signing, const FreshnessState* state) {
    if (signing.keys.empty())
        return Refused(GivenFileRefusal::Unsigned,
                       "this build checks no signatures: a file from elsewhere cannot be trusted");
    // The same bound RecordVerifiedFile keeps to, so a file accepted here is not refused there for
    // its size.
    platform::WholeFile data = platform::ReadWholeFile(filePath, kMaxVerifiedFileBytes);
    if (data.problem != platform::WholeFile::Problem::None)
        return Refused(GivenFileRefusal::Unreadable, data.Why(kMaxVerifiedFileBytes));
    platform::WholeFile signature =
        platform::ReadWholeFile(signaturePath, minisign::kMaxSignatureFileBytes);
    if (signature.problem != platform::WholeFile::Problem::None)
        return Refused(GivenFileRefusal::NoSignature,
                       "signature: missing (" + Printable(signaturePath) + ": " +
                           signature.Why(minisign::kMaxSignatureFileBytes) + ")");
    // The clock can be supplied through signing.now; the system's is rounded down to whole
    // seconds, 12.9 to 12.
    const auto now =
        signing.now ? signing.now()
                    : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Bound to the name the administrator signs, as a download is: a draft signed under
    // another name is no address file, whatever it is called here.
    minisign::Verification verification =
        minisign::VerifyFile(minisign::kAddressFileSignedName, data.bytes, signature.bytes,
                             signing.keys, now, signing.maxAgeDays);
    if (verification.verdict != minisign::Verdict::Valid)
        return Refused(RefusalOf(verification.verdict),
                       SignaturePhrase(ServerOutcome::Failure::Signature, verification.verdict));
    if (state && state->IsOlderThanSeen(verification.keyId, verification.timestamp))
        return Refused(
            GivenFileRefusal::OlderThanSeen,
            SignaturePhrase(ServerOutcome::Failure::OlderThanSeen, minisign::Verdict::Valid));
    GivenFileCheck check;
    GivenFile& file = check.file.emplace();
    // The lines come from the very bytes verified, not from the file read once more.
    platform::TextModeReader reader = platform::TextModeReader::FromBytes(data.bytes);
    // Parsed before data.bytes is moved away below, so the reader never works on a buffer already
    // given up.
    file.lines = ReadAddressLines(reader);
    file.data = std::move(data.bytes);
    file.signature = std::move(signature.bytes);
    file.verification = std::move(verification);
    return check;
}

// The two records are independent: a failed first write does not stop the second, so the result
// holds none, one or two problems. A signature without a timestamp skips the first.
std::vector<StateProblem> RecordGivenFile(const GivenFile& file, std::string source,
                                          FreshnessState& state) {
    std::vector<StateProblem> problems;
    if (file.verification.timestamp)
        if (auto problem =
                state.RecordAccepted(file.verification.keyId, *file.verification.timestamp))
            problems.push_back(std::move(*problem));
    if (auto problem = state.RecordVerifiedFile(file.data, file.signature, std::move(source)))
        problems.push_back(std::move(*problem));
    return problems;
}

}  // namespace lookup
