#pragma once
// How a run puts the lines of the address file onto the window: shared by the lookup run and
// the publishing tool, so that what the tool shows is what a run shows.
#include "lookup/lookup.h"

namespace lookup {

// The changes to the window that show a read address file, in their order: each line the
// file has becomes its label's caption (a line it lacks leaves its label as it was), the
// search indicators go and the four labels show. The banner link changes no label.
void PresentAddressLines(const AddressFileLines& lines, LookupWindow& window);

}  // namespace lookup
