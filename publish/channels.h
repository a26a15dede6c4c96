#pragma once
// The address file by more channels than one server: the TXT record's strings for the site's
// DNS, and a check of what every channel of the program's settings serves now.
#include <string>

namespace publish {

// txt: the strings of the TXT record that carries `file` and `file`.minisig, one a line in
// their order, once the signature holds for the build's keys and both fit the record.
int Txt(const std::string& file);

// check --live: asks each server of VASHELO_SERVER for 1.fgp and 1.fgp.minisig and each
// resolver of VASHELO_DOH for the TXT record of VASHELO_TXT_NAME (the build's settings where
// the environment sets none), and prints which serve the newest file, which an older one and
// which fail. kClean when every channel serves the newest, kProblems otherwise, kUnreadable
// when nothing could be asked.
int LiveCheck();

}  // namespace publish
