// The signature check against keys and signatures that Debian's minisign makes while the
// tests run; the tests change them only as an attacker or a careless server would.
#include "lookup/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lookup/build_settings.h"
#include "tests/support/minisign_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"

namespace {

using testsupport::Ran;
using testsupport::ReadFile;
using testsupport::RunProgram;
namespace ms = lookup::minisign;
using ms::Verdict;
using std::chrono::sys_seconds;

// Sixty-four bits wide because the age tests multiply it: 100000 * kDay is 8,640,000,000 seconds,
// more than 32 bits hold.
constexpr std::int64_t kDay = 24 * 60 * 60;

// Splits at LF only, so the CR of a CRLF file stays at the end of its line. A final LF adds no
// empty line after it: "a\nb\n" gives two lines, and so does "a\nb".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Puts end after every line, the last one too, so Joined(Lines(text)) gives back the same bytes
// when text ends in an LF. The tests rely on this to rebuild a signature file in which one line
// alone differs.
std::string Joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// Base64 through libsodium, to change a byte inside a key or signature line.
std::string Decoded(const std::string& base64) {
    // Base64 text is longer than the bytes it stands for, so a buffer of the text's size is large
    // enough; it is cut to the real size after decoding.
    std::string bytes(base64.size(), '\0');
    std::size_t size = 0;
    // The first nullptr means no character is skipped, the second that the whole text must decode.
    // Any failure gives an empty string, on which the at() calls in WithByte and Flipped then
    // throw.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          base64.data(), base64.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    bytes.resize(size);
    return bytes;
}

std::string Encoded(const std::string& bytes) {
    // The length libsodium gives counts the NUL that sodium_bin2base64 writes at the end, so the
    // buffer is one character longer than the text until pop_back below.
    std::string base64(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                       '\0');
    sodium_bin2base64(base64.data(), base64.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    base64.pop_back();  // the NUL
    return base64;
}

// The index counts decoded bytes, not characters. Because the result is encoded afresh, it is
// still well-formed base64 of the same length, and a refusal must come from the byte's value
// rather than from broken text.
std::string WithByte(const std::string& base64, std::size_t index, char byte) {
    std::string bytes = Decoded(base64);
    bytes.at(index) = byte;
    return Encoded(bytes);
}

// Changes the lowest bit only, so the new byte surely differs from the old one whatever minisign
// happened to write there.
std::string Flipped(const std::string& base64, std::size_t index) {
    const std::string bytes = Decoded(base64);
    return WithByte(base64, index, char(bytes.at(index) ^ 0x01));
}

// Keys, a file and its signatures, made once by minisign for the whole suite.
struct Material {
    // Must stay declared before folder, which is a reference into this object: members are
    // initialised in the order of their declaration. The folder's path is also valid only while
    // this Material lives.
    testsupport::MinisignFolder minisign{"vashelo-minisign"};
    const std::filesystem::path& folder = minisign.Path();
    std::string pubA, pubB, pubC;  // whole minisign.pub files
    std::string keyA, keyB, keyC;  // their key lines
    std::string data;
    std::string prehashedA, legacyA, prehashedB, prehashedC, customCommentA;
    // The same bytes signed by key A under other names, or with comments that name a file.
    std::string draftA, draftLegacyA, fromFolderA, tabbedNameA, customNamesOtherA;
    std::string stampedComment;  // prehashedA's trusted comment, as minisign -V prints it
    std::string legacyComment;   // legacyA's
    std::int64_t stamp = 0;      // and its timestamp
};

// Every test in the suite reads one shared Material through M(), so tests must copy what they want
// to change, as Lines and the local data strings do. The helpers here supply a fixed clock and the
// plain signature check.
class MinisignTest : public testsupport::MinisignSuite<Material> {
protected:
    // Runs once before the suite's first test. Files come first, then keys, then signatures, since
    // each step reads what the one before wrote. Everything is collected in a local Material, and
    // an early return destroys it with material_ still unset, so no test ever sees one that is
    // half filled.
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready()) return;
        const auto made = [&](std::vector<std::string> args) { return m->minisign.Run(args); };
        // An address file as the site's server holds it: CRLF lines, Windows-1256 text.
        m->data =
            "http://kelmora.example/\r\n\xd3\xe1\xc7\xe3!\r\nm2\r\nm3\r\nhttp://b.example/\r\n";
        // The stream is a temporary, closed and flushed at the end of this statement, so the bytes
        // are on disk before minisign signs them. Binary mode keeps the CRLF ends and the bytes
        // over 0x7f as they are.
        std::ofstream(m->folder / "1.fgp", std::ios::binary) << m->data;
        // Has to come before the loop below: opening a stream on site/1.fgp does not create the
        // folder for it.
        std::filesystem::create_directory(m->folder / "site");
        for (const char* name : {"draft-lines.txt", "site/1.fgp", "1.fgp\tx"})
            std::ofstream(m->folder / name, std::ios::binary) << m->data;
        // Each later call is joined with &&, so after the first failure no further program is run
        // and ok stays false. -W makes keys without a password, which minisign would otherwise ask
        // for.
        bool ok = true;
        for (const char* name : {"a", "b", "c"})
            ok = ok && made({"-G", "-W", "-p", std::string(name) + ".pub", "-s",
                             std::string(name) + ".key"});
        // -x gives each signature a file of its own; by default they would go to a name made from
        // the signed file, and the several signatures of 1.fgp would overwrite one another. -l
        // asks for the legacy form, and -t replaces the trusted comment minisign would write by
        // itself.
        ok = ok && made({"-S", "-s", "a.key", "-m", "1.fgp", "-x", "prehashed_a"}) &&
             made({"-S", "-l", "-s", "a.key", "-m", "1.fgp", "-x", "legacy_a"}) &&
             made({"-S", "-s", "b.key", "-m", "1.fgp", "-x", "prehashed_b"}) &&
             made({"-S", "-s", "c.key", "-m", "1.fgp", "-x", "prehashed_c"}) &&
             made({"-S", "-s", "a.key", "-m", "1.fgp", "-x", "custom_a", "-t",
                   "address file of the week"}) &&
             made({"-S", "-s", "a.key", "-m", "draft-lines.txt", "-x", "draft_a"}) &&
             made({"-S", "-l", "-s", "a.key", "-m", "draft-lines.txt", "-x", "draft_legacy_a"}) &&
             made({"-S", "-s", "a.key", "-m", "site/1.fgp", "-x", "folder_a"}) &&
             made({"-S", "-s", "a.key", "-m", "1.fgp\tx", "-x", "tabbed_a"}) &&
             made({"-S", "-s", "a.key", "-m", "1.fgp", "-x", "custom_other_a", "-t",
                   "file:other.fgp"});
        if (!ok) return;
        m->pubA = ReadFile(m->folder / "a.pub");
        m->pubB = ReadFile(m->folder / "b.pub");
        m->pubC = ReadFile(m->folder / "c.pub");
        // The second line of a minisign.pub is the key; the first is its comment. at() throws if
        // the file is shorter than that, where [] would read past the end.
        m->keyA = Lines(m->pubA).at(1);
        m->keyB = Lines(m->pubB).at(1);
        m->keyC = Lines(m->pubC).at(1);
        m->prehashedA = ReadFile(m->folder / "prehashed_a");
        m->legacyA = ReadFile(m->folder / "legacy_a");
        m->prehashedB = ReadFile(m->folder / "prehashed_b");
        m->prehashedC = ReadFile(m->folder / "prehashed_c");
        m->customCommentA = ReadFile(m->folder / "custom_a");
        m->draftA = ReadFile(m->folder / "draft_a");
        m->draftLegacyA = ReadFile(m->folder / "draft_legacy_a");
        m->fromFolderA = ReadFile(m->folder / "folder_a");
        m->tabbedNameA = ReadFile(m->folder / "tabbed_a");
        m->customNamesOtherA = ReadFile(m->folder / "custom_other_a");
        // Lets minisign itself verify the signature and print its trusted comment, so the expected
        // text does not come from the parser under test. -Q limits the output to that comment.
        const auto trustedComment = [&](const char* signature) -> std::optional<std::string> {
            const Ran shown = RunProgram(
                {"minisign", "-V", "-Q", "-P", m->keyA, "-m", "1.fgp", "-x", signature}, m->folder);
            // Empty output counts as a failure too, because the next line cuts the final line feed
            // and needs a character to cut.
            if (shown.status != 0 || shown.out.empty()) return std::nullopt;
            return shown.out.substr(0, shown.out.size() - 1);
        };
        const std::optional<std::string> stamped = trustedComment("prehashed_a");
        const std::optional<std::string> legacy = trustedComment("legacy_a");
        if (!stamped || !legacy) return;
        m->stampedComment = *stamped;
        m->legacyComment = *legacy;
        // minisign writes "timestamp:<seconds>\tfile:..."; read here with sscanf, not our parser.
        long long stamp = 0;
        if (std::sscanf(m->stampedComment.c_str(), "timestamp:%lld\t", &stamp) != 1) return;
        // Copied from a long long because %lld needs exactly that type, while std::int64_t is
        // plain long on some platforms.
        m->stamp = stamp;
        // The last step on purpose: ownership passes to material_ only when every key, signature
        // and comment has been read.
        material_ = m.release();
    }
    // The moment at which prehashedA was signed, not the time of the run. Ages in the tests are
    // offsets from it, so the limits can be tested to the second however long the run takes.
    static sys_seconds Now() { return sys_seconds(std::chrono::seconds(M().stamp)); }

