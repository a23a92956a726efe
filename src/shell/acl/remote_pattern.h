// Remote URL patterns of the grant table, compiled once when the context is
// built. A pattern string that leaves the query or the fragment out (or empty)
// admits any, and so does one that leaves the path out or gives it as "/":
// "http://127.0.0.1:*" covers every path, query and fragment on any port.
#pragma once

#include "shell/base/result.h"
#include "shell/url/url_pattern.h"

#include <string_view>

namespace shell::acl {

// The components of `pattern` after that widening, ready for UrlPattern::compile.
Result<url::UrlPatternInit> remote_pattern_init(std::string_view pattern);

// The compiled pattern; an error names the pattern.
Result<url::UrlPattern> compile_remote_pattern(std::string_view pattern);

}  // namespace shell::acl
