// The freshness state on disk: what a run accepted holds in the next run, an older signature
// is told apart, and files that are damaged, planted or not the user's cost only their
// protection. Keys and signatures come from Debian's minisign.
#include "lookup/freshness_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/minisign_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;
namespace ms = lookup::minisign;
using lookup::FreshnessState;
using lookup::StateProblem;
using testsupport::ReadFile;

// Two keys and a file signed by each, as 1.fgp and as a draft, made once for the suite.
struct Material {
    // minisign has to stay the first member: folder binds to the path it returns, and members are
    // initialised in the order they are declared.
    testsupport::MinisignFolder minisign{"vashelo-fresh"};
    const fs::path& folder = minisign.Path();
    ms::PublicKey keyA{}, keyB{};
    std::string data = "http://kelmora.example/\r\nm1\r\nm2\r\nm3\r\nhttp://b.example/\r\n";
    std::string signedA, signedB, draftA;
    // Stays 0 until SetUpTestSuite has read the time out of signedA; the tests build their
    // expected times on it.
    std::int64_t stampA = 0;
};

// The temporary stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before chmod runs. The explicit chmod makes the mode exact, whatever the umask took
// away. A path that is a symbolic link would be written through, which is why some tests remove it
// first.
void WriteFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the set-id and sticky bits too, so a comparison with 0700 also fails when one of those is set.
mode_t ModeOf(const fs::path& path) {
    // Zeroed first, so a path that cannot be examined yields mode 0, which matches none of the
    // expected modes.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Signing material is costly, so one Material serves the whole suite, while gtest builds a new
// fixture for each test and with it a new scratch_ folder. Tests must treat M() as read-only and
// keep what they write below StateFolder() or elsewhere in scratch_.
class FreshnessStateTest : public testsupport::MinisignSuite<Material> {
protected:
    // Material is built in a local unique_ptr and handed to material_ only by the last statement.
    // An early return, for a missing tool or output that does not parse, frees the half-built one
    // and leaves material_ as it was, so no test can see partial keys or signatures.
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready()) return;
        const auto made = [&](std::vector<std::string> args) { return m->minisign.Run(args); };
        WriteFile(m->folder / "1.fgp", m->data);
        WriteFile(m->folder / "draft.txt", m->data);
        // The order matters: both key pairs must exist before anything is signed, and && stops at
        // the first command that fails. -W makes keys without a password, so no prompt can hold up
        // the run. 1.fgp and draft.txt hold the same bytes, and minisign puts the file name in the
        // trusted comment, so a.sig and draft.sig tell the two names apart although key and
        // content agree.
        if (!(made({"-G", "-W", "-p", "a.pub", "-s", "a.key"}) &&
              made({"-G", "-W", "-p", "b.pub", "-s", "b.key"}) &&
              made({"-S", "-s", "a.key", "-m", "1.fgp", "-x", "a.sig"}) &&
              made({"-S", "-s", "b.key", "-m", "1.fgp", "-x", "b.sig"}) &&
              made({"-S", "-s", "a.key", "-m", "draft.txt", "-x", "draft.sig"})))
            return;
        // A minisign public key file has a comment line and then the base64 key; this cuts out the
        // second line without its line end. If the text had no line end at all, npos + 1 wraps to
        // 0 and the whole text goes to the parser, which then decides.
        const auto key = [&](const char* pub) {
            const std::string text = ReadFile(m->folder / pub);
            const std::size_t start = text.find('\n') + 1;
            return ms::ParsePublicKey(text.substr(start, text.find('\n', start) - start));
        };
        const std::optional<ms::PublicKey> a = key("a.pub"), b = key("b.pub");
        if (!a || !b) return;
        m->keyA = *a;
        m->keyB = *b;
        m->signedA = ReadFile(m->folder / "a.sig");
        m->signedB = ReadFile(m->folder / "b.sig");
        m->draftA = ReadFile(m->folder / "draft.sig");
        // minisign's own word on the time it signed at.
        const std::optional<ms::Signature> parsed = ms::ParseSignature(m->signedA);
        // A long long matches %lld exactly, while std::int64_t may be a plain long; the value is
        // copied to stampA afterwards. sscanf returns 1 only when a number followed the
        // "timestamp:" prefix, so another comment layout ends the setup early.
        long long stamp = 0;
        if (!parsed || std::sscanf(parsed->trustedComment.c_str(), "timestamp:%lld\t", &stamp) != 1)
            return;
        m->stampA = stamp;
        // release() gives up ownership, because the unique_ptr would otherwise destroy the
        // Material on return and leave material_ dangling.
        material_ = m.release();
    }
    // A folder of its own below the scratch folder, not made yet, two levels deep.
    fs::path StateFolder() const { return scratch_.Path() / "state" / "vashelo"; }
    // Each object stands for one run of the program: a second one on the same folder shares
    // nothing with the first but the disk. Load() is not called here, so a test that wants to see
    // what was stored must call it itself.
    std::unique_ptr<FreshnessState> Run(std::vector<ms::PublicKey> keys) const {
        return std::make_unique<FreshnessState>(StateFolder().string(), std::move(keys));
    }
    std::unique_ptr<FreshnessState> RunA() const { return Run({M().keyA}); }
    // A run that finds every file the state has, well formed.
    void WriteEverything() const {
        const auto run = RunA();
        // The extra 500 puts the signatures file ahead of the signing time held in last-verified,
        // so a later NewestSeen shows which of the two files it came from. A failed ASSERT here
        // returns from this helper only, and the calling test goes on.
        ASSERT_EQ(run->RecordAccepted(M().keyA.keyId, M().stampA + 500), std::nullopt);
        ASSERT_EQ(run->RecordVerifiedFile(M().data, M().signedA, "mirror.example:8080"),
                  std::nullopt);
        ASSERT_EQ(run->RecordGoodServer("kelmora-address.example"), std::nullopt);
    }

    testsupport::ScratchFolder scratch_{0};
};