    // Verify takes no file name, so what this returns says nothing about the name in the trusted
    // comment; VerifyFile is called directly where that matters. A maxAgeDays of 0 sets no limit
    // on age.
    static Verdict Check(const std::string& data, const std::string& signature,
                         const std::string& keyList, sys_seconds now = Now(), int maxAgeDays = 0) {
        const std::optional<std::vector<ms::PublicKey>> keys = ms::ParsePublicKeys(keyList);
        // This records a failure and carries on, so the call below falls back to an empty key list
        // instead of reading an optional without a value.
        EXPECT_TRUE(keys) << "bad key list in the test: " << keyList;
        return ms::Verify(data, signature, keys.value_or(std::vector<ms::PublicKey>{}), now,
                          maxAgeDays);
    }
};

// minisign.pub's comment shows the key id as a hexadecimal number (no leading zeros) whose
// bytes, lowest first, are the key id's.
std::uint64_t KeyIdNumber(const ms::KeyId& id) {
    std::uint64_t number = 0;
    // Going backwards makes the last byte the highest. An id of 34 12 followed by six zero bytes
    // becomes 0x1234, the number minisign would show for it. Eight bytes fill the 64 bits exactly.
    for (auto it = id.rbegin(); it != id.rend(); ++it) number = number << 8 | *it;
    return number;
}

