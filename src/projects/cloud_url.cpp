#include "projects/cloud_window.h"

#include "quorvale/build_settings.h"

namespace qv::projects {

shell::Result<shell::url::Url> check_cloud_url(std::string_view url) {
    auto parsed = shell::url::Url::parse(url);
    if (!parsed) return shell::err("invalid url: " + parsed.error());
    if (parsed->scheme() != "https") return shell::err("only https URLs are allowed");
    // The parser has lowered the host already; port, user and path are not looked at.
    const auto host = parsed->host();
    if (!parsed->has_host() || (host != qv::kCloudSiteHost && host != qv::kCloudAppHost))
        return shell::err("only " + std::string(qv::kCloudSiteHost) + " URLs are allowed");
    return parsed;
}

}  // namespace qv::projects
