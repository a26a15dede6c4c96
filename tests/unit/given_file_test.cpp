// A file the user was given: trusted only as a download is (the build's keys, the served
// name, the maximum age, not older than one seen), read from the bytes verified. Keys and
// signatures come from Debian's minisign.
#include "lookup/given_file.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/minisign_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace ms = lookup::minisign;
using lookup::GivenFileRefusal;

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Material {
    testsupport::MinisignFolder minisign{"vashelo-given"};
    const fs::path& folder = minisign.Path();
    ms::PublicKey keyA{}, keyB{};
    std::string data =
        "http://kelmora.example/new\r\nm1\r\nm2\r\nm3\r\nhttp://kelmora.example/ads/\r\n";
    std::int64_t stamp = 0;
};

class GivenFileTest : public testsupport::MinisignSuite<Material> {
protected:
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready()) return;
        const auto made = [&](std::vector<std::string> args) { return m->minisign.Run(args); };
        // The administrator signs "1.fgp"; the user gets it under any name.
        WriteFile(m->folder / "1.fgp", m->data);
        WriteFile(m->folder / "draft.txt", m->data);
        const std::optional<ms::PublicKey> a = m->minisign.MakeKey("a"),
                                           b = m->minisign.MakeKey("b");
        if (!a || !b ||
            !(made({"-S", "-s", "a.key", "-m", "1.fgp", "-x", "a.sig"}) &&
              made({"-S", "-s", "b.key", "-m", "1.fgp", "-x", "b.sig"}) &&
              made({"-S", "-s", "a.key", "-m", "draft.txt", "-x", "draft.sig"})))
            return;
        const std::optional<ms::Signature> parsed =
            ms::ParseSignature(testsupport::ReadFile(m->folder / "a.sig"));
        if (!parsed) return;
        const std::optional<std::int64_t> stamp = ms::TrustedTimestamp(parsed->trustedComment);
        if (!stamp) return;
        m->keyA = *a;
        m->keyB = *b;
        m->stamp = *stamp;
        material_ = m.release();
    }
    void SetUp() override {
        testsupport::MinisignSuite<Material>::SetUp();
        ASSERT_FALSE(folder_.Path().empty()) << "no temporary folder";
    }

    // The given file "kelmora.fgp" with `data` and, unless none, that signature beside it.
    std::string Give(const std::string& data, const char* signature) const {
        const std::string path = folder_ / "kelmora.fgp";
        WriteFile(path, data);
        fs::remove(lookup::GivenSignaturePath(path));
        if (signature)
            WriteFile(lookup::GivenSignaturePath(path),
                      testsupport::ReadFile(M().folder / signature));
        return path;
    }
    lookup::AddressSigning SigningA(int maxAgeDays = 30, std::chrono::hours later = {}) const {
        const auto now = std::chrono::sys_seconds(std::chrono::seconds(M().stamp)) + later;
        return lookup::AddressSigning{{M().keyA}, maxAgeDays, [now] { return now; }};
    }
    lookup::GivenFileCheck Check(const std::string& path, const lookup::AddressSigning& signing,
                                 const lookup::FreshnessState* state = nullptr) const {
        return lookup::CheckGivenFile(path, lookup::GivenSignaturePath(path), signing, state);
    }

    testsupport::TempFolder folder_{"vashelo-given-file"};
};

TEST_F(GivenFileTest, AFileSignedByTheBuildsKeyGivesItsLines) {
    const std::string path = Give(M().data, "a.sig");
    const lookup::GivenFileCheck check = Check(path, SigningA());
    ASSERT_TRUE(check.file) << check.why;
    EXPECT_EQ(check.refusal, GivenFileRefusal::None);
    EXPECT_EQ(check.file->data, M().data);
    EXPECT_EQ(check.file->verification.keyId, M().keyA.keyId);
    EXPECT_EQ(check.file->verification.timestamp, M().stamp);
    // Read by the address file's rules: CRs go, each value keeps its line feed.
    EXPECT_EQ(check.file->lines.address, "http://kelmora.example/new\n");
    EXPECT_EQ(check.file->lines.message3, "m3\n");
    EXPECT_EQ(check.file->lines.bannerLink, "http://kelmora.example/ads/\n");
}