TEST_F(MinisignTest, ReadsTheKeyAndSignatureFieldsMinisignWrote) {
    const std::optional<ms::PublicKey> key = ms::ParsePublicKey(M().keyA);
    ASSERT_TRUE(key);
    const std::string comment = Lines(M().pubA).at(0);
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_EQ(comment.substr(0, prefix.size()), prefix);
    // Compared as numbers, since the comment may have fewer than 16 digits when the id's highest
    // byte is small.
    EXPECT_EQ(std::stoull(comment.substr(prefix.size()), nullptr, 16), KeyIdNumber(key->keyId));

    // The file is a pointer to a member of Material, so the table names a field without copying
    // the text; M().*row.file reads it from the shared Material.
    struct Row {
        const char* name;
        const std::string Material::*file;
        ms::Signature::Form form;
        std::string trustedComment;
    };
    const Row rows[] = {
        {"prehashed", &Material::prehashedA, ms::Signature::Form::Prehashed, M().stampedComment},
        {"legacy", &Material::legacyA, ms::Signature::Form::Legacy, M().legacyComment},
        {"custom comment", &Material::customCommentA, ms::Signature::Form::Prehashed,
         "address file of the week"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<ms::Signature> parsed = ms::ParseSignature(M().*row.file);
        // Stops the test if nothing was parsed, because the lines below read through the optional.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->form, row.form);
        EXPECT_EQ(parsed->keyId, key->keyId);
        EXPECT_EQ(parsed->untrustedComment, "signature from minisign secret key");
        EXPECT_EQ(parsed->trustedComment, row.trustedComment);
    }
    EXPECT_EQ(ms::TrustedTimestamp(M().stampedComment), M().stamp);
    // A comment set with -t carries no timestamp, and that must be told apart from a timestamp of
    // 0.
    EXPECT_EQ(ms::TrustedTimestamp("address file of the week"), std::nullopt);
}

// A key line decodes to 42 bytes: two for the algorithm, eight for the key id and 32 for the key.
// Cutting both keys at byte 10 therefore joins the id of one to the key of the other.
TEST_F(MinisignTest, AcceptsOnlyTheTrustedKeys) {
    // keyA's id with keyC's Ed25519 key: the id alone must not vouch for anything.
    const std::string impostor =
        Encoded(Decoded(M().keyA).substr(0, 10) + Decoded(M().keyC).substr(10));
    struct Row {
        const char* name;
        const std::string Material::*signature;
        std::string keys;
        Verdict expected;
    };
    // UnknownKey means that no listed key has the signature's id, BadSignature that the id was
    // found but the key does not fit. The last row needs the check to go on to the next key with
    // the same id after one has failed, so an id must not be treated as unique.
    const Row rows[] = {
        {"prehashed", &Material::prehashedA, M().keyA, Verdict::Valid},
        {"legacy", &Material::legacyA, M().keyA, Verdict::Valid},
        {"custom trusted comment", &Material::customCommentA, M().keyA, Verdict::Valid},
        {"another key", &Material::prehashedC, M().keyA, Verdict::UnknownKey},
        {"no keys", &Material::prehashedA, "", Verdict::UnknownKey},
        {"rollover: by the second", &Material::prehashedB, M().keyA + ";" + M().keyB,
         Verdict::Valid},
        {"rollover: by the first", &Material::prehashedA, M().keyA + ";" + M().keyB,
         Verdict::Valid},
        {"rollover: by neither", &Material::prehashedC, M().keyA + ";" + M().keyB,
         Verdict::UnknownKey},
        {"old key dropped", &Material::prehashedA, M().keyB, Verdict::UnknownKey},
        {"known id, other key", &Material::prehashedA, impostor, Verdict::BadSignature},
        {"known id, other key, legacy", &Material::legacyA, impostor, Verdict::BadSignature},
        {"same id twice, right one second", &Material::prehashedA, impostor + ";" + M().keyA,
         Verdict::Valid},
    };
    // Compares the verdicts' names, so a failure prints a readable word. Making one side a
    // std::string compares the characters and not two pointers.
    for (const Row& row : rows)
        EXPECT_EQ(ms::VerdictName(Check(M().data, M().*row.signature, row.keys)),
                  std::string(ms::VerdictName(row.expected)))
            << row.name;
}

// What an attacker or a careless server changes on the way; line 0 to 3 of the signature.
TEST_F(MinisignTest, RefusesWhatWasChanged) {
    using Edit = std::function<void(std::string & data, std::vector<std::string> & lines)>;
    // An edit gets the file's bytes and the signature's four lines by reference: untrusted
    // comment, signature, trusted comment, global signature. Most edits touch just one of the two
    // arguments.
    struct Row {
        const char* name;
        Edit edit;
        Verdict expected;
    };
    const Row rows[] = {
        {"nothing changed", [](auto&, auto&) {}, Verdict::Valid},
        {"untrusted comment changed (covered by nothing)",
         [](auto&, auto& l) { l[0] = "untrusted comment: anything at all"; }, Verdict::Valid},
        {"first byte of the file", [](auto& d, auto&) { d[0] = 'H'; }, Verdict::BadSignature},
        {"a byte in the middle", [](auto& d, auto&) { d[30] ^= 0x20; }, Verdict::BadSignature},
        {"last byte of the file", [](auto& d, auto&) { d.back() = ' '; }, Verdict::BadSignature},
        {"a byte appended", [](auto& d, auto&) { d += '\n'; }, Verdict::BadSignature},
        {"the last byte cut", [](auto& d, auto&) { d.pop_back(); }, Verdict::BadSignature},
        {"empty file", [](auto& d, auto&) { d.clear(); }, Verdict::BadSignature},
        {"trusted comment changed", [](auto&, auto& l) { l[2] += "x"; },
         Verdict::BadGlobalSignature},
        {"trusted comment's first byte",
         [](auto&, auto& l) { l[2][17] = l[2][17] == 'a' ? 'b' : 'a'; },
         Verdict::BadGlobalSignature},
        {"signature's first byte", [](auto&, auto& l) { l[1] = Flipped(l[1], 10); },
         Verdict::BadSignature},
        {"signature's last byte", [](auto&, auto& l) { l[1] = Flipped(l[1], 73); },
         Verdict::BadSignature},
        {"key id", [](auto&, auto& l) { l[1] = Flipped(l[1], 2); }, Verdict::UnknownKey},
        {"global signature's first byte", [](auto&, auto& l) { l[3] = Flipped(l[3], 0); },
         Verdict::BadGlobalSignature},
        {"global signature's last byte", [](auto&, auto& l) { l[3] = Flipped(l[3], 63); },
         Verdict::BadGlobalSignature},
        // The signature is taken as the other form: over the hash where it was over the
        // bytes, or the reverse.
        {"form swapped",
         [](auto&, auto& l) {
             // The second algorithm byte tells the forms apart: "ED" is prehashed, "Ed" legacy.
             // Changing it leaves the line well formed, so the refusal has to come from the
             // signature not fitting, not from the parser.
             const char form = Decoded(l[1]).at(1);
             l[1] = WithByte(l[1], 1, form == 'D' ? 'd' : 'D');
         },
         Verdict::BadSignature},
    };
    // Every edit is tried on both forms with the same expected verdict. The first row is the
    // control: it shows that taking the file apart and joining it again does no harm by itself.
    for (const std::string Material::*signature : {&Material::prehashedA, &Material::legacyA}) {
        for (const Row& row : rows) {
            // Fresh copies for each row, so that edits do not add up and the shared Material stays
            // as it was.
            std::string data = M().data;
            std::vector<std::string> lines = Lines(M().*signature);
            // Has to hold before the edit runs, since the edits index up to l[3] without a check
            // of their own.
            ASSERT_EQ(lines.size(), 4u);
            row.edit(data, lines);
            EXPECT_STREQ(ms::VerdictName(Check(data, Joined(lines), M().keyA)),
                         ms::VerdictName(row.expected))
                << row.name << (signature == &Material::legacyA ? " (legacy)" : " (prehashed)");
        }
    }
    // The global signature of another signature by the same key, with its trusted comment.
    std::vector<std::string> mixed = Lines(M().prehashedA);
    const std::vector<std::string> legacy = Lines(M().legacyA);
    mixed[2] = legacy[2];
    mixed[3] = legacy[3];
    EXPECT_EQ(Check(M().data, Joined(mixed), M().keyA), Verdict::BadGlobalSignature);
}

TEST_F(MinisignTest, ReadsOnlyTheFormMinisignWrites) {
    const std::string good = M().prehashedA;
    const std::vector<std::string> l = Lines(good);
    const std::string blob = Decoded(l[1]);
    // Replaces one line and ends all four with LF. A test that wants another line end adds it to
    // the line: l[0] + "\r" comes out as CRLF on that line alone.
    const auto with = [&](std::size_t index, std::string line) {
        std::vector<std::string> lines = l;
        lines.at(index) = std::move(line);
        return Joined(lines);
    };
    // The padding goes into the untrusted comment because no signature covers it, so the file
    // still verifies. If good had 300 bytes, 3796 would be added to reach 4096; one more makes the
    // TooLarge row.
    const std::string nearlyAtLimit = with(0, l[0] + std::string(4096 - good.size(), 'x'));
    struct Row {
        const char* name;
        std::string file;
        Verdict expected;
    };
    // A line may end in LF or CRLF, even mixed, and the last line may have no end at all; a CR
    // anywhere else is refused. The size is judged before the form: the row far over the limit has
    // too many lines as well, yet gives TooLarge. The 74 signature bytes encode to 100 characters
    // with one '=', the 64 global ones to 88 with two, which is why the padding rows cut one and
    // two. The CRLF text is four bytes longer than good, so good.size() + 2 leaves off just its
    // last CRLF.
    const Row rows[] = {
        {"as written", good, Verdict::Valid},
        {"CRLF line ends", Joined(l, "\r\n"), Verdict::Valid},
        {"no line end after the last line", good.substr(0, good.size() - 1), Verdict::Valid},
        {"CRLF, none after the last line", Joined(l, "\r\n").substr(0, good.size() + 2),
         Verdict::Valid},
        {"a CR and no LF after the last line", good.substr(0, good.size() - 1) + "\r",
         Verdict::Malformed},
        {"exactly the size limit", nearlyAtLimit, Verdict::Valid},
        {"one byte over the size limit", with(0, l[0] + std::string(4097 - good.size(), 'x')),
         Verdict::TooLarge},
        {"far over the size limit", good + std::string(1 << 20, '\n'), Verdict::TooLarge},
        {"empty", "", Verdict::Malformed},
        {"one line feed", "\n", Verdict::Malformed},
        {"only the first line", l[0] + "\n", Verdict::Malformed},
        {"two lines", Joined({l[0], l[1]}), Verdict::Malformed},
        {"three lines", Joined({l[0], l[1], l[2]}), Verdict::Malformed},
        {"cut inside the last line", good.substr(0, good.size() - 10), Verdict::Malformed},
        {"cut inside the signature line", good.substr(0, l[0].size() + 1 + 50), Verdict::Malformed},
        {"a fifth line", good + "extra\n", Verdict::Malformed},
        {"an empty line after", good + "\n", Verdict::Malformed},
        {"the signature twice", good + good, Verdict::Malformed},
        {"an empty line before", "\n" + good, Verdict::Malformed},
        {"lone CR line ends", Joined(l, "\r"), Verdict::Malformed},
        {"CR CR LF", with(0, l[0] + "\r\r"), Verdict::Malformed},
        {"CRLF on one line, LF on the rest", with(0, l[0] + "\r"), Verdict::Valid},
        {"CR inside the trusted comment", with(2, "trusted comment: a\rb"), Verdict::Malformed},
        {"NUL in the untrusted comment", with(0, l[0] + std::string(1, '\0')), Verdict::Malformed},
        {"NUL in the trusted comment", with(2, l[2] + std::string(1, '\0')), Verdict::Malformed},
        {"byte order mark", "\xef\xbb\xbf" + good, Verdict::Malformed},
        {"untrusted prefix capitalised", with(0, "U" + l[0].substr(1)), Verdict::Malformed},
        {"untrusted prefix without its space", with(0, "untrusted comment:x"), Verdict::Malformed},
        {"no untrusted comment line", Joined({l[1], l[2], l[3]}), Verdict::Malformed},
        {"trusted prefix capitalised", with(2, "T" + l[2].substr(1)), Verdict::Malformed},
        {"trusted prefix without its space", with(2, "trusted comment:" + l[2].substr(17)),
         Verdict::Malformed},
        {"comments swapped", Joined({l[2], l[1], l[0], l[3]}), Verdict::Malformed},
        {"bad base64 in the signature", with(1, l[1].substr(0, 20) + "!" + l[1].substr(21)),
         Verdict::Malformed},
        {"bad base64 in the global signature", with(3, "*" + l[3].substr(1)), Verdict::Malformed},
        // libsodium's decoder alone takes any byte over 0x7f for '/'.
        {"a byte over 0x7f in the signature",
         with(1, l[1].substr(0, 20) + "\xff" + l[1].substr(21)), Verdict::Malformed},
        {"a byte over 0x7f in the global signature",
         with(3, l[3].substr(0, 20) + "\xaf" + l[3].substr(21)), Verdict::Malformed},
        {"signature without padding", with(1, l[1].substr(0, l[1].size() - 1)), Verdict::Malformed},
        {"global signature without padding", with(3, l[3].substr(0, l[3].size() - 2)),
         Verdict::Malformed},
        {"global signature with a pad too many", with(3, l[3] + "="), Verdict::Malformed},
        // The last character carries 4 bits of the last byte and 2 that must be 0.
        {"stray bits before the padding",
         with(1, l[1].substr(0, l[1].size() - 2) + char(l[1][l[1].size() - 2] ^ 1) + "="),
         Verdict::Malformed},
        {"space after the signature", with(1, l[1] + " "), Verdict::Malformed},
        {"space inside the signature", with(1, l[1].substr(0, 8) + " " + l[1].substr(8)),
         Verdict::Malformed},
        {"global signature on the signature line", with(1, l[3]), Verdict::Malformed},
        {"signature a byte short", with(1, Encoded(blob.substr(0, blob.size() - 1))),
         Verdict::Malformed},
        {"signature a byte long", with(1, Encoded(blob + "x")), Verdict::Malformed},
        {"global signature a byte short", with(3, Encoded(Decoded(l[3]).substr(1))),
         Verdict::Malformed},
        {"algorithm \"EX\"", with(1, WithByte(l[1], 1, 'X')), Verdict::Malformed},
        {"algorithm \"ed\"", with(1, WithByte(l[1], 0, 'e')), Verdict::Malformed},
        {"algorithm \"\\0D\"", with(1, WithByte(l[1], 0, '\0')), Verdict::Malformed},
        {"a public key file", M().pubA, Verdict::Malformed},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(ms::VerdictName(Check(M().data, row.file, M().keyA)),
                     ms::VerdictName(row.expected))
            << row.name;
        // The parser and the check agree on what is well formed.
        if (row.expected == Verdict::Malformed) {
            // Only the Malformed rows are put to the parser here; the TooLarge ones are judged
            // through Verify alone.
            EXPECT_FALSE(ms::ParseSignature(row.file)) << row.name;
        }
    }
    // Ties the 4096 written out above to the library's constant, so that a changed limit shows up
    // here and not only as odd verdicts in the table.
    EXPECT_EQ(nearlyAtLimit.size(), ms::kMaxSignatureFileBytes);
}

TEST_F(MinisignTest, RefusesOldAndFutureSignaturesWhenAskedTo) {
    // The offset is in seconds after the signing; a negative one stands for a clock that runs
    // behind it.
    const auto at = [&](std::int64_t offset) { return Now() + std::chrono::seconds(offset); };
    struct Row {
        const char* name;
        const std::string Material::*signature;
        sys_seconds now;
        int maxAgeDays;
        Verdict expected;
    };
    // Both limits are inclusive. With 7 days, an age of 604800 seconds passes and 604801 is
    // TooOld; a signature may be 86400 seconds ahead of the clock, but not 86401. A maximum of 0
    // switches off all three age verdicts, so even a comment without a timestamp passes, while any
    // other maximum requires one.
    const Row rows[] = {
        {"no limit, signed long ago", &Material::prehashedA, at(100000 * kDay), 0, Verdict::Valid},
        {"no limit, signed later", &Material::prehashedA, at(-1000 * kDay), 0, Verdict::Valid},
        {"no limit, no timestamp", &Material::customCommentA, at(0), 0, Verdict::Valid},
        {"fresh", &Material::prehashedA, at(3 * kDay), 7, Verdict::Valid},
        {"fresh, legacy", &Material::legacyA, at(3 * kDay), 7, Verdict::Valid},
        {"just now", &Material::prehashedA, at(0), 1, Verdict::Valid},
        {"exactly the maximum age", &Material::prehashedA, at(7 * kDay), 7, Verdict::Valid},
        {"a second over it", &Material::prehashedA, at(7 * kDay + 1), 7, Verdict::TooOld},
        {"replayed a year on", &Material::prehashedA, at(365 * kDay), 30, Verdict::TooOld},
        {"replayed a year on, legacy", &Material::legacyA, at(365 * kDay), 30, Verdict::TooOld},
        {"a day ahead of the clock", &Material::prehashedA, at(-kDay), 7, Verdict::Valid},
        {"a second more", &Material::prehashedA, at(-kDay - 1), 7, Verdict::FromTheFuture},
        {"a year ahead", &Material::prehashedA, at(-365 * kDay), 7, Verdict::FromTheFuture},
        {"no timestamp", &Material::customCommentA, at(0), 7, Verdict::NoTimestamp},
    };
    for (const Row& row : rows)
        EXPECT_STREQ(
            ms::VerdictName(Check(M().data, M().*row.signature, M().keyA, row.now, row.maxAgeDays)),
            ms::VerdictName(row.expected))
            << row.name;

    // A signature that does not verify is refused for that, before its age is looked at.
    std::vector<std::string> lines = Lines(M().prehashedA);
    lines[2] += "x";
    // At 365 days with a limit of 7 an intact signature would be TooOld, so these two calls fail
    // if the age is ever judged first. That order matters because the timestamp is only proven
    // once the global signature has verified.
    EXPECT_EQ(Check(M().data, Joined(lines), M().keyA, at(365 * kDay), 7),
              Verdict::BadGlobalSignature);
    EXPECT_EQ(Check(M().data + "x", M().prehashedA, M().keyA, at(365 * kDay), 7),
              Verdict::BadSignature);
}

// A file is served as 1.fgp; a signature the site made for another of its files, by the
// same key, must not pass for it.
TEST_F(MinisignTest, BindsTheSignatureToTheServedFileName) {
    const auto at = [&](std::int64_t offset) { return Now() + std::chrono::seconds(offset); };
    struct Row {
        const char* name;
        const std::string Material::*signature;
        std::string servedName;
        sys_seconds now;
        int maxAgeDays;
        Verdict expected;
        std::optional<std::string> fileName;  // as the result gives it back
        bool stamped;                         // whether it gives back minisign's timestamp
    };
    // The name must be equal to the served one as a whole: "1.fgp\tx" is another file although it
    // starts the same. minisign writes the name without its folder, so site/1.fgp passes as 1.fgp.
    // A comment that names no file is accepted and gives back no name, so this check refuses a
    // wrong name but does not demand one.
    const Row rows[] = {
        {"signed as 1.fgp", &Material::prehashedA, "1.fgp", at(0), 0, Verdict::Valid, "1.fgp",
         true},
        {"signed as 1.fgp, legacy", &Material::legacyA, "1.fgp", at(0), 0, Verdict::Valid, "1.fgp",
         true},
        {"signed as 1.fgp from another folder", &Material::fromFolderA, "1.fgp", at(0), 0,
         Verdict::Valid, "1.fgp", true},
        {"signed as a draft", &Material::draftA, "1.fgp", at(0), 0, Verdict::NamesAnotherFile,
         "draft-lines.txt", true},
        {"signed as a draft, legacy", &Material::draftLegacyA, "1.fgp", at(0), 0,
         Verdict::NamesAnotherFile, "draft-lines.txt", true},
        {"signed as a draft, within the maximum age", &Material::draftA, "1.fgp", at(kDay), 7,
         Verdict::NamesAnotherFile, "draft-lines.txt", true},
        // The name is taken before the age: the file is the wrong one whatever its date.
        {"signed as a draft, too old as well", &Material::draftA, "1.fgp", at(30 * kDay), 7,
         Verdict::NamesAnotherFile, "draft-lines.txt", true},
        {"a name that starts as 1.fgp", &Material::tabbedNameA, "1.fgp", at(0), 0,
         Verdict::NamesAnotherFile, "1.fgp\tx", true},
        {"served under the draft's name", &Material::draftA, "draft-lines.txt", at(0), 0,
         Verdict::Valid, "draft-lines.txt", true},
        {"a comment naming no file", &Material::customCommentA, "1.fgp", at(0), 0, Verdict::Valid,
         std::nullopt, false},
        {"a comment naming another file", &Material::customNamesOtherA, "1.fgp", at(0), 0,
         Verdict::NamesAnotherFile, "other.fgp", false},
        {"signed as 1.fgp, too old", &Material::prehashedA, "1.fgp", at(8 * kDay), 7,
         Verdict::TooOld, "1.fgp", true},
    };
    // Kept in a variable because the spans below point at it without owning it; value() throws at
    // once if the key cannot be parsed.
    const ms::PublicKey key = ms::ParsePublicKey(M().keyA).value();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ms::Verification got =
            ms::VerifyFile(row.servedName, M().data, M().*row.signature,
                           std::span<const ms::PublicKey>(&key, 1), row.now, row.maxAgeDays);
        EXPECT_STREQ(ms::VerdictName(got.verdict), ms::VerdictName(row.expected));
        // Expected on every row, including the refused ones: the key id is reported whatever the
        // later checks on age and name decide.
        EXPECT_EQ(got.keyId, key.keyId);
        EXPECT_EQ(got.fileName, row.fileName);
        EXPECT_EQ(got.timestamp,
                  row.stamped ? std::optional<std::int64_t>(M().stamp) : std::nullopt);
        // Verify, as the callers before the name check had it, takes any name.
        if (row.expected == Verdict::NamesAnotherFile) {
            // The age limit is passed as 0, not as the row's own. The draft that is 30 days old
            // would otherwise give TooOld, and the row would no longer show that the name is the
            // one thing wrong.
            EXPECT_EQ(Check(M().data, M().*row.signature, M().keyA, row.now, 0), Verdict::Valid);
        }
    }

    // What does not verify says nothing of time or name, only the key id it claims.
    const ms::Verification changed = ms::VerifyFile(
        "1.fgp", M().data + "x", M().prehashedA, std::span<const ms::PublicKey>(&key, 1), Now(), 0);
    // The data has one byte too many, so the trusted comment is not vouched for, and its time and
    // name are held back even though they could be read.
    EXPECT_EQ(changed.verdict, Verdict::BadSignature);
    EXPECT_EQ(changed.keyId, key.keyId);
    EXPECT_FALSE(changed.timestamp);
    EXPECT_FALSE(changed.fileName);
    const ms::Verification stranger = ms::VerifyFile(
        "1.fgp", M().data, M().prehashedC, std::span<const ms::PublicKey>(&key, 1), Now(), 0);
    EXPECT_EQ(stranger.verdict, Verdict::UnknownKey);
    // The id comes out of the signature itself, since key C is not among the keys given. It says
    // which key the signature claims, not that the claim is true.
    EXPECT_EQ(stranger.keyId, ms::ParsePublicKey(M().keyC)->keyId);
    EXPECT_FALSE(stranger.fileName);
}

