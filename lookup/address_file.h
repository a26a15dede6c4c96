#pragma once
// The address file: how its lines are read, and how a run puts them onto the window (shared
// by the lookup run and the publishing tool, so that what the tool shows is what a run shows).
#include <optional>
#include <string>

#include "lookup/lookup_window.h"
#include "platform/core/text_reader.h"

namespace lookup {

// What the address file holds, in line order: the address, the three message lines and the
// banner link. A line the file does not have is empty here and leaves its target as it was.
struct AddressFileLines {
    std::optional<std::string> address, message1, message2, message3, bannerLink;
};

// Reads the address file by its rules: at most five reads of at most 127 bytes each (a
// sixth read would only be dropped); a NUL ends a value, the rest of its read is dropped.
AddressFileLines ReadAddressLines(platform::TextModeReader& file);

// The changes to the window that show a read address file, in their order: each line the
// file has becomes its label's caption (a line it lacks leaves its label as it was), the
// search indicators go and the four labels show. The banner link changes no label.
void PresentAddressLines(const AddressFileLines& lines, LookupWindow& window);

}  // namespace lookup
