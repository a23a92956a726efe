// libcurl, loaded when the first request is made rather than at start: its
// dependencies (Kerberos, LDAP, SSH, ...) cost every start a good ten
// milliseconds, and most starts make no request before the window shows.
// The RAII owners of its handles. Shell-internal; any thread.
#pragma once

// The plain function declarations, which the function pointers below copy.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>
#include <string>

namespace shell::http::detail {

// The library's entry points, resolved once; curl_global_init has run.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_version_info) version_info;
};

// The loaded library, or null with `error` naming why (set only then).
const CurlApi* curl_api(std::string* error = nullptr);

struct EasyCleanup {
    void operator()(CURL* h) const { curl_api()->easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Appends one line to a list held by `list`; false when curl is out of memory.
inline bool slist_append(SlistPtr& list, const char* line) {
    curl_slist* grown = curl_api()->slist_append(list.get(), line);
    if (!grown) return false;
    (void)list.release();  // `grown` is the same list, one item longer
    list.reset(grown);
    return true;
}

}  // namespace shell::http::detail