// Plain parsing, so this needs neither minisign nor the shared Material and is a TEST of its own.
TEST(SignedFileNameTest, ReadsTheNameMinisignWritesIntoTheTrustedComment) {
    using Form = ms::Signature::Form;
    struct Row {
        const char* comment;
        Form form;
        std::optional<std::string> expected;
    };
    // "file:" counts only at the start of the comment or right after a tab, in lower case, so
    // "profile:1.fgp" and a space before it give nothing. The name then runs to the end of the
    // comment, tabs included, and for a prehashed signature one closing "\thashed" is taken off:
    // "file:a\tb.fgp\thashed" gives "a\tb.fgp". An empty name after "file:" is a result of its
    // own, different from no name at all.
    const Row rows[] = {
        {"timestamp:1798737768\tfile:1.fgp\thashed", Form::Prehashed, "1.fgp"},
        {"timestamp:1798737768\tfile:1.fgp", Form::Legacy, "1.fgp"},
        // Older minisign wrote no "hashed" for either form.
        {"timestamp:1798737768\tfile:1.fgp", Form::Prehashed, "1.fgp"},
        // Only a prehashed signature ends in "hashed"; a legacy one keeps it as its name.
        {"timestamp:1\tfile:1.fgp\thashed", Form::Legacy, "1.fgp\thashed"},
        {"timestamp:1\tfile:a\tb.fgp\thashed", Form::Prehashed, "a\tb.fgp"},
        {"file:1.fgp", Form::Prehashed, "1.fgp"},
        {"file:", Form::Prehashed, ""},
        {"timestamp:1\tfile:", Form::Legacy, ""},
        {"timestamp:1\tfile:\thashed", Form::Prehashed, ""},
        {"timestamp:1798737768", Form::Prehashed, std::nullopt},
        {"address file of the week", Form::Prehashed, std::nullopt},
        {"", Form::Prehashed, std::nullopt},
        {"profile:1.fgp", Form::Prehashed, std::nullopt},
        {"timestamp:1 file:1.fgp", Form::Prehashed, std::nullopt},
        {"timestamp:1\tFile:1.fgp", Form::Prehashed, std::nullopt},
        {"note\tfile:draft.txt", Form::Legacy, "draft.txt"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ms::SignedFileName(row.comment, row.form), row.expected) << row.comment;
}

// Each byte string must have exactly one accepted spelling, so what is decoded and encoded again
// gives the same text. The second loop checks that for the rows that decode.
TEST(Base64TextTest, TakesOnlyTheSpellingItWrites) {
    struct Row {
        std::string text;
        std::size_t maxBytes;
        std::optional<std::string> expected;
    };
    // "A" is 0x41, which splits into 010000 and 01 followed by four zero bits, so "QQ==". "QR=="
    // would carry the same byte with a 1 among the spare bits and is refused as a second spelling.
    // 0xd1 is 'Q' with its top bit set. The limit counts decoded bytes: "QUJD" passes with 3 and
    // fails with 2.
    const Row rows[] = {
        {"", 0, ""},
        {"QQ==", 1, "A"},
        {"QUI=", 2, "AB"},
        {"QUJD", 3, "ABC"},
        {"QUJD", 2, std::nullopt},  // over the limit
        {"QQ=", 4, std::nullopt},
        {"QQ", 4, std::nullopt},
        {"QR==", 4, std::nullopt},  // bits left over
        {"QQ==\n", 4, std::nullopt},
        {" QQ==", 4, std::nullopt},
        {"Q\xd1==", 4, std::nullopt},
        {"QQ==QQ==", 4, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ms::DecodeBase64Text(row.text, row.maxBytes), row.expected) << row.text;
    for (const Row& row : rows)
        if (row.expected) {
            EXPECT_EQ(ms::EncodeBase64(*row.expected), row.text);
        }
    // Eighteen nines are read, while the 19 digits of 1999999999999999999 are refused although a
    // 64-bit integer could hold them: the limit lies below that of the type. A sign, a space, a
    // hexadecimal prefix or trailing letters refuse the whole text instead of being skipped.
    EXPECT_EQ(ms::ParseSeconds("1798737768"), 1798737768);
    EXPECT_EQ(ms::ParseSeconds("999999999999999999"), 999999999999999999);
    for (const char* bad : {"", "1999999999999999999", "-1", "+1", "1 ", "0x10", "12a"})
        EXPECT_EQ(ms::ParseSeconds(bad), std::nullopt) << "'" << bad << "'";
}

TEST_F(MinisignTest, ShowsKeyIdsAsMinisignDoes) {
    for (const std::string Material::*pub : {&Material::pubA, &Material::pubB, &Material::pubC}) {
        const std::vector<std::string> lines = Lines(M().*pub);
        const ms::KeyId id = ms::ParsePublicKey(lines.at(1)).value().keyId;
        // minisign writes the id without leading zeros; ours always has 16 digits.
        std::string shown = lines.at(0).substr(lines.at(0).rfind(' ') + 1);
        // Fills up to 16 digits, so an id shown as 3F2A becomes twelve zeros and 3F2A. The
        // subtraction cannot go below zero while the id is a 64-bit number, which has at most 16
        // hexadecimal digits.
        shown.insert(0, 16 - shown.size(), '0');
        EXPECT_EQ(ms::KeyIdText(id), shown);
        EXPECT_EQ(ms::ParseKeyIdText(shown), id);
        std::string lower = shown;
        // The library writes capitals but reads either case, so an id typed in small letters must
        // give the same key id.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(ms::ParseKeyIdText(lower), id);
    }
    // The first is empty, the next two have 15 and 17 digits. The last three have the right
    // length, so it takes a check of each character to refuse them; number parsing in the manner
    // of strtoull would let the leading space and the "0x" through.
    for (const char* bad : {"", "0123456789ABCDE", "0123456789ABCDEF0", "0123456789ABCDEG",
                            " 123456789ABCDEF", "0x23456789ABCDEF"})
        EXPECT_EQ(ms::ParseKeyIdText(bad), std::nullopt) << "'" << bad << "'";
}

// Runs the configure step's check on the settings (cmake/AddressKeys.cmake) by itself.
bool ConfigureAccepts(const std::string& keys, const std::string& maxAgeDays = "0") {
    // CMake needs the -D settings before -P, or the script would run without them. Any exit status
    // but 0 counts as refused, whatever the reason.
    return RunProgram({VASHELO_CMAKE_COMMAND, "-DVASHELO_ADDRESS_KEYS=" + keys,
                       "-DVASHELO_ADDRESS_MAX_AGE_DAYS=" + maxAgeDays, "-P",
                       VASHELO_ADDRESS_SETTINGS_CHECK})
               .status == 0;
}

// Each row is put both to ParsePublicKeys and to the CMake script, which must agree. If they
// drifted apart, a build could be configured with a key list that the library then refuses, or the
// reverse.
TEST_F(MinisignTest, ParsesKeyListsStrictlyAsTheConfigureStepDoes) {
    const std::string& a = M().keyA;
    const std::string& b = M().keyB;
    const std::string& c = M().keyC;
    struct Row {
        const char* name;
        std::string list;
        std::optional<std::vector<std::string>> expected;  // the keys, none if refused
    };
    using Keys = std::vector<std::string>;
    // The empty string is a valid list without keys, but once there is a ';' each entry must be a
    // whole key. Order and repeats are kept. A key's 42 bytes fill 56 characters exactly, so a key
    // line has no padding and "=" at its end is refused. Keys take the algorithm "Ed" only, even
    // though signatures may also say "ED".
    const Row rows[] = {
        {"empty: no keys", "", Keys{}},
        {"one", a, Keys{a}},
        {"two", a + ";" + b, Keys{a, b}},
        {"three", c + ";" + a + ";" + b, Keys{c, a, b}},
        {"the same twice", a + ";" + a, Keys{a, a}},
        {"a ';' after", a + ";", std::nullopt},
        {"a ';' before", ";" + a, std::nullopt},
        {"only ';'", ";", std::nullopt},
        {"an empty entry", a + ";;" + b, std::nullopt},
        {"one entry malformed", a + ";" + b.substr(1), std::nullopt},
        {"a space after ';'", a + "; " + b, std::nullopt},
        {"a space before", " " + a, std::nullopt},
        {"a line end after", a + "\n", std::nullopt},
        {"a character short", a.substr(0, a.size() - 1), std::nullopt},
        {"a character long", a + "A", std::nullopt},
        {"padded", a + "=", std::nullopt},
        {"not base64", a.substr(0, 10) + "!" + a.substr(11), std::nullopt},
        {"a byte over 0x7f", a.substr(0, 10) + "\x80" + a.substr(11), std::nullopt},
        {"algorithm \"ED\"", WithByte(a, 1, 'D'), std::nullopt},
        {"algorithm \"Ee\"", WithByte(a, 1, 'e'), std::nullopt},
        {"lower case", "r" + a.substr(1), std::nullopt},
        {"the whole minisign.pub", M().pubA, std::nullopt},
        {"the key's comment line", Lines(M().pubA)[0], std::nullopt},
        {"a signature line", Lines(M().prehashedA)[1], std::nullopt},
        {"a key id and no key", Encoded(Decoded(a).substr(0, 10)), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<std::vector<ms::PublicKey>> parsed = ms::ParsePublicKeys(row.list);
        // Asserted before the sizes are compared, so that parsed is read only when both sides have
        // a value.
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (row.expected) {
            ASSERT_EQ(parsed->size(), row.expected->size());
            for (std::size_t i = 0; i < parsed->size(); ++i)
                EXPECT_EQ((*parsed)[i], ms::ParsePublicKey((*row.expected)[i]));
        }
        // Starts CMake once for every row, so adding rows here costs more time than in the other
        // tables.
        EXPECT_EQ(ConfigureAccepts(row.list), row.expected.has_value());
    }
    // The keys come out as they are: id and key where minisign put them.
    const std::string bytes = Decoded(a);
    const std::optional<ms::PublicKey> key = ms::ParsePublicKey(a);
    ASSERT_TRUE(key);
    // Compares with the raw decoded bytes, not with another parse: two algorithm bytes are
    // skipped, then come eight of id and 32 of key, in the order in which they stand.
    EXPECT_EQ(std::string(key->keyId.begin(), key->keyId.end()), bytes.substr(2, 8));
    EXPECT_EQ(std::string(key->key.begin(), key->key.end()), bytes.substr(10, 32));
}

TEST(AddressSettingsTest, TheConfigureStepTakesOnlyADayCountForTheMaximumAge) {
    struct Row {
        const char* days;
        bool accepted;
    };
    // Accepted are whole numbers from 0 to 99999 in their shortest form, so "07" is refused
    // although it would mean 7. "7;8" matters because CMake treats it as a list of two values. The
    // keys are left empty, which is a valid setting, so the day count alone decides each row.
    const Row rows[] = {
        {"0", true},       {"1", true},   {"30", true},   {"99999", true},
        {"100000", false}, {"-1", false}, {"", false},    {"07", false},
        {"7d", false},     {" 7", false}, {"1e3", false}, {"7;8", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ConfigureAccepts("", row.days), row.accepted) << "'" << row.days << "'";
}

TEST(AddressSettingsTest, TheBuiltInKeysAreTheBuildSetting) {
    // This test is built with the same two settings as the lookup library.
    const std::string_view setting = VASHELO_ADDRESS_KEYS;
    // value() throws if the setting is not a valid key list, so a bad setting fails the test and
    // is not taken for an empty one.
    EXPECT_EQ(ms::BuiltInAddressKeys(), ms::ParsePublicKeys(setting).value());
    // One key more than there are ';' signs, except that an empty setting means no keys, not one
    // empty key. This count does not use the parser, unlike the comparison above.
    EXPECT_EQ(ms::BuiltInAddressKeys().size(),
              setting.empty() ? 0 : 1 + std::count(setting.begin(), setting.end(), ';'));
    EXPECT_EQ(ms::AddressMaxAgeDays(), VASHELO_ADDRESS_MAX_AGE_DAYS);
}

}  // namespace
