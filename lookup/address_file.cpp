#include "lookup/address_file.h"

namespace lookup {
namespace {

// The longest piece one read of the address file takes.
constexpr std::size_t kLineBytes = 127;

}  // namespace

AddressFileLines ReadAddressLines(platform::TextModeReader& file) {
    AddressFileLines lines;
    for (std::optional<std::string>* value :
         {&lines.address, &lines.message1, &lines.message2, &lines.message3, &lines.bannerLink}) {
        std::optional<std::string> line = file.ReadLine(kLineBytes);
        if (!line) break;
        *value = line->substr(0, line->find('\0'));
    }
    return lines;
}

void PresentAddressLines(const AddressFileLines& lines, LookupWindow& window) {
    if (lines.address) window.SetCaption(LabelId::AddressLabel, *lines.address);
    if (lines.message1) window.SetCaption(LabelId::MessageLine1, *lines.message1);
    if (lines.message2) window.SetCaption(LabelId::MessageLine2, *lines.message2);
    if (lines.message3) window.SetCaption(LabelId::MessageLine3, *lines.message3);
    window.SetVisible(LabelId::MessageIndicator, false);
    window.SetVisible(LabelId::AddressIndicator, false);
    for (LabelId label : {LabelId::MessageLine1, LabelId::MessageLine2, LabelId::MessageLine3,
                          LabelId::AddressLabel})
        window.SetVisible(label, true);
}

}  // namespace lookup
