# The checks of the address file's signature settings, made when the project is configured so
# that a mistyped key fails the build instead of being dropped. Also a script of its own:
#   cmake -DVASHELO_ADDRESS_KEYS=... -DVASHELO_ADDRESS_MAX_AGE_DAYS=... -P AddressKeys.cmake
# exits non-zero on a value the build would refuse (the unit tests hold it against the parser).

# A minisign public key line is the padded base64 of 42 bytes, "Ed" + key id + key: 56
# characters with no padding and no bits left over, of which the first three spell "Ed" and
# the key id's first two bits. So every string of this form decodes, and only these do.
string(REPEAT "[A-Za-z0-9+/]" 53 _vashelo_key_tail)
set(_vashelo_key "RW[QRST]${_vashelo_key_tail}")

function(vashelo_check_address_settings keys max_age_days)
    if(NOT keys MATCHES "^(${_vashelo_key}(;${_vashelo_key})*)?$")
        message(FATAL_ERROR "VASHELO_ADDRESS_KEYS is not a ';'-separated list of minisign "
            "public keys (the second line of each minisign.pub, nothing around it): '${keys}'")
    endif()
    # Days, at most 99999, so that their seconds stay far inside the clock's range.
    if(NOT max_age_days MATCHES "^(0|[1-9][0-9]?[0-9]?[0-9]?[0-9]?)$")
        message(FATAL_ERROR "VASHELO_ADDRESS_MAX_AGE_DAYS is not a number of days from 0 to "
            "99999: '${max_age_days}'")
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED VASHELO_ADDRESS_MAX_AGE_DAYS)
        set(VASHELO_ADDRESS_MAX_AGE_DAYS 0)
    endif()
    vashelo_check_address_settings("${VASHELO_ADDRESS_KEYS}" "${VASHELO_ADDRESS_MAX_AGE_DAYS}")
endif()