TEST_F(GivenFileTest, RefusesWhatADownloadWouldBeRefused) {
    std::string tampered = M().data;
    tampered.replace(tampered.find("new"), 3, "evl");
    struct Case {
        const char* name;
        std::string data;
        const char* signature;
        lookup::AddressSigning signing;
        GivenFileRefusal refusal;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"tampered", tampered, "a.sig", SigningA(), GivenFileRefusal::Forged,
         "signature: does not verify"},
        {"another key", M().data, "b.sig", SigningA(), GivenFileRefusal::Forged,
         "signature: unknown key"},
        {"signed as another file", M().data, "draft.sig", SigningA(), GivenFileRefusal::Forged,
         "signature: names another file"},
        {"too old", M().data, "a.sig", SigningA(30, std::chrono::hours(31 * 24)),
         GivenFileRefusal::TooOld, "signature: too old"},
        {"from the future", M().data, "a.sig", SigningA(30, -std::chrono::hours(49)),
         GivenFileRefusal::ClockOff, "signature: from the future"},
        {"unsigned build", M().data, "a.sig", lookup::AddressSigning{}, GivenFileRefusal::Unsigned,
         "this build checks no signatures: a file from elsewhere cannot be trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const lookup::GivenFileCheck check = Check(Give(c.data, c.signature), c.signing);
        EXPECT_FALSE(check.file);
        EXPECT_EQ(check.refusal, c.refusal);
        EXPECT_EQ(check.why, c.why);
    }
}

TEST_F(GivenFileTest, RefusesAFileOrSignatureThatIsNotThere) {
    const std::string path = Give(M().data, nullptr);
    const lookup::GivenFileCheck noSignature = Check(path, SigningA());
    EXPECT_EQ(noSignature.refusal, GivenFileRefusal::NoSignature);
    EXPECT_EQ(noSignature.why, "signature: missing (" + lookup::GivenSignaturePath(path) +
                                   ": cannot be read: No such file or directory)");

    const std::string folder = folder_ / "a-folder.fgp";
    fs::create_directory(folder);
    const std::string fifo = folder_ / "a-fifo.fgp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = folder_ / "large.fgp";
    WriteFile(large, std::string(lookup::kMaxVerifiedFileBytes + 1, 'x'));
    const struct {
        std::string path;
        std::string why;
    } unreadable[] = {
        {folder_ / "missing.fgp", "cannot be read: No such file or directory"},
        {folder, "not a regular file"},
        {fifo, "not a regular file"},
        {large, "larger than 64 KiB"},
    };
    for (const auto& c : unreadable) {
        SCOPED_TRACE(c.path);
        const lookup::GivenFileCheck check = Check(c.path, SigningA());
        EXPECT_FALSE(check.file);
        EXPECT_EQ(check.refusal, GivenFileRefusal::Unreadable);
        EXPECT_EQ(check.why, c.why);
    }
    // A signature that is a FIFO does not hold the check up either.
    const lookup::GivenFileCheck fifoSignature =
        lookup::CheckGivenFile(Give(M().data, nullptr), fifo, SigningA(), nullptr);
    EXPECT_EQ(fifoSignature.refusal, GivenFileRefusal::NoSignature);
}

TEST_F(GivenFileTest, IsNotOlderThanAFileSeenAndIsRememberedOnceShown) {
    const std::string stateFolder = folder_ / "state";
    lookup::FreshnessState state(stateFolder, {M().keyA});
    const std::string path = Give(M().data, "a.sig");

    const lookup::GivenFileCheck first = Check(path, SigningA(), &state);
    ASSERT_TRUE(first.file) << first.why;
    // Checking changes nothing; recording does.
    EXPECT_EQ(state.NewestSeen(M().keyA.keyId), std::nullopt);
    EXPECT_TRUE(lookup::RecordGivenFile(*first.file, path, state).empty());
    EXPECT_EQ(state.NewestSeen(M().keyA.keyId), M().stamp);
    const std::optional<lookup::VerifiedFile> last = state.LastVerifiedFile();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->data, M().data);
    EXPECT_EQ(last->server, path);
    // The same file again is no replay.
    EXPECT_TRUE(Check(path, SigningA(), &state).file);

    // Once a newer file of the key has been seen, this one is played back.
    ASSERT_EQ(state.RecordAccepted(M().keyA.keyId, M().stamp + 60), std::nullopt);
    const lookup::GivenFileCheck replayed = Check(path, SigningA(), &state);
    EXPECT_FALSE(replayed.file);
    EXPECT_EQ(replayed.refusal, GivenFileRefusal::OlderThanSeen);
    EXPECT_EQ(replayed.why, "signature: older than a file already seen");
}

}  // namespace
