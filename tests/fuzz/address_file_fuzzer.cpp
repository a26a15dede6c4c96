// The address file as the server may send it: any bytes. Each input is written to
// "3421.fgp" in a private folder and read three ways, each checked against a plain model of
// the text-mode rules (every CR removed, the first Ctrl-Z ends the file, a read stops after
// a line feed or at its size limit):
//   - six reads of at most 127 bytes with TextModeReader, as the lookup reads the file;
//   - the whole file with a read size the input picks, so that the reader's buffer refills
//     (CRs and Ctrl-Z across its edge) are covered as well;
//   - a lookup run from its downloaded file on, onto a recording window: captions cut at a NUL,
//   lines
//     that are missing keep what was there, the address opened only when it is a web link.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/lookup.h"
#include "platform/core/handoff.h"
#include "platform/core/http_client.h"
#include "platform/core/text_reader.h"

namespace {

using lookup::LabelId;

// Control bytes and the upper half as \xNN, so that a report shows exactly what differed.
std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

[[noreturn]] void Fail(const char* what, const std::string& expected, const std::string& got) {
    std::fprintf(stderr, "address file: %s\n  expected %zu bytes: [%s]\n  got %zu bytes: [%s]\n",
                 what, expected.size(), Escaped(expected).c_str(), got.size(),
                 Escaped(got).c_str());
    std::abort();
}

void Check(bool ok, const char* what) {
    if (!ok) Fail(what, "", "");
}

// The bytes a text-mode stream yields for the file.
std::string TextModeStream(std::string_view file) {
    std::string text;
    for (char c : file) {
        if (c == '\x1a') break;
        if (c != '\r') text += c;
    }
    return text;
}

// What successive reads of at most maxBytes return, up to maxReads of them.
std::vector<std::string> ModelReads(const std::string& text, std::size_t maxBytes,
                                    std::size_t maxReads) {
    std::vector<std::string> reads;
    std::size_t pos = 0;
    while (pos < text.size() && reads.size() < maxReads) {
        std::string piece;
        while (pos < text.size() && piece.size() < maxBytes) {
            piece += text[pos++];
            if (piece.back() == '\n') break;
        }
        reads.push_back(piece);
    }
    return reads;
}

bool IsWebLinkModel(std::string link) {
    std::string lower;
    for (char c : link.substr(0, 8)) lower += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    std::size_t rest;
    if (lower.rfind("http://", 0) == 0)
        rest = 7;
    else if (lower.rfind("https://", 0) == 0)
        rest = 8;
    else
        return false;
    std::string tail = link.substr(rest);
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (tail.empty()) return false;
    for (unsigned char c : tail)
        if (c <= ' ' || c == 0x7f || c == 0x9d || c == 0x9e || c == 0xa0 || c == 0xad ||
            c == 0xfd || c == 0xfe)
            return false;
    // No user information: no "@" before the first "/", "?" or "#".
    for (char c : tail) {
        if (c == '/' || c == '?' || c == '#') break;
        if (c == '@') return false;
    }
    return true;
}

// Runs each change at once on the calling thread, which stands in for the UI thread.
class InlineHandoff : public platform::Handoff {
public:
    bool Run(std::function<void()> task) override {
        task();
        return true;
    }
    void Close() override {}
};

constexpr char kUnset[] = "<unset>";

class RecordingWindow : public lookup::LookupWindow {
public:
    void Reset() {
        for (int i = 0; i < 6; ++i) {
            captions[i] = kUnset;
            visible[i] = i < 2;  // the search indicators show, the rest is hidden
        }
        banners = 0;
    }
    void SetLeft(LabelId, int) override {}
    void SetVisible(LabelId label, bool show) override { visible[int(label)] = show; }
    void SetCaption(LabelId label, const std::string& text) override {
        captions[int(label)] = text;
    }
    void ShowBanner(const platform::DecodedPicture&) override { ++banners; }

    std::string captions[6];
    bool visible[6] = {};
    int banners = 0;
};

struct Harness;
Harness& TheHarness();

struct Harness {
    std::string dir;
    RecordingWindow window;
    InlineHandoff handoff;
    std::vector<std::string> opened;
    lookup::Lookup* run = nullptr;
    // What the lookup holds from earlier inputs, for lines an input lacks.
    std::string siteAddress;
    std::string bannerLink;

