#pragma once
// A window for lookup runs without Qt: it records what the run does to each label, in order,
// and the banners it is asked to load. Safe to read from any thread.
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lookup/lookup.h"

namespace testsupport {

inline const char* Name(lookup::LabelId label) {
    switch (label) {
        case lookup::LabelId::MessageIndicator:
            return "MessageIndicator";
        case lookup::LabelId::AddressIndicator:
            return "AddressIndicator";
        case lookup::LabelId::MessageLine1:
            return "MessageLine1";
        case lookup::LabelId::MessageLine2:
            return "MessageLine2";
        case lookup::LabelId::MessageLine3:
            return "MessageLine3";
        case lookup::LabelId::AddressLabel:
            return "AddressLabel";
    }
    return "?";
}

struct LabelState {
    int left = 0;
    bool visible = false;
    std::string caption;
};

class RecordingWindow : public lookup::LookupWindow {
public:
    // Without the log (and the banners' bytes), a long soak does not measure its own
    // bookkeeping.
    explicit RecordingWindow(bool keepLog = true) : keepLog_(keepLog) {}

    void SetLeft(lookup::LabelId label, int left) override {
        std::lock_guard lock(mutex_);
        labels_[int(label)].left = left;
        Note(std::string("left ") + Name(label) + " " + std::to_string(left));
    }
    void SetVisible(lookup::LabelId label, bool visible) override {
        std::lock_guard lock(mutex_);
        labels_[int(label)].visible = visible;
        Note(std::string(visible ? "show " : "hide ") + Name(label));
    }
    void SetCaption(lookup::LabelId label, const std::string& text) override {
        std::lock_guard lock(mutex_);
        labels_[int(label)].caption = text;
        Note(std::string("caption ") + Name(label) + " " + text);
    }
    void ShowBanner(const platform::DecodedPicture& picture) override {
        if (onBanner) onBanner();
        std::lock_guard lock(mutex_);
        ++banners_;
        Note("banner " + std::to_string(picture.width) + "x" + std::to_string(picture.height));
        if (keepLog_) bannerPictures_.push_back(picture);
    }

    void LookupFinished(const lookup::LookupOutcome& outcome) override {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(outcome);
    }

    LabelState Label(lookup::LabelId label) {
        std::lock_guard lock(mutex_);
        return labels_[int(label)];
    }
    std::vector<std::string> Log() {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int Banners() {
        std::lock_guard lock(mutex_);
        return banners_;
    }
    // Each banner as it was shown (kept with the log only).
    std::vector<platform::DecodedPicture> BannerPictures() {
        std::lock_guard lock(mutex_);
        return bannerPictures_;
    }

    // The outcome of each run that ended, in order.
    std::vector<lookup::LookupOutcome> Outcomes() {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

    std::function<void()> onBanner;  // runs on the UI thread when a banner is shown

private:
    void Note(std::string entry) {
        if (keepLog_) log_.push_back(std::move(entry));
    }

    const bool keepLog_;
    std::mutex mutex_;
    LabelState labels_[6];
    std::vector<std::string> log_;
    std::vector<platform::DecodedPicture> bannerPictures_;
    int banners_ = 0;
    std::vector<lookup::LookupOutcome> outcomes_;
};

}  // namespace testsupport
