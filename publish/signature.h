#pragma once
// The signature beside an address file, as the program will judge it.
#include <string>

namespace publish {

// What the program makes of FILE.minisig next to FILE: "valid", "invalid" or "missing"; "not
// checked" in a build without signing keys, which cannot tell.
std::string SignatureStatus(const std::string& file);

}  // namespace publish
