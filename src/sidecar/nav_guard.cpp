#include "sidecar/nav_guard.h"

#include "quorvale/build_settings.h"

#include <vector>

namespace qv::sidecar {

bool is_cloud_home_path(std::string_view path) {
    size_t b = path.find_first_not_of('/');
    // An empty or all-slash path is the root.
    if (b == std::string_view::npos) return true;
    size_t e = path.find_last_not_of('/');
    std::string_view rest = path.substr(b, e - b + 1);
    std::vector<std::string_view> segs;
    for (size_t start = 0;;) {
        size_t slash = rest.find('/', start);
        segs.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // For example, "/en/" trims to "en": one two-byte segment, so home. "/en/projects/x" has three
    // segments, so false.
    if (segs.size() == 1) return segs[0].size() == 2;
    if (segs.size() == 2)
        return segs[0].size() == 2 && (segs[1] == "projects" || segs[1] == "settings" || segs[1] == "dashboard");
    return false;
}

GuardDecision guard_decision(std::string_view host, std::string_view path, std::optional<uint16_t> port) {
    if (host.empty() || (host != qv::kCloudSiteHost && host != qv::kCloudAppHost)) return {};
    if (!is_cloud_home_path(path)) return {};
    // With no registered port, the navigation is only cancelled.
    if (!port) return {GuardDecision::Kind::Cancel, {}};
    return {GuardDecision::Kind::Redirect, "http://127.0.0.1:" + std::to_string(*port) + std::string(path)};
}

}  // namespace qv::sidecar
