#pragma once
// libcurl, loaded when the HTTP client is made rather than when the program starts. Debian's
// libcurl brings 26 more shared libraries (OpenSSL, GnuTLS, Kerberos, LDAP, ssh...) whose
// linking cost every start about 7 ms before main; loaded on a thread of the HTTP client,
// that work runs beside the window's own start-up.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

namespace platform {

// The libcurl functions the HTTP client calls, with their own types.
struct CurlLibrary {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_cleanup) multi_cleanup;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_wakeup) multi_wakeup;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_share_init) share_init;
    decltype(&curl_share_setopt) share_setopt;
    decltype(&curl_share_cleanup) share_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and globally initialised on the first call, from any thread; the
// same answer on every later call. Null when it cannot be loaded, lacks a function or fails
// to initialise: every download then fails. It is never unloaded.
const CurlLibrary* Curl();

}  // namespace platform