TEST(StateFolderTest, FollowsTheXdgRules) {
    struct Row {
        const char* xdgStateHome;
        const char* home;
        std::optional<std::string> expected;
    };
    // An empty or relative XDG_STATE_HOME counts as unset and falls back to HOME. HOME must itself
    // be absolute, and a slash at its end is not doubled. With neither usable there is no folder
    // at all, rather than one relative to the current directory.
    const Row rows[] = {
        {"/x/state", "/home/u", "/x/state/vashelo"},
        {nullptr, "/home/u", "/home/u/.local/state/vashelo"},
        {"", "/home/u", "/home/u/.local/state/vashelo"},
        {"relative/state", "/home/u", "/home/u/.local/state/vashelo"},
        {nullptr, "/home/u/", "/home/u/.local/state/vashelo"},
        {"/x/state", nullptr, "/x/state/vashelo"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
        {"", "home/u", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lookup::StateFolder(row.xdgStateHome, row.home), row.expected)
            << (row.xdgStateHome ? row.xdgStateHome : "(unset)") << ", "
            << (row.home ? row.home : "(unset)");
}

TEST(StateWarningTest, SaysWhatTheProblemCosts) {
    struct Row {
        const char* path;
        const char* cost;
    };
    // The cost depends on which path failed. The folder itself is reported with the cost of the
    // signatures file, the loss that matters most, though the other two files are out of reach as
    // well.
    const Row rows[] = {
        {"/s/vashelo/signatures", "older address files are not refused this run"},
        {"/s/vashelo", "older address files are not refused this run"},
        {"/s/vashelo/last-verified", "the last verified address file is not at hand this run"},
        {"/s/vashelo/last-server", "the last good server is not asked first this run"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(lookup::LoadWarningLine({row.path, "is a symbolic link"}),
                  std::string("vashelo: ") + row.path + ": is a symbolic link; " + row.cost);
    EXPECT_EQ(lookup::WriteWarningLine({"/s/vashelo", "is not a folder"}),
              "vashelo: /s/vashelo: is not a folder; what this run took is not remembered for "
              "the next");
}

TEST_F(FreshnessStateTest, RefusesOnlyWhatIsOlderThanSeenInThisRunAndTheNext) {
    struct Row {
        const char* name;
        std::optional<std::int64_t> seen;
        std::optional<std::int64_t> offered;
        bool older;
    };
    // Only a strictly smaller time is older, so fetching the same file again passes. A missing
    // timestamp is accepted while nothing was seen, but counts as older after that; otherwise
    // leaving the timestamp out would get round the comparison.
    const Row rows[] = {
        {"nothing seen", std::nullopt, 1000, false},
        {"nothing seen, no timestamp", std::nullopt, std::nullopt, false},
        {"the same time: the same file again", 1000, 1000, false},
        {"a second newer", 1000, 1001, false},
        {"much newer", 1000, 400000000000000000, false},
        {"a second older", 1000, 999, true},
        {"the start of time", 1000, 0, true},
        {"no timestamp once one was seen", 1000, std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share this test's scratch folder, so a time left by the previous row would
        // otherwise count as seen in the next.
        fs::remove_all(StateFolder());
        {
            const auto first = RunA();
            // The folder does not exist yet, and a first run is not a problem to report.
            EXPECT_TRUE(first->Load().empty());
            if (row.seen) {
                EXPECT_EQ(first->RecordAccepted(M().keyA.keyId, *row.seen), std::nullopt);
            }
            EXPECT_EQ(first->IsOlderThanSeen(M().keyA.keyId, row.offered), row.older);
            // Another trusted key has seen nothing.
            EXPECT_FALSE(first->IsOlderThanSeen(M().keyB.keyId, 0));
        }
        // The first object is gone by now, so these answers can come only from what it wrote.
        const auto second = RunA();
        EXPECT_TRUE(second->Load().empty());
        EXPECT_EQ(second->NewestSeen(M().keyA.keyId), row.seen);
        EXPECT_EQ(second->IsOlderThanSeen(M().keyA.keyId, row.offered), row.older);
    }
}

TEST_F(FreshnessStateTest, MovesOnlyForwardAndKeepsWhatAnotherRunWroteMeanwhile) {
    const auto first = RunA();
    ASSERT_EQ(first->RecordAccepted(M().keyA.keyId, 2000), std::nullopt);
    const fs::path file = StateFolder() / FreshnessState::kSignaturesFile;
    const std::string written = ReadFile(file);
    // Pins the exact format: one line per key with the word key, the key id and the time in
    // decimal. A change to it would make state files already on disk unreadable.
    EXPECT_EQ(written, "key " + ms::KeyIdText(M().keyA.keyId) + " 2000\n");
    // Older and equal times change nothing, on disk either.
    fs::remove(file);
    // With the file deleted, any write would bring it back, so its absence afterwards proves that
    // 1500 and 2000 caused none. The time in memory stays at 2000.
    EXPECT_EQ(first->RecordAccepted(M().keyA.keyId, 1500), std::nullopt);
    EXPECT_EQ(first->RecordAccepted(M().keyA.keyId, 2000), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(first->NewestSeen(M().keyA.keyId), 2000);

    // Two runs at once: the one that writes last must not take the other's time back.
    WriteFile(file, written);
    // Both runs load A at 2000 before either writes. Quick then stores 3000 for A, while slow
    // still remembers 2000. When slow records B it must read the file again and keep the larger
    // time for each key; writing its own memory out would put A back to 2000.
    const auto slow = Run({M().keyA, M().keyB});
    const auto quick = Run({M().keyA, M().keyB});
    EXPECT_TRUE(slow->Load().empty());
    EXPECT_TRUE(quick->Load().empty());
    EXPECT_EQ(quick->RecordAccepted(M().keyA.keyId, 3000), std::nullopt);
    EXPECT_EQ(slow->RecordAccepted(M().keyB.keyId, 2500), std::nullopt);
    // The merge reaches slow's memory too, so for the rest of its run it also refuses files for A
    // older than 3000.
    EXPECT_EQ(slow->NewestSeen(M().keyA.keyId), 3000);
    const auto next = Run({M().keyA, M().keyB});
    EXPECT_TRUE(next->Load().empty());
    EXPECT_EQ(next->NewestSeen(M().keyA.keyId), 3000);
    EXPECT_EQ(next->NewestSeen(M().keyB.keyId), 2500);
}

TEST_F(FreshnessStateTest, IgnoresAndDropsRetiredKeys) {
    {
        const auto both = Run({M().keyA, M().keyB});
        EXPECT_EQ(both->RecordAccepted(M().keyA.keyId, 1000), std::nullopt);
        EXPECT_EQ(both->RecordAccepted(M().keyB.keyId, 5000), std::nullopt);
        EXPECT_EQ(both->RecordVerifiedFile(M().data, M().signedB, "b.example"), std::nullopt);
    }
    // The next build trusts A alone: B's time and file count for nothing, with no complaint.
    const auto onlyA = RunA();
    EXPECT_TRUE(onlyA->Load().empty());
    EXPECT_EQ(onlyA->NewestSeen(M().keyB.keyId), std::nullopt);
    EXPECT_FALSE(onlyA->IsOlderThanSeen(M().keyB.keyId, 1));
    EXPECT_EQ(onlyA->LastVerifiedFile(), std::nullopt);
    EXPECT_EQ(onlyA->NewestSeen(M().keyA.keyId), 1000);
    // A key it does not trust is not recorded either.
    EXPECT_EQ(onlyA->RecordAccepted(M().keyB.keyId, 9000), std::nullopt);
    // The call for B returned no problem, yet nothing was stored: an untrusted key is skipped
    // silently and not treated as an error.
    EXPECT_EQ(onlyA->NewestSeen(M().keyB.keyId), std::nullopt);
    // 1001 is newer than 1000 and so forces a rewrite. That write is what drops B's line; loading
    // alone leaves the file as it was.
    EXPECT_EQ(onlyA->RecordAccepted(M().keyA.keyId, 1001), std::nullopt);
    EXPECT_EQ(ReadFile(StateFolder() / FreshnessState::kSignaturesFile),
              "key " + ms::KeyIdText(M().keyA.keyId) + " 1001\n");
}

TEST_F(FreshnessStateTest, KeepsTheLastVerifiedFileAndServer) {
    {
        const auto first = RunA();
        EXPECT_EQ(first->RecordVerifiedFile(M().data, M().signedA, "mirror.example:8080"),
                  std::nullopt);
        EXPECT_EQ(first->RecordGoodServer("kelmora-address.example"), std::nullopt);
    }
    const auto second = RunA();
    EXPECT_TRUE(second->Load().empty());
    const std::optional<lookup::VerifiedFile> kept = second->LastVerifiedFile();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, M().data);
    EXPECT_EQ(kept->signature, M().signedA);
    EXPECT_EQ(kept->keyId, M().keyA.keyId);
    // No time was passed to RecordVerifiedFile, so this one was taken from the signature.
    EXPECT_EQ(kept->timestamp, M().stampA);
    EXPECT_EQ(kept->server, "mirror.example:8080");
    EXPECT_EQ(second->LastGoodServer(), "kelmora-address.example");
    // The file's signing time counts as seen, even without the signatures file.
    EXPECT_TRUE(second->IsOlderThanSeen(M().keyA.keyId, M().stampA - 1));
    EXPECT_FALSE(second->IsOlderThanSeen(M().keyA.keyId, M().stampA));

    struct Row {
        const char* name;
        std::string data, signature, server;
    };
    // Each row breaks one condition and leaves the rest valid, so the refusal has a single cause.
    // The state files are made of lines, so a line end inside a server entry would let its
    // remainder, here "key 0 1", pass for a line of its own.
    const Row refused[] = {
        {"a byte changed", M().data + " ", M().signedA, "s.example"},
        {"signed as a draft", M().data, M().draftA, "s.example"},
        {"no signature", M().data, "", "s.example"},
        {"a server entry with a line end", M().data, M().signedA, "s.example\nkey 0 1"},
        {"no server entry", M().data, M().signedA, ""},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        // True means that a problem came back. The entry kept earlier must survive the refusal, in
        // memory here and on disk in the third run below.
        EXPECT_TRUE(second->RecordVerifiedFile(row.data, row.signature, row.server));
        EXPECT_EQ(second->LastVerifiedFile()->server, "mirror.example:8080");
    }
    EXPECT_TRUE(second->RecordGoodServer("a\rb"));
    // One byte over the limit, the shortest length that must be refused.
    EXPECT_TRUE(second->RecordGoodServer(std::string(lookup::kMaxServerBytes + 1, 's')));
    EXPECT_EQ(second->LastGoodServer(), "kelmora-address.example");
    const auto third = RunA();
    EXPECT_TRUE(third->Load().empty());
    EXPECT_EQ(third->LastVerifiedFile()->data, M().data);
    EXPECT_EQ(third->LastGoodServer(), "kelmora-address.example");
}

TEST_F(FreshnessStateTest, WritesAtomicallyForTheUserAlone) {
    const mode_t previous = ::umask(0);  // what the process was given must not matter
    WriteEverything();
    ::umask(previous);
    EXPECT_EQ(ModeOf(StateFolder()), 0700u);
    // The parent was missing too, so both levels are created by the state and both must be closed
    // to others.
    EXPECT_EQ(ModeOf(StateFolder().parent_path()), 0700u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(StateFolder())) {
        names.push_back(entry.path().filename());
        EXPECT_EQ(ModeOf(entry.path()), 0600u) << entry.path();
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // No temporary file is left beside them.
    EXPECT_EQ(names, (std::vector<std::string>{"last-server", "last-verified", "signatures"}));

    // A write that cannot happen leaves the old file whole and no temporary file.
    const fs::path file = StateFolder() / FreshnessState::kSignaturesFile;
    const std::string before = ReadFile(file);
    ::chmod(StateFolder().c_str(), 0770);
    // The folder is now open to its group, and the state itself must refuse to write there. The
    // kernel would allow the write, so this holds for root as well as for an ordinary user.
    const auto run = RunA();
    const std::optional<StateProblem> problem = run->RecordAccepted(M().keyA.keyId, 2000);
    ASSERT_TRUE(problem);
    // The problem names the folder, not the signatures file, because the folder is what stopped
    // the write.
    EXPECT_EQ(problem->path, StateFolder().string());
    EXPECT_NE(problem->why.find("group"), std::string::npos) << problem->Text();
    ::chmod(StateFolder().c_str(), 0700);
    EXPECT_EQ(ReadFile(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(StateFolder()), fs::directory_iterator()), 3);
    // The run goes on with what it accepted, in memory.
    EXPECT_EQ(run->NewestSeen(M().keyA.keyId), 2000);
}

// What a damaged or planted file costs: its own part of the state, with a reason, and never
// more.
TEST_F(FreshnessStateTest, TakesDamagedOrForeignFilesAsEmptyAndSaysWhy) {
    const fs::path folder = StateFolder();
    const fs::path signatures = folder / FreshnessState::kSignaturesFile;
    const fs::path verified = folder / FreshnessState::kVerifiedFile;
    const fs::path server = folder / FreshnessState::kServerFile;
    const std::string keyLine = "key " + ms::KeyIdText(M().keyA.keyId) + " 1000\n";
    // Removing first gives a new file, so bytes and mode do not depend on what stood at the path.
    const auto replace = [](const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
        fs::remove(path);
        WriteFile(path, bytes, mode);
    };
    const bool root = ::geteuid() == 0;
    // Names the part of the state a row is expected to lose; check derives from it what must still
    // be there.
    enum Part { Signatures, Verified, Server, All };
    struct Row {
        const char* name;
        std::function<void()> damage;
        Part lost;
        fs::path path;  // the problem names it
        const char* why;
    };
    // Each damage runs on a complete, well-formed state. The cuts count characters of keyLine:
    // "key " is 4, a key id of 16 makes 20, and the space 21. So substr(0, 20) ends without a line
    // end, and substr(0, 21) ends just before the time. The time put there instead has 19 digits.
    const Row rows[] = {
        {"garbage",
         [&] {
             // The literal is split because a hex escape takes every hex digit that follows: in
             // one piece, the E of ELF would become part of \x7f.
             replace(signatures,
                     "\x7f"
                     "ELF\x01\x02garbage\n");
         },
         Signatures, signatures, "damaged"},
        {"truncated", [&] { replace(signatures, keyLine.substr(0, 20)); }, Signatures, signatures,
         "cut short"},
        {"a line cut", [&] { replace(signatures, keyLine.substr(0, 21) + "\n"); }, Signatures,
         signatures, "line 1"},
        {"a key named twice", [&] { replace(signatures, keyLine + keyLine); }, Signatures,
         signatures, "line 2"},
        {"a time too long",
         [&] { replace(signatures, keyLine.substr(0, 21) + "1234567890123456789\n"); }, Signatures,
         signatures, "line 1"},
        {"huge", [&] { replace(signatures, keyLine + std::string(16 * 1024, '#')); }, Signatures,
         signatures, "larger than"},
        {"a symbolic link planted",
         [&] {
             // The target holds a valid line and has mode 0600, so the link itself is the only
             // thing to object to.
             WriteFile(scratch_.Path() / "planted", keyLine);
             fs::remove(signatures);
             fs::create_symlink(scratch_.Path() / "planted", signatures);
         },
         Signatures, signatures, "symbolic link"},
        {"readable by all", [&] { ::chmod(signatures.c_str(), 0644); }, Signatures, signatures,
         "0644"},
        {"writable by the group", [&] { ::chmod(verified.c_str(), 0620); }, Verified, verified,
         "0620"},
        {"a FIFO in its place",
         [&] {
             // A plain blocking open of a FIFO for reading waits for a writer, and here none ever
             // comes. Load must therefore notice the file type without getting stuck.
             fs::remove(server);
             ::mkfifo(server.c_str(), 0600);
         },
         Server, server, "not a regular file"},
        {"a folder in its place",
         [&] {
             fs::remove(server);
             fs::create_directory(server);
         },
         Server, server, "not a regular file"},
        {"the address file changed",
         [&] {
             std::string text = ReadFile(verified);
             // The 6 is the length of "\ndata ", which leads to the first base64 character.
             // Swapping it for another valid one keeps the file readable, so only the signature
             // check can reject it. The data starts with 'h', encoded as 'a' first; 'b' in its
             // place decodes to 'l', and "http" becomes "lttp".
             const std::size_t data = text.find("\ndata ") + 6;
             text[data] = text[data] == 'a' ? 'b' : 'a';
             replace(verified, text);
         },
         Verified, verified, "does not verify"},
        {"a line of the last file missing",
         [&] {
             const std::string text = ReadFile(verified);
             replace(verified, text.substr(text.find('\n') + 1));
         },
         Verified, verified, "damaged"},
        {"bad base64", [&] { replace(verified, "server s\ndata ***\nsignature ***\n"); }, Verified,
         verified, "damaged"},
        {"two servers", [&] { replace(server, "a.example\nb.example\n"); }, Server, server,
         "damaged"},
        {"the folder a symbolic link",
         [&] {
             // The whole state stays intact behind the link, so only the way the folder is reached
             // can be the reason.
             fs::rename(folder, scratch_.Path() / "elsewhere");
             fs::create_directory_symlink(scratch_.Path() / "elsewhere", folder);
         },
         All, folder, "symbolic link"},
        {"the folder writable by all", [&] { ::chmod(folder.c_str(), 0777); }, All, folder,
         "mode 0777"},
        {"the folder a file",
         [&] {
             fs::remove_all(folder);
             WriteFile(folder, keyLine);
         },
         All, folder, "not a folder"},
    };
    const auto check = [&](const char* name, Part lost, const fs::path& path, const char* why) {
        SCOPED_TRACE(name);
        const auto run = RunA();
        const std::vector<StateProblem> problems = run->Load();
        // Exactly one problem, even when the whole folder is refused: it is reported once and not
        // again for each file in it. The ASSERT also guards problems[0], though it leaves only
        // this lambda.
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].path, path.string());
        EXPECT_NE(problems[0].why.find(why), std::string::npos) << problems[0].Text();
        // For example, with Signatures lost, keys is false and file true, so the newest time falls
        // from stampA + 500 to stampA. With All lost both are false and nothing is seen. With
        // Server or Verified lost the signatures file still gives stampA + 500.
        const bool keys = lost != Signatures && lost != All;
        const bool file = lost != Verified && lost != All;
        // The last file's own time stands in for the signatures file's.
        EXPECT_EQ(run->NewestSeen(M().keyA.keyId),
                  keys   ? std::optional<std::int64_t>(M().stampA + 500)
                  : file ? std::optional<std::int64_t>(M().stampA)
                         : std::nullopt);
        EXPECT_EQ(run->LastVerifiedFile().has_value(), file);
        EXPECT_EQ(run->LastGoodServer().has_value(), lost != Server && lost != All);
    };
    for (const Row& row : rows) {
        fs::remove_all(folder);
        // When the folder is a link, remove_all(folder) deletes just the link. The renamed folder
        // has to be removed separately, or it would still be there for later rows.
        fs::remove_all(scratch_.Path() / "elsewhere");
        WriteEverything();
        row.damage();
        check(row.name, row.lost, row.path, row.why);
    }
    // Files and folders of another user: only root can make them here.
    if (!root) return;
    const struct {
        const char* name;
        fs::path path;
        Part lost;
    } foreign[] = {{"another user's file", signatures, Signatures},
                   {"another user's folder", folder, All}};
    for (const auto& row : foreign) {
        fs::remove_all(folder);
        WriteEverything();
        // Mode and content stay correct, so the owner is the only difference, and the reason must
        // give the user id.
        ASSERT_EQ(::chown(row.path.c_str(), 4242, 4242), 0);
        check(row.name, row.lost, row.path, "user 4242");
    }
}

// A damaged file is replaced whole by the next write, and the state works again.
TEST_F(FreshnessStateTest, AWriteMendsADamagedFile) {
    WriteEverything();
    WriteFile(StateFolder() / FreshnessState::kSignaturesFile, "nonsense");
    const auto run = RunA();
    EXPECT_EQ(run->Load().size(), 1u);
    // stampA + 10 is above the time last-verified still supplies, so it counts as newer and is
    // written. It is below the lost stampA + 500, so finding it in the next run shows that the
    // damaged file was replaced and its old time is gone.
    EXPECT_EQ(run->RecordAccepted(M().keyA.keyId, M().stampA + 10), std::nullopt);
    const auto next = RunA();
    EXPECT_TRUE(next->Load().empty());
    EXPECT_EQ(next->NewestSeen(M().keyA.keyId), M().stampA + 10);
}

// The lookup's worker records while the window's thread asks (ThreadSanitizer watches this).
TEST_F(FreshnessStateTest, TakesCallsFromSeveralThreads) {
    const auto state = Run({M().keyA, M().keyB});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Even threads record for A and odd ones for B, so two threads compete over each key
            // and all four over the same file.
            const ms::KeyId& keyId = (t % 2 ? M().keyB : M().keyA).keyId;
            for (std::int64_t i = 1; i <= 10; ++i) {
                // The times differ between threads: thread 0 ends at 40, 1 at 41, 2 at 42 and 3 at
                // 43. Whatever the interleaving, the largest must win, which gives 42 for A and 43
                // for B.
                EXPECT_EQ(state->RecordAccepted(keyId, i * 4 + t), std::nullopt);
                // 1000 is above every time recorded here, so the answer is the same at any moment
                // of the race.
                EXPECT_FALSE(state->IsOlderThanSeen(keyId, 1000));
                // Which server ends up stored depends on timing, so neither result is checked; the
                // calls are there to overlap with the others.
                state->RecordGoodServer("s" + std::to_string(t));
                state->LastGoodServer();
            }
        });
    // The checks below need every write finished, and destroying a thread that was not joined
    // would end the process.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(state->NewestSeen(M().keyA.keyId), 42);
    EXPECT_EQ(state->NewestSeen(M().keyB.keyId), 43);
    // A new run checks the disk as well: a write lost between two threads could leave memory right
    // and the file behind.
    const auto next = Run({M().keyA, M().keyB});
    EXPECT_TRUE(next->Load().empty());
    EXPECT_EQ(next->NewestSeen(M().keyA.keyId), 42);
    EXPECT_EQ(next->NewestSeen(M().keyB.keyId), 43);
}

}  // namespace
