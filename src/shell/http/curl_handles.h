// RAII owners of libcurl's handles. Shell-internal.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace shell::http::detail {

struct EasyCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Appends one line to a list held by `list`; false when curl is out of memory.
inline bool slist_append(SlistPtr& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (!grown) return false;
    (void)list.release();  // `grown` is the same list, one item longer
    list.reset(grown);
    return true;
}

}  // namespace shell::http::detail
