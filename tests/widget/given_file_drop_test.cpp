// A file the user was given, dropped onto the window (with its signature, or with its
// signature beside it): shown and its address opened as after a lookup, or refused on the
// status line with nothing opened. Keys and signatures come from Debian's minisign.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/minisign_folder.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_folder.h"
#include "ui/main_window.h"

namespace {

namespace fs = std::filesystem;
namespace ms = lookup::minisign;
using vashelo::MainWindow;

// Sends the main window made-up drag and drop events and checks what it shows, opens or refuses.
// The suite makes one minisign key and one signature over a fixed text; each test copies text and
// signature into its scratch folder under the names its case needs. The paths become URL mime
// data, sent as a drag enter and then a drop. A link the window opens lands in `opened` through
// the callback, so the tests read that list beside the window's labels.
void WriteFile(const fs::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before minisign or the window reads them. Binary mode keeps the CRLF line ends, which the
    // signature covers.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Material {
    testsupport::MinisignFolder minisign{"vashelo-drop"};
    ms::PublicKey key{};
    const std::string data = "http://kelmora.example/given\r\nm1\r\nm2\r\nm3\r\n";
};

class GivenFileDropTest : public testsupport::MinisignSuite<Material> {
protected:
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        if (!m->minisign.Ready()) return;
        WriteFile(m->minisign.Path() / "1.fgp", m->data);
        const auto key = m->minisign.MakeKey("a");
        if (!key || !m->minisign.Run({"-S", "-s", "a.key", "-m", "1.fgp"})) return;
        m->key = *key;
        // Handed over only once the key and the signature exist: an early return above destroys
        // the half-made material and leaves `material_` unset.
        material_ = m.release();
    }
    void SetUp() override {
        testsupport::MinisignSuite<Material>::SetUp();
        form = std::make_unique<MainWindow>(
            folder.Network(),
            [this](std::string_view link) {
                opened.emplace_back(link);
                return true;
            },
            lookup::DownloadLimits{}, MainWindow::FirstRun::None);
        form->SetGivenFileChecks(lookup::AddressSigning{{M().key}, 0, {}}, std::nullopt);
        form->Show();
    }
    // The window goes first, while `opened`, which its callback appends to, and the scratch folder
    // still exist.
    void TearDown() override { form.reset(); }

    // The signed file copied into the scratch folder as `name`, its signature as `signature`.
    std::string Give(const std::string& name, const std::string& signature,
                     const std::string& data) const {
        const fs::path path = folder.Path() / name;
        WriteFile(path, data);
        // The signature is the suite's, made over `M().data`, whatever `data` holds: other content
        // gives a file that its signature does not match.
        WriteFile(folder.Path() / signature,
                  testsupport::ReadFile(M().minisign.Path() / "1.fgp.minisig"));
        return path.string();
    }
    static std::unique_ptr<QMimeData> Urls(const std::vector<std::string>& paths) {
        auto mime = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const std::string& path : paths)
            urls.append(QUrl::fromLocalFile(QString::fromStdString(path)));
        mime->setUrls(urls);
        return mime;
    }
    bool DragEnterAccepted(const QMimeData& mime) {
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        // Cleared before sending, so that an accepted event afterwards is the window's own answer.
        enter.ignore();
        QCoreApplication::sendEvent(form.get(), &enter);
        return enter.isAccepted();
    }
    // As a desktop drops: the drag enters first.
    void Drop(const QMimeData& mime) {
        // The answer is not looked at: the drop is sent after a refused enter too, which the last
        // test relies on.
        DragEnterAccepted(mime);
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(form.get(), &drop);
    }

    testsupport::ScratchFolder folder{0};
    std::vector<std::string> opened;
    std::unique_ptr<MainWindow> form;
};

TEST_F(GivenFileDropTest, BothFilesOrTheFileAloneShowItAndOpenItsAddress) {
    // This signature's name does not follow from the file's, so the two are dropped together;
    // `alone.fgp` has its signature under its own name plus `.minisig` and can be found from
    // either one.
    const std::string file = Give("from-a-friend.fgp", "signature.minisig", M().data);
    const std::string alone = Give("alone.fgp", "alone.fgp.minisig", M().data);
    const std::vector<std::vector<std::string>> drops = {
        {file, (folder.Path() / "signature.minisig").string()},
        {(folder.Path() / "signature.minisig").string(), file},  // either order
        {alone},
        {(folder.Path() / "alone.fgp.minisig").string()},  // the signature names its file
    };
    for (const auto& paths : drops) {
        SCOPED_TRACE(paths.front());
        // Puts the labels and the list back before each drop, or the previous pass's address would
        // meet the expectations below.
        form->addressLabel->SetCaption(QString());
        form->addressLabel->SetVisible(false);
        form->messageIndicator->SetVisible(true);
        opened.clear();
        const auto mime = Urls(paths);
        ASSERT_TRUE(DragEnterAccepted(*mime));
        Drop(*mime);
        EXPECT_EQ(opened, std::vector<std::string>{"http://kelmora.example/given"});
        EXPECT_EQ(form->addressLabel->Caption(), QStringLiteral("http://kelmora.example/given\n"));
        EXPECT_TRUE(form->addressLabel->Visible());
        EXPECT_EQ(form->messageLine3->Caption(), QStringLiteral("m3\n"));
        EXPECT_FALSE(form->messageIndicator->Visible());
        EXPECT_EQ(form->Lookup().SiteAddress(), "http://kelmora.example/given\n");
    }
}

