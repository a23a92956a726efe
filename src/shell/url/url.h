// WHATWG URL Standard parser (https://url.spec.whatwg.org/).
// Url values are immutable after parsing and safe to share between threads;
// Url::parse may be called from any thread.
#pragma once

#include "shell/base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::url {

enum class HostKind { Domain, IPv4, IPv6, Opaque, Empty };

class Url {
public:
    Url() = default;  // an empty record; only meaningful after parse()
    // Parses `input` against an optional base. Errors are short texts naming the
    // fault: "relative URL without a base", "invalid port number",
    // "invalid IPv6 address", "invalid domain character", ...
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    const std::string& href() const;        // the serialisation
    std::string_view scheme() const;        // without ":" ("https")
    std::string_view username() const;
    std::string_view password() const;
    bool has_host() const;                   // false when the host is null
    std::optional<HostKind> host_kind() const;
    std::string_view host() const;           // serialised host without port ("" when null); IPv6 in brackets
    std::optional<uint16_t> port() const;    // null when absent or the scheme's default
    std::string_view pathname() const;       // serialised path ("/a/b", or the opaque path)
    bool has_opaque_path() const;
    std::optional<std::string_view> query() const;     // without "?"
    std::optional<std::string_view> fragment() const;  // without "#"
    std::string origin() const;              // ASCII serialisation; "null" for opaque origins
    bool is_special() const;

    // Query as application/x-www-form-urlencoded pairs (decoded).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;
    // A copy with the query and the fragment removed.
    Url without_query_and_fragment() const;

private:
    friend class UrlBuilderAccess;
    friend struct RecordAccess;

    // href_ = scheme ":" ["//" [user [":" pass] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
    // The offsets below delimit each component inside href_.
    std::string href_;
    uint32_t scheme_end_ = 0;               // index of the ":" after the scheme
    uint32_t user_start_ = 0, user_end_ = 0;
    uint32_t pass_start_ = 0, pass_end_ = 0;
    uint32_t host_start_ = 0, host_end_ = 0;
    uint32_t path_start_ = 0, path_end_ = 0;  // path_end_ is where "?" or "#" or the end is
    uint32_t query_end_ = 0;                  // where "#" or the end is
    bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false, special_ = false;
    std::optional<uint16_t> port_;
    std::optional<HostKind> host_kind_;
};

// application/x-www-form-urlencoded parsing of a byte string into name/value pairs.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Host to ASCII (UTS #46 with the URL Standard's flags), exposed for the conformance runner.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

// Pieces of the parser that URL patterns canonicalise their components with.
// Each gives the canonical form or the parser's error text.
namespace canon {
Result<std::string> protocol(std::string_view value);
std::string username(std::string_view value);
std::string password(std::string_view value);
Result<std::string> hostname(std::string_view value, std::string_view protocol);
Result<std::string> ipv6_hostname(std::string_view value);
Result<std::string> port(std::string_view value, std::string_view protocol);
Result<std::string> pathname(std::string_view value);         // special-scheme style path
std::string opaque_pathname(std::string_view value);           // opaque path
std::string search(std::string_view value, bool special);
std::string hash(std::string_view value);
bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);
}  // namespace canon

}  // namespace shell::url
