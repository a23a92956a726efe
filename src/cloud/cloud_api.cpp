#include "cloud/cloud_api.h"

#include "cloud/diag.h"
#include "cloud/keychain.h"
#include "cloud/token_file.h"
#include "projects/home.h"
#include "quorvale/build_settings.h"
#include "shell/base/file_io.h"
#include "shell/base/json.h"
#include "shell/base/os_error.h"
#include "shell/http/http_client.h"
#include "shell/url/url.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace qv::cloud {

namespace {

constexpr auto kTimeLimit = std::chrono::seconds(15);
constexpr int kMaxRedirects = 5;
// Replies are a small JSON object; anything far larger is refused unread.
constexpr uint64_t kMaxReplyBytes = 1u << 20;
// Deeper replies are refused: printing them back would recurse once per level.
constexpr int kMaxDepth = 128;

std::mutex g_origin_mu;
std::string g_test_origin;

// The texts of one call's failure steps.
struct CallTexts {
    const char* request_failed;
    const char* returned_status;
    const char* parse_failed;
    const char* missing_token;
};
constexpr CallTexts kExchange{"exchange request failed: ", "exchange returned status ", "exchange body parse failed: ",
                              "exchange response missing token"};
constexpr CallTexts kMcpToken{"mcp-token request failed: ", "mcp-token returned status ", "mcp-token parse failed: ",
                              "mcp-token response missing token"};

std::string redirected_from(const std::string& first, int followed) {
    return followed > 0 ? " (redirected from " + first + ")" : "";
}

// The JSON reader's description without the bytes it last read, which may be
// part of a token.
std::string parse_error_text(const shell::Json::parse_error& e) {
    std::string text = e.what();
    if (size_t p = text.find("] "); text.rfind("[json.exception", 0) == 0 && p != std::string::npos) text.erase(0, p + 2);
    if (size_t p = text.find("; last read:"); p != std::string::npos) text.erase(p);
    return text;
}

shell::Result<shell::Json> parse_reply(const std::string& body) {
    bool too_deep = false;
    auto guard = [&](int depth, shell::Json::parse_event_t, shell::Json&) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
    };
    try {
        shell::Json v = shell::Json::parse(body, guard, /*allow_exceptions=*/true);
        if (too_deep) return shell::err("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        return v;
    } catch (const shell::Json::parse_error& e) {
        if (too_deep) return shell::err("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        return shell::err(parse_error_text(e));
    } catch (const shell::Json::exception& e) {
        return shell::err("invalid JSON");
    }
}

// POSTs to the API and gives the reply's JSON object, which holds a string "token".
shell::Result<shell::Json> call(const std::string& path, const CallTexts& texts,
                                std::vector<std::pair<std::string, std::string>> headers,
                                std::optional<std::string> body) {
    shell::http::Request req;
    req.method = "POST";
    req.url = api_origin() + path;
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = kTimeLimit;
    req.redirects = shell::http::Redirects::FollowSeeOtherOnly;
    req.max_redirects = kMaxRedirects;
    req.max_body = kMaxReplyBytes;
    shell::http::Outcome out = shell::http::perform(req);
    if (out.failure) {
        const auto& f = *out.failure;
        return shell::err(texts.request_failed + f.url + ": " + f.description +
                          redirected_from(f.first_url, f.redirects_followed));
    }
    const auto& r = *out.response;
    if (r.status >= 400)
        return shell::err(texts.request_failed + r.url + ": status code " + std::to_string(r.status) +
                          redirected_from(r.first_url, r.redirects_followed));
    if (r.status != 200) return shell::err(texts.returned_status + std::to_string(r.status));
    auto value = parse_reply(r.body);
    if (!value) return shell::err(texts.parse_failed + value.error());
    auto it = value->is_object() ? value->find("token") : value->end();
    if (!value->is_object() || it == value->end() || !it->is_string()) return shell::err(texts.missing_token);
    return std::move(*value);
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder made here gets the owner's read, write and search on top of the
// default permissions: under a strict umask (0277, say) it would otherwise be
// made read-only, and the application could not put its file into the folder
// it has just made. A folder that was there is left as it is.
void give_owner_use(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

// The data folder with every missing ancestor, each made with default
// permissions (and the owner's own use, above). The system's text on failure.
shell::Result<void> make_data_folder(const std::string& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) {
        give_owner_use(path);
        return {};
    }
    int e = errno;
    if (e != ENOENT) {
        if (is_folder(path)) return {};
        return shell::err(shell::os_error_text(e));
    }
    const std::string parent = folder_of(path);
    if (parent.empty() || parent == path) return shell::err(shell::os_error_text(e));
    if (auto r = make_data_folder(parent); !r) return r;
    if (::mkdir(path.c_str(), 0777) == 0) {
        give_owner_use(path);
        return {};
    }
    e = errno;
    if (is_folder(path)) return {};
    return shell::err(shell::os_error_text(e));
}

}  // namespace

const std::string& login_url() {
    static const std::string url =
        "https://" + std::string(qv::kCloudSiteHost) + "/en/login?return=quorvale%3A%2F%2Fauth%2Fcallback";
    return url;
}

std::string api_origin() {
    {
        std::lock_guard lk(g_origin_mu);
        if (!g_test_origin.empty()) return g_test_origin;
    }
    // Scheme and host of the login URL; its port, path and query stay behind.
    static const std::string origin = [] {
        auto u = shell::url::Url::parse(login_url());
        return u ? std::string(u->scheme()) + "://" + std::string(u->host()) : std::string();
    }();
    return origin;
}

void use_api_origin_for_tests(std::string origin) {
    std::lock_guard lk(g_origin_mu);
    g_test_origin = std::move(origin);
}

shell::Result<std::string> exchange_code_for_token(std::string_view code) {
    const std::string body =
        shell::Json{{"code", std::string(code)}}.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
    auto reply = call("/api/auth/desktop/exchange", kExchange, {{"Content-Type", "application/json"}}, body);
    if (!reply) return shell::err(reply.error());
    return (*reply)["token"].get<std::string>();
}

shell::Result<std::string> cloud_token_path() {
    auto home = projects::dirs_home();
    if (!home) return shell::err(home.error());
    return projects::join_path(projects::join_path(*home, projects::kDataDirName), "cloud.json");
}

shell::Result<void> refresh_cloud_token() {
    auto path = cloud_token_path();
    if (!path) return shell::err(path.error());
    // Taken before the keyring is read: a sign-out after this point makes
    // whatever this refresh fetches stale.
    const uint64_t generation = detail::token_generation();
    auto token = read_signin_token();
    if (!token) return shell::err(token.error());
    if (!*token) {
        detail::remove_token_file(*path, generation);
        return {};
    }
    auto reply = call("/api/auth/desktop/mcp-token", kMcpToken, {{"Authorization", "Bearer " + **token}}, std::nullopt);
    if (!reply) return shell::err(reply.error());
    if (auto r = make_data_folder(folder_of(*path)); !r) return shell::err("mkdir failed: " + r.error());
    std::string bytes;
    try {
        bytes = reply->dump();  // compact, keys in ascending order, UTF-8 as received
    } catch (const shell::Json::exception& e) {
        return shell::err("write cloud.json failed: " + std::string(e.what()));
    }
    auto written = detail::write_token_file(*path, bytes, generation);
    if (!written) return shell::err("write cloud.json failed: " + written.error());
    return {};
}

void refresh_token_at_startup() {
    if (auto r = refresh_cloud_token(); !r) diag_line("startup cloud token refresh failed: " + r.error());
}

void refresh_token_after_sign_in() {
    if (auto r = refresh_cloud_token(); !r) diag_line("cloud token refresh failed: " + r.error());
}

}  // namespace qv::cloud
