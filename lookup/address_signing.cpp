#include "lookup/address_signing.h"

namespace lookup {

AddressSigning AddressSigning::BuiltIn() {
    return AddressSigning{
        minisign::BuiltInAddressKeys(), minisign::AddressMaxAgeDays(), {}, nullptr, {}};
}

}  // namespace lookup