    Harness() {
        char pattern[] = "/tmp/vashelo-fuzz-address-XXXXXX";
        if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
        dir = pattern;
        // libFuzzer ends with exit() once its time is up: the folder goes with the process.
        std::atexit([] {
            ::unlink(lookup::AddressFileName);
            ::unlink(lookup::BannerFileName);
            ::rmdir(TheHarness().dir.c_str());
        });
        run = new lookup::Lookup(window, handoff, lookup::NetworkSettings{},
                                 [this](std::string_view link) {
                                     opened.emplace_back(link);
                                     return true;
                                 });
        // The banner step after the reading must fail at once and contact nobody.
        run->CancelDownloadsForTesting();
    }
};

Harness& TheHarness() {
    // Never destroyed: libFuzzer ends the process with exit() from inside its loop.
    static Harness* harness = new Harness;
    return *harness;
}

void WriteFile(const char* name, const std::string& bytes) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "cannot create the input file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        Check(n > 0, "cannot write the input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void CheckReads(const std::string& text, std::size_t maxBytes, std::size_t maxReads) {
    platform::TextModeReader reader = platform::TextModeReader::Open(lookup::AddressFileName);
    Check(reader.IsOpen(), "the reader cannot open the file");
    const std::vector<std::string> expected = ModelReads(text, maxBytes, maxReads);
    for (std::size_t i = 0; i < maxReads; ++i) {
        const std::optional<std::string> got = reader.ReadLine(maxBytes);
        if (i < expected.size()) {
            if (!got) Fail("the reader ended early", expected[i], "");
            if (*got != expected[i]) Fail("a read differs from the model", expected[i], *got);
        } else {
            if (got) Fail("the reader read past the end", "", *got);
            // The end stays the end.
            if (reader.ReadLine(maxBytes)) Fail("a read after the end returned bytes", "", "");
            break;
        }
    }
}

std::string CutAtNul(const std::string& s) { return s.substr(0, s.find('\0')); }

void CheckReadAddressFile(Harness& h, const std::string& text) {
    const std::vector<std::string> lines = ModelReads(text, 127, 5);
    std::vector<std::string> values;
    for (const std::string& line : lines) values.push_back(CutAtNul(line));
    const auto value = [&](std::size_t i) { return i < values.size() ? values[i] : kUnset; };
    if (!values.empty()) h.siteAddress = values[0];
    if (values.size() >= 5) h.bannerLink = values[4];

    h.window.Reset();
    h.opened.clear();
    Check(h.run->PresentFileForTesting(lookup::AddressFileName),
          "the address file could not be presented");

    const RecordingWindow& w = h.window;
    if (w.captions[int(LabelId::AddressLabel)] != value(0))
        Fail("address caption", value(0), w.captions[int(LabelId::AddressLabel)]);
    if (w.captions[int(LabelId::MessageLine1)] != value(1))
        Fail("message line 1", value(1), w.captions[int(LabelId::MessageLine1)]);
    if (w.captions[int(LabelId::MessageLine2)] != value(2))
        Fail("message line 2", value(2), w.captions[int(LabelId::MessageLine2)]);
    if (w.captions[int(LabelId::MessageLine3)] != value(3))
        Fail("message line 3", value(3), w.captions[int(LabelId::MessageLine3)]);
    Check(w.captions[int(LabelId::MessageIndicator)] == kUnset &&
              w.captions[int(LabelId::AddressIndicator)] == kUnset,
          "a successful read touched the search indicators' captions");
    if (h.run->SiteAddress() != h.siteAddress)
        Fail("site address", h.siteAddress, h.run->SiteAddress());
    if (h.run->BannerLink() != h.bannerLink) Fail("banner link", h.bannerLink, h.run->BannerLink());
    for (LabelId label : {LabelId::AddressLabel, LabelId::MessageLine1, LabelId::MessageLine2,
                          LabelId::MessageLine3})
        Check(w.visible[int(label)], "a line label stayed hidden");
    Check(!w.visible[int(LabelId::MessageIndicator)] && !w.visible[int(LabelId::AddressIndicator)],
          "the search indicators still show");

    if (IsWebLinkModel(h.siteAddress)) {
        // Without the line feed that ends its line.
        std::string link = h.siteAddress;
        if (!link.empty() && link.back() == '\n') link.pop_back();
        if (h.opened.size() != 1 || h.opened[0] != link)
            Fail("the web link was not opened once", link, h.opened.empty() ? "" : h.opened[0]);
    } else if (!h.opened.empty()) {
        Fail("something that is no web link was opened", "", h.opened[0]);
    }
    // The banner download was cut short: its file is gone and no picture was loaded.
    Check(w.banners == 0, "a banner was loaded after a failed download");
    Check(::access(lookup::BannerFileName, F_OK) != 0, "the failed banner file stayed");
    // Reading leaves the address file as it was.
    Check(::access(lookup::AddressFileName, F_OK) == 0, "the address file is gone");
}

// A path from the command line as seen from the folder the target was started in.
std::string Absolute(const std::string& path, const std::string& from) {
    return path.empty() || path[0] == '/' ? path : from + "/" + path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The lookup keeps its files in the working folder, so the target works in a private
    // folder of its own. libFuzzer reads its arguments after this, so the paths among them
    // are made absolute first.
    char* cwd = ::getcwd(nullptr, 0);
    Check(cwd != nullptr, "no working folder");
    const std::string from = cwd;
    std::free(cwd);
    static std::vector<std::string> args;
    static std::vector<char*> pointers;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && arg[0] != '-') arg = Absolute(arg, from);
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="}) {
            const std::string prefix = flag;
            if (arg.rfind(prefix, 0) == 0) arg = prefix + Absolute(arg.substr(prefix.size()), from);
        }
        args.push_back(arg);
    }
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    *argv = pointers.data();
    TheHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = TheHarness();
    const std::string file(reinterpret_cast<const char*>(data), size);
    WriteFile(lookup::AddressFileName, file);
    const std::string text = TextModeStream(file);

    CheckReads(text, 127, 6);
    // Every read size from 1 to 256, over the whole file.
    const std::size_t maxBytes = size > 0 ? 1 + data[size - 1] : 1;
    CheckReads(text, maxBytes, text.size() + 2);
    CheckReadAddressFile(h, text);
    return 0;
}
