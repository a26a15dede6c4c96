// How a build with keys gets its address file: every server of the list once (duplicates
// asked once, the last good server first), a new attempt beside the ones in flight when they
// have not answered within the hedge delay or one has failed, at most a few at a time, all
// within one budget. Each attempt downloads the file and its signature into memory through
// a client of its own; the first file whose signature holds, for "1.fgp", and that is not
// older than one already taken wins, the other attempts are cancelled, and only the winner is
// written to "3421.fgp", to be read back from the run's own descriptor as an unsigned build
// reads its download.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <set>
#include <tuple>

#include "lookup/address_file.h"
#include "lookup/lookup.h"
#include "lookup/txt_channel.h"
#include "platform/core/files.h"

namespace lookup {

namespace {

using Clock = std::chrono::steady_clock;

// Entries that reach the same server: the same scheme, host (any case) and port.
std::tuple<platform::UrlScheme, std::string, std::uint16_t> ServerKey(const ServerEntry& entry) {
    std::string host = entry.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // http is the one scheme, and 80 its port.
    return {entry.scheme, host, entry.port.value_or(80)};
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(std::chrono::milliseconds(0), left);
}

std::chrono::sys_seconds SysSeconds(std::int64_t seconds) {
    return std::chrono::sys_seconds(std::chrono::seconds(seconds));
}

}  // namespace

// One server's attempt: written by its own thread until `done`, then read by the run.
struct Lookup::Attempt {
    ServerOutcome tried;
    // Set for an attempt at the site's TXT record through this resolver instead of a server.
    std::optional<platform::DohResolver> txtResolver;
    std::size_t slot = 0;
    platform::HttpClient* client = nullptr;
    std::string data;
    std::string signature;
    minisign::Verification verification;
    std::thread thread;
    bool done = false;       // under the run's mutex
    bool collected = false;  // the run has taken its result
    bool cancelled = false;  // its client was cancelled: the slot needs a new one
};

std::chrono::sys_seconds Lookup::Now() const {
    return signing_.now
               ? signing_.now()
               : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::vector<ServerEntry> Lookup::SignedOrder() const {
    std::vector<ServerEntry> order;
    std::set<decltype(ServerKey(ServerEntry{}))> seen;
    for (const ServerEntry& server : network_.servers)
        if (seen.insert(ServerKey(server)).second) order.push_back(server);
    // The last good server goes first, when the list still names it.
    if (!signing_.state) return order;
    const std::optional<std::string> last = signing_.state->LastGoodServer();
    if (!last) return order;
    const ServerList parsed = ParseServerList(*last);
    if (parsed.error || parsed.entries.size() != 1) return order;
    const auto key = ServerKey(parsed.entries.front());
    const auto found = std::find_if(order.begin(), order.end(),
                                    [&key](const ServerEntry& s) { return ServerKey(s) == key; });
    if (found != order.end()) std::rotate(order.begin(), found, found + 1);
    return order;
}

platform::HttpClient* Lookup::AttemptClient(std::size_t slot) {
    std::lock_guard lock(clientsMutex_);
    if (stopping_) return nullptr;
    if (attemptClients_.size() <= slot) attemptClients_.resize(slot + 1);
    std::unique_ptr<platform::HttpClient>& client = attemptClients_[slot];
    if (!client)
        client = std::make_unique<platform::HttpClient>(
            platform::HttpSettings{limits_.connect, limits_.idle, network_.proxy, network_.doh});
    return client.get();
}

void Lookup::DropAttemptClient(std::size_t slot) {
    std::lock_guard lock(clientsMutex_);
    if (slot < attemptClients_.size()) attemptClients_[slot].reset();
}

void Lookup::RunAttempt(Attempt& attempt, Clock::time_point lookupDeadline) {
    // One deadline for the file and its signature, within the whole lookup's.
    const Clock::time_point own = Clock::now() + limits_.addressFile.total;
    const Clock::time_point deadline = std::min(own, lookupDeadline);
    const std::chrono::milliseconds limit =
        own <= lookupDeadline ? limits_.addressFile.total : limits_.lookupBudget;
    ServerOutcome& tried = attempt.tried;
    const auto fail = [&](ServerOutcome::Download download, const platform::HttpResult& result,
                          const platform::DownloadBounds& bounds) {
        NoteFailure(tried, download, result, bounds);
        if (tried.error == platform::HttpError::TotalTime) tried.limit = limit;
    };
    if (attempt.txtResolver) return RunTxtAttempt(attempt, deadline, limit);

    const platform::DownloadBounds fileBounds{Left(deadline), limits_.addressFile.maxBytes,
                                              limits_.addressFile.overflow};
    platform::HttpResult result = attempt.client->Get(
        tried.server.AddressFileRequest(),
        [&attempt](const char* data, std::size_t size) {
            attempt.data.append(data, size);
            return true;
        },
        fileBounds);
    if (!result.ok) return fail(ServerOutcome::Download::AddressFile, result, fileBounds);

    // Asked right after the file, on the same connection.
    const platform::DownloadBounds signatureBounds{Left(deadline), minisign::kMaxSignatureFileBytes,
                                                   platform::DownloadBounds::Overflow::Fail};
    result = attempt.client->Get(
        tried.server.SignatureRequest(),
        [&attempt](const char* data, std::size_t size) {
            attempt.signature.append(data, size);
            return true;
        },
        signatureBounds);
    if (!result.ok) return fail(ServerOutcome::Download::Signature, result, signatureBounds);

    attempt.verification =
        minisign::VerifyFile(minisign::kAddressFileSignedName, attempt.data, attempt.signature,
                             signing_.keys, Now(), signing_.maxAgeDays);
    if (attempt.verification.verdict != minisign::Verdict::Valid) {
        tried.failure = ServerOutcome::Failure::Signature;
        tried.verdict = attempt.verification.verdict;
        return;
    }
    if (attempt.verification.timestamp)
        tried.signedAt = SysSeconds(*attempt.verification.timestamp);
}

// The signed file from the site's TXT record, by one resolver: verified there by the same
// rules as a server's file; the freshness rule comes after, as for a server.
void Lookup::RunTxtAttempt(Attempt& attempt, Clock::time_point deadline,
                           std::chrono::milliseconds limit) {
    DownloadLimits limits = limits_;
    limits.addressFile.total = Left(deadline);
    TxtChannelResult result = FetchAddressFromTxt(*attempt.client, {*attempt.txtResolver},
                                                  network_.txtName, signing_, limits);
    if (!result.outcomes.empty()) attempt.tried = std::move(result.outcomes.back());
    if (attempt.tried.error == platform::HttpError::TotalTime) attempt.tried.limit = limit;
    if (!result.found) {
        if (attempt.tried.failure == ServerOutcome::Failure::None) {
            attempt.tried.failure = ServerOutcome::Failure::Download;
            attempt.tried.error = platform::HttpError::Setup;
        }
        return;
    }
    attempt.data = std::move(result.found->file);
    attempt.signature = std::move(result.found->signature);
    attempt.verification = result.found->verification;
}

bool Lookup::OlderThanSeen(const minisign::KeyId& keyId, std::optional<std::int64_t> timestamp) {
    {
        std::lock_guard lock(floorMutex_);
        const auto seen = floor_.find(keyId);
        if (seen != floor_.end() && (!timestamp || *timestamp < seen->second)) return true;
    }
    return signing_.state && signing_.state->IsOlderThanSeen(keyId, timestamp);
}

Lookup::Outcome Lookup::FetchSigned(Run& run) {
    const std::vector<ServerEntry> servers = SignedOrder();
    // After the servers, the site's TXT record through each resolver: asked when the servers
    // fail, or beside them once they have been silent for the hedge delay.
    std::vector<platform::DohResolver> txtResolvers;
    if (!network_.txtName.empty()) txtResolvers = network_.doh;
    const std::size_t channels = servers.size() + txtResolvers.size();
    const Clock::time_point lookupDeadline = Clock::now() + limits_.lookupBudget;
    const std::size_t maxInFlight = std::size_t(std::max(1, limits_.maxInFlight));

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::unique_ptr<Attempt>> attempts;  // in the order they started
    std::vector<std::size_t> freeSlots;
    for (std::size_t slot = maxInFlight; slot-- > 0;) freeSlots.push_back(slot);
    std::size_t next = 0, inFlight = 0;
    // Attempts that may start now: the first, one per failure, one per hedge delay passed.
    int starts = 1;
    Clock::time_point lastStart = Clock::now();
    Attempt* winner = nullptr;

    std::unique_lock lock(mutex);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        if (starts == 0 && inFlight > 0 && now >= lastStart + limits_.hedgeDelay) starts = 1;
        while (starts > 0 && next < channels && inFlight < maxInFlight &&
               Clock::now() < lookupDeadline) {
            auto attempt = std::make_unique<Attempt>();
            Attempt& a = *attempt;
            if (next < servers.size()) {
                a.tried.server = servers[next];
            } else {
                a.txtResolver = txtResolvers[next - servers.size()];
                a.tried.server = TxtChannelEntry(network_.txtName, *a.txtResolver);
            }
            ++next;
            a.slot = freeSlots.back();
            --starts;
            try {
                a.client = AttemptClient(a.slot);
                if (a.client == nullptr) break;  // the close request came
                a.thread = std::thread([this, &a, &mutex, &answered, lookupDeadline] {
                    try {
                        RunAttempt(a, lookupDeadline);
                    } catch (...) {
                        a.tried.failure = ServerOutcome::Failure::Download;
                        a.tried.error = platform::HttpError::Setup;
                    }
                    std::lock_guard done(mutex);
                    a.done = true;
                    answered.notify_all();
                });
                freeSlots.pop_back();
                ++inFlight;
            } catch (...) {
                // No thread or no client: this server counts as failed, the next may start.
                a.tried.failure = ServerOutcome::Failure::Download;
                a.tried.error = platform::HttpError::Setup;
                a.done = a.collected = true;
                ++starts;
            }
            attempts.push_back(std::move(attempt));
            lastStart = Clock::now();
        }
        if (inFlight == 0) break;  // every server asked, or no time left

        const auto anyDone = [&] {
            return std::any_of(attempts.begin(), attempts.end(),
                               [](const auto& a) { return a->done && !a->collected; });
        };
        // Every attempt ends by the lookup's deadline at the latest, and the close request
        // cancels them all: the waits end.
        if (next < channels && inFlight < maxInFlight && Clock::now() < lookupDeadline)
            answered.wait_until(lock, std::min(lastStart + limits_.hedgeDelay, lookupDeadline),
                                anyDone);
        else
            answered.wait(lock, anyDone);

        for (const auto& attempt : attempts) {
            Attempt& a = *attempt;
            if (!a.done || a.collected) continue;
            lock.unlock();
            a.thread.join();
            lock.lock();
            a.collected = true;
            --inFlight;
            freeSlots.push_back(a.slot);
            if (a.tried.failure == ServerOutcome::Failure::None &&
                OlderThanSeen(a.verification.keyId, a.verification.timestamp))
                a.tried.failure = ServerOutcome::Failure::OlderThanSeen;
            if (a.tried.failure != ServerOutcome::Failure::None)
                ++starts;
            else if (winner == nullptr)
                winner = &a;
        }
        if (winner != nullptr) break;
    }
    lock.unlock();

    // The attempts still in flight are cut short, and joined.
    for (const auto& attempt : attempts) {
        if (attempt->collected || attempt->client == nullptr) continue;
        attempt->client->Cancel();
        attempt->cancelled = true;
    }
    for (const auto& attempt : attempts) {
        if (attempt->thread.joinable()) attempt->thread.join();
        if (attempt->cancelled) DropAttemptClient(attempt->slot);
    }
    // Each server asked, in the order asked; the one that gave the file last.
    for (const auto& attempt : attempts)
        if (attempt.get() != winner) run.outcome.servers.push_back(attempt->tried);
    if (winner != nullptr) run.outcome.servers.push_back(winner->tried);
    if (stopping_) return Outcome::Stopped;

    if (winner != nullptr) {
        ServerOutcome& tried = run.outcome.servers.back();
        run.server = winner->tried.server;
        run.fromTxtRecord = winner->txtResolver.has_value();
        // A resolver has no banner.
        run.client = run.fromTxtRecord ? nullptr : winner->client;
        platform::SharedFile file;
        if (KeepAddressFile(winner->data, file, tried)) {
            run.accepted =
                Run::Accepted{std::move(winner->data), std::move(winner->signature),
                              winner->verification.keyId, winner->verification.timestamp};
            ReachSeam(Seam::AddressDownloaded);
            platform::TextModeReader reader = platform::TextModeReader::FromStart(std::move(file));
            if (reader.IsOpen()) {
                run.outcome.found = true;
                return ShowAddressFile(run, reader);
            }
            tried.failure = ServerOutcome::Failure::UnreadableFile;
            run.accepted.reset();
        }
    }
    return ShowLastVerified(run);
}

// The winner's bytes into "3421.fgp" by the rules of every download: the name deleted and
// made anew (never a file that is not the program's own), marked, and only a file of this
// one name kept. A file that cannot be kept is gone.
bool Lookup::KeepAddressFile(const std::string& data, platform::SharedFile& file,
                             ServerOutcome& tried) {
    platform::RemoveFile(AddressFileName);
    file = platform::SharedFile::CreateExclusive(AddressFileName);
    tried.failure = ServerOutcome::Failure::CacheFile;
    if (!file.IsOpen()) {
        tried.file = ServerOutcome::FileProblem::CannotCreate;
        return false;
    }
    platform::MarkHiddenSystem(file);
    const bool written = file.Write(data.data(), data.size());
    if (written && file.IsOwnedAlone()) {
        tried.failure = ServerOutcome::Failure::None;
        return true;
    }
    tried.file = written ? ServerOutcome::FileProblem::NotOursAlone
                         : ServerOutcome::FileProblem::CannotCreate;
    file.Close();
    platform::RemoveFile(AddressFileName);
    return false;
}

// Every server failed: the last file a run verified and showed goes on the window as a read
// file does, when it still passes every check, but nothing is opened or fetched and no cache
// file is written. Without one the run ends in the error state.
Lookup::Outcome Lookup::ShowLastVerified(Run& run) {
    if (!signing_.state) return Outcome::DownloadFailed;
    const std::optional<VerifiedFile> last = signing_.state->LastVerifiedFile();
    if (!last) return Outcome::DownloadFailed;
    const minisign::Verification verification =
        minisign::VerifyFile(minisign::kAddressFileSignedName, last->data, last->signature,
                             signing_.keys, Now(), signing_.maxAgeDays);
    // Without a trusted time the window could not say how old it is.
    if (verification.verdict != minisign::Verdict::Valid || !verification.timestamp ||
        OlderThanSeen(verification.keyId, verification.timestamp))
        return Outcome::DownloadFailed;
    platform::TextModeReader reader = platform::TextModeReader::FromBytes(last->data);
    const AddressFileLines lines = ReadAddressLines(reader);
    run.outcome.lastVerifiedSignedAt = SysSeconds(*verification.timestamp);
    const bool shown = Hand([&, number = run.number] {
        PresentLines(lines, number);
        window_.LookupFinished(run.outcome);
    });
    return shown ? Outcome::Done : Outcome::Stopped;
}

// Once a signed file is shown: its time is the floor of this process, and the state
// remembers it, the file and its server for the next runs.
void Lookup::Remember(const Run& run) {
    const Run::Accepted& accepted = *run.accepted;
    if (accepted.timestamp) {
        std::lock_guard lock(floorMutex_);
        auto [seen, added] = floor_.emplace(accepted.keyId, *accepted.timestamp);
        if (!added) seen->second = std::max(seen->second, *accepted.timestamp);
    }
    if (!signing_.state) return;
    std::vector<StateProblem> problems;
    if (accepted.timestamp)
        if (auto problem = signing_.state->RecordAccepted(accepted.keyId, *accepted.timestamp))
            problems.push_back(*problem);
    if (auto problem = signing_.state->RecordVerifiedFile(accepted.data, accepted.signature,
                                                          run.server.written))
        problems.push_back(*problem);
    if (!run.fromTxtRecord)
        if (auto problem = signing_.state->RecordGoodServer(run.server.written))
            problems.push_back(*problem);
    if (signing_.warn)
        for (const StateProblem& problem : problems) signing_.warn(WriteWarningLine(problem));
}

}  // namespace lookup
