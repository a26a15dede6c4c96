// The window's side of a file the user was given: the command line's file and a drop.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <cstdio>
#include <optional>
#include <utility>

#include "lookup/server_entry.h"
#include "platform/gui/application.h"
#include "ui/main_window.h"

namespace vashelo {

namespace {

// The file and its signature a drop names: both dropped together (in either order), or the
// file alone with its signature beside it. None for anything else.
std::optional<std::pair<std::string, std::string>> DroppedPair(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = mime->urls();
    if (urls.empty() || urls.size() > 2) return std::nullopt;
    std::vector<std::string> paths;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) return std::nullopt;
        paths.push_back(url.toLocalFile().toStdString());
    }
    const auto isSignature = [](const std::string& path) {
        return path.ends_with(lookup::kGivenSignatureSuffix);
    };
    if (paths.size() == 1) {
        if (isSignature(paths[0])) {
            std::string file =
                paths[0].substr(0, paths[0].size() - lookup::kGivenSignatureSuffix.size());
            return std::pair{std::move(file), paths[0]};
        }
        return std::pair{paths[0], lookup::GivenSignaturePath(paths[0])};
    }
    if (isSignature(paths[0]) == isSignature(paths[1])) return std::nullopt;
    if (isSignature(paths[0])) std::swap(paths[0], paths[1]);
    return std::pair{paths[0], paths[1]};
}

}  // namespace

// Left unformatted: clang-format counts the bytes of Persian text, not its width, and breaks
// it anew at every run.
// clang-format off
QString GivenFileRefusalText(lookup::GivenFileRefusal refusal) {
    using lookup::GivenFileRefusal;
    switch (refusal) {
        case GivenFileRefusal::None:
            return {};
        case GivenFileRefusal::Unsigned:
            return QStringLiteral(u"این نسخه امضا را بررسی نمی‌کند؛ فایلی از جای دیگر پذیرفته نمی‌شود");
        case GivenFileRefusal::Unreadable:
            return QStringLiteral(u"فایل آدرس خوانده نشد");
        case GivenFileRefusal::NoSignature:
            return QStringLiteral(u"امضای فایل آدرس کنار آن نیست");
        case GivenFileRefusal::Forged:
            return QStringLiteral(u"امضای فایل آدرس درست نیست؛ این فایل از سایت نیست");
        case GivenFileRefusal::TooOld:
            return QStringLiteral(u"فایل آدرس کهنه است");
        case GivenFileRefusal::OlderThanSeen:
            return QStringLiteral(u"فایل آدرس از فایلی که پیش‌تر دیده شد کهنه‌تر است");
        case GivenFileRefusal::ClockOff:
            return QStringLiteral(u"زمان امضای فایل آدرس در آینده است؛ ساعت رایانه را ببینید");
    }
    return QStringLiteral(u"فایل آدرس پذیرفته نشد");
}
// clang-format on

void MainWindow::SetGivenFileChecks(lookup::AddressSigning signing,
                                    std::optional<std::string> stateFolder) {
    givenSigning_ = std::move(signing);
    givenStateFolder_ = std::move(stateFolder);
    givenState_.reset();
}

bool MainWindow::OpenGivenFile(const std::string& filePath, const std::string& signaturePath) {
    if (!lookup_) return false;
    // The runs' own state when the checks share it; otherwise one of the given folder's.
    lookup::FreshnessState* state = givenSigning_.state.get();
    if (!state && givenStateFolder_ && !givenSigning_.keys.empty()) {
        if (!givenState_)
            givenState_ =
                std::make_unique<lookup::FreshnessState>(*givenStateFolder_, givenSigning_.keys);
        // Read again each time: a run may have taken a newer file since.
        for (const lookup::StateProblem& problem : givenState_->Load())
            std::fprintf(stderr, "%s\n", lookup::LoadWarningLine(problem).c_str());
        state = givenState_.get();
    }
    const lookup::GivenFileCheck check =
        lookup::CheckGivenFile(filePath, signaturePath, givenSigning_, state);
    if (!check.file) {
        std::fprintf(stderr, "vashelo: %s: %s\n", lookup::Printable(filePath).c_str(),
                     check.why.c_str());
        std::fflush(stderr);
        statusLine->SetCaption(GivenFileRefusalText(check.refusal));
        return false;
    }
    lookup_->PresentVerifiedFile(check.file->lines);
    if (state) {
        for (const lookup::StateProblem& problem :
             lookup::RecordGivenFile(*check.file, lookup::Printable(filePath), *state))
            std::fprintf(stderr, "%s\n", lookup::WriteWarningLine(problem).c_str());
        std::fflush(stderr);
    }
    return true;
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (DroppedPair(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const auto pair = DroppedPair(event->mimeData());
    if (!pair) return;
    event->acceptProposedAction();
    platform::Application::Guard([this, &pair] { OpenGivenFile(pair->first, pair->second); });
}

}  // namespace vashelo