TEST_F(GivenFileDropTest, AForgedFileIsRefusedOnTheStatusLineAndOpensNothing) {
    std::string forged = M().data;
    // Five letters for five: the length stays the same and the address is still well formed,
    // ending in `/forge`, so only the signature tells the file from the good one.
    forged.replace(forged.find("given"), 5, "forge");
    const std::string file = Give("forged.fgp", "forged.fgp.minisig", forged);
    const QString address = form->addressLabel->Caption();
    const auto mime = Urls({file});
    ASSERT_TRUE(DragEnterAccepted(*mime));
    Drop(*mime);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(form->addressLabel->Caption(), address);
    EXPECT_EQ(form->Lookup().SiteAddress(), "");
    EXPECT_EQ(form->statusLine->Caption(),
              vashelo::GivenFileRefusalText(lookup::GivenFileRefusal::Forged));
    EXPECT_FALSE(form->statusLine->Caption().isEmpty());

    // A build without keys trusts no file from elsewhere, a good one neither.
    form->SetGivenFileChecks(lookup::AddressSigning{}, std::nullopt);
    // The matching signature lies beside the file, yet with an empty key list the refusal is
    // Unsigned, not Forged. The temporary mime data lives until the whole statement ends, so it
    // outlasts both events.
    Drop(*Urls({Give("good.fgp", "good.fgp.minisig", M().data)}));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(form->statusLine->Caption(),
              vashelo::GivenFileRefusalText(lookup::GivenFileRefusal::Unsigned));
}

TEST_F(GivenFileDropTest, ADropIsRememberedInTheStateFolderAndCheckedAgainstItAgain) {
    const std::string state = (folder.Path() / "state" / "vashelo").string();
    // Replaces the checks from SetUp, which had no state folder, with the same key and a folder to
    // remember in.
    form->SetGivenFileChecks(lookup::AddressSigning{{M().key}, 0, {}}, state);
    const auto mime = Urls({Give("given.fgp", "given.fgp.minisig", M().data)});
    Drop(*mime);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::path(state) / lookup::FreshnessState::kVerifiedFile));

    // A run (another holder of the state) takes a newer file of the key meanwhile: the same
    // given file is now one played back.
    const auto signature =
        ms::ParseSignature(testsupport::ReadFile(M().minisign.Path() / "1.fgp.minisig"));
    ASSERT_TRUE(signature);
    const auto stamp = ms::TrustedTimestamp(signature->trustedComment);
    ASSERT_TRUE(stamp);
    lookup::FreshnessState run(state, {M().key});
    // If the file was signed at time T, the state now holds T + 60 for this key, which makes the
    // given file older than the newest one seen. `nullopt` means that the record was taken without
    // a refusal.
    ASSERT_EQ(run.RecordAccepted(M().key.keyId, *stamp + 60), std::nullopt);
    // The same mime data as before, now refused: the window has to take account of what the other
    // holder wrote since its first drop. The one entry in `opened` is still that first drop's.
    Drop(*mime);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(form->statusLine->Caption(),
              vashelo::GivenFileRefusalText(lookup::GivenFileRefusal::OlderThanSeen));
}

TEST_F(GivenFileDropTest, OnlyOneFileAndItsSignatureAreTaken) {
    const std::string file = Give("one.fgp", "one.fgp.minisig", M().data);
    const std::string other = Give("two.fgp", "two.fgp.minisig", M().data);
    auto web = std::make_unique<QMimeData>();
    web->setUrls({QUrl(QStringLiteral("http://kelmora.example/1.fgp"))});
    auto text = std::make_unique<QMimeData>();
    text->setText(QStringLiteral("http://kelmora.example/"));
    // A web address even though it ends in `.fgp`, plain text, two files that would each pass
    // alone, and a proper pair with a third file added.
    const std::unique_ptr<QMimeData> refused[] = {std::move(web), std::move(text),
                                                  Urls({file, other}),
                                                  Urls({file, file + ".minisig", other})};
    const QString address = form->addressLabel->Caption();
    for (const auto& mime : refused) {
        EXPECT_FALSE(DragEnterAccepted(*mime)) << mime->text().toStdString();
        Drop(*mime);
    }
    // Nothing is cleared between the passes, so these checks after the loop cover all four drops
    // together.
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(form->addressLabel->Caption(), address);
    EXPECT_EQ(form->Lookup().SiteAddress(), "");
}

}  // namespace
