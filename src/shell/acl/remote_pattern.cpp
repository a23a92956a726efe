/*
 * Compiles a remote pattern in two passes. The constructor-string parser first splits the text.
 * The components it left open are then widened to "*", and the component set is compiled a second
 * time. Protocol, username, password, hostname and port are carried over as parsed.
 */
#include "shell/acl/remote_pattern.h"

#include <string>

namespace shell::acl {

Result<url::UrlPatternInit> remote_pattern_init(std::string_view pattern) {
    // Let the standard's constructor-string parser split the text, then widen
    // the components that the text did not constrain.
    auto parsed = url::UrlPattern::compile(pattern);
    if (!parsed) return err("URL pattern " + std::string(pattern) + ": " + parsed.error());
    const url::UrlPattern& p = *parsed;
    url::UrlPatternInit init;
    init.protocol = p.protocol();
    init.username = p.username();
    init.password = p.password();
    init.hostname = p.hostname();
    init.port = p.port();
    init.pathname = (p.pathname().empty() || p.pathname() == "/") ? std::string("*") : p.pathname();
    init.search = p.search().empty() ? std::string("*") : p.search();
    init.hash = p.hash().empty() ? std::string("*") : p.hash();
    return init;
}

Result<url::UrlPattern> compile_remote_pattern(std::string_view pattern) {
    auto init = remote_pattern_init(pattern);
    if (!init) return err(init.error());
    auto compiled = url::UrlPattern::compile(*init);
    // An error from either pass carries the pattern text the caller gave, not the widened
    // components.
    if (!compiled) return err("URL pattern " + std::string(pattern) + ": " + compiled.error());
    return compiled;
}

}  // namespace shell::acl
