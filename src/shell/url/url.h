// WHATWG URL Standard parser (https://url.spec.whatwg.org/).
// Url values are immutable after parsing and safe to share between threads.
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
    // Implementation-defined record; see url.cpp.
    struct Record;
    std::string href_;
    // offsets into href_ for each component (see url.cpp)
    uint32_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0, port_end_ = 0, path_end_ = 0,
             query_end_ = 0;
    bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false;
    std::optional<uint16_t> port_;
    std::optional<HostKind> host_kind_;
    friend class UrlBuilderAccess;
};

// application/x-www-form-urlencoded parsing of a byte string into name/value pairs.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Host to ASCII (UTS #46 with the URL Standard's flags), exposed for the conformance runner.
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace shell::url
