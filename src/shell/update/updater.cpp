#include "shell/update/updater.h"

#include "shell/base/executable.h"

#include "shell/http/http_client.h"
#include "shell/process/child.h"
#include "shell/update/install_queue.h"
#include "shell/update/signature.h"
#include "shell/update/transfers.h"
#include "shell/url/url.h"

#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <mutex>

namespace fs = std::filesystem;

namespace shell::update {

struct UpdaterState {
    std::vector<std::string> endpoints;
    std::string pubkey;
    Version current;
    std::string current_text;
    fs::path bundle;
    std::string elevation_program;
    RunOnMain run_on_main;
    std::chrono::milliseconds feed_timeout;
    uint64_t stall_min_bytes;
    std::chrono::milliseconds stall_window;
    std::chrono::milliseconds download_timeout;
    std::chrono::milliseconds connect_timeout;
    uint64_t max_archive_bytes;
};

namespace {

std::mutex g_test_pubkey_mu;
std::string g_test_pubkey;

std::string test_pubkey() {
    std::lock_guard lk(g_test_pubkey_mu);
    return g_test_pubkey;
}

const char* const kNoBundle = "Failed to determine updater package extract path.";

std::string user_agent(const UpdaterState& s) { return "quorvale-updater/" + s.current_text; }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string percent_encode_version(std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The caller's headers, with the updater's Accept unless the caller set one.
std::vector<std::pair<std::string, std::string>> request_headers(
    const std::vector<std::pair<std::string, std::string>>& extra, const char* accept) {
    std::vector<std::pair<std::string, std::string>> out;
    bool has_accept = false;
    for (const auto& [name, value] : extra) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        has_accept = has_accept || lower == "accept";
    }
    if (!has_accept) out.emplace_back("Accept", accept);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// A request of the updater: the caller's headers and proxy, its Accept, the
// time bound (none: no bound on the whole), up to 10 redirects and the
// updater's User-Agent.
http::Request updater_request(const UpdaterState& s, const CheckOptions& options, std::string url, const char* accept,
                              std::optional<std::chrono::milliseconds> bound) {
    http::Request req;
    req.url = std::move(url);
    req.headers = request_headers(options.headers, accept);
    req.timeout = bound;
    req.connect_timeout = bound ? std::min(*bound, s.connect_timeout) : s.connect_timeout;
    req.redirects = http::Redirects::Follow;
    req.max_redirects = 10;
    req.proxy = options.proxy;
    req.user_agent = user_agent(s);
    return req;
}

// "30 seconds", "1 second", "60 minutes" (whole minutes from two on).
std::string duration_text(std::chrono::milliseconds d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (seconds >= 120 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// The text for a request that gave no usable response: the URL, and what
// ended it when that was one of the bounds.
std::string no_response_text(const http::Failure& f, const http::Request& req) {
    // Without the HTTP library nothing was sent: its loader's text says why.
    if (f.kind == http::Failure::Kind::Unavailable) return f.description;
    std::string text = "error sending request for url (" + (f.first_url.empty() ? req.url : f.first_url) + ")";
    if (f.kind == http::Failure::Kind::ConnectTimeout && req.connect_timeout)
        text += ": no connection within " + duration_text(*req.connect_timeout);
    else if (f.kind == http::Failure::Kind::Timeout && req.timeout)
        text += ": no complete answer within " + duration_text(*req.timeout);
    else if (f.kind == http::Failure::Kind::Stalled)
        text += ": " + f.description;
    return text;
}

// The text of a failed request: the body's own faults as they are, a body
// past its bound with what it is, anything else as a request without answer.
std::string failure_text(const http::Outcome& out, const http::Request& req, const char* what, uint64_t limit) {
    if (!out.failure) return "error sending request for url (" + req.url + ")";
    const http::Failure& f = *out.failure;
    if (f.kind == http::Failure::Kind::TooLarge)
        return std::string(what) + " is larger than " + std::to_string(limit) + " bytes (" +
               (f.first_url.empty() ? req.url : f.first_url) + ")";
    if (f.kind == http::Failure::Kind::BodyBroken) return f.description;
    return no_response_text(f, req);
}

bool https_endpoint(const std::string& endpoint) {
    if (auto u = url::Url::parse(endpoint)) return u->scheme() == "https";
    // A template that does not parse yet: its scheme is what it begins with.
    std::string head = endpoint.substr(0, 8);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head == "https://";
}

}  // namespace

std::vector<std::string> platform_keys() {
    std::string os_arch = std::string(kTarget) + "-" + std::string(kArch);
    return {os_arch + "-" + std::string(kBundleType), os_arch};
}

std::string endpoint_url(std::string_view endpoint, std::string_view current_version) {
    const std::string version = percent_encode_version(current_version);
    const std::pair<const char*, std::string_view> vars[] = {
        {"current_version", version}, {"target", kTarget}, {"arch", kArch}, {"bundle_type", kBundleType}};
    std::string out(endpoint);
    for (const auto& [name, value] : vars) replace_all(out, "%7B%7B" + std::string(name) + "%7D%7D", value);
    for (const auto& [name, value] : vars) replace_all(out, "{{" + std::string(name) + "}}", value);
    return out;
}

Result<fs::path> bundle_of_executable(const fs::path& executable) {
    fs::path folder = executable.lexically_normal().parent_path();
    fs::path contents = folder.parent_path();
    fs::path bundle = contents.parent_path();
    std::string name = bundle.filename().string();
    if (folder.filename() != "MacOS" || contents.filename() != "Contents" || name.size() <= 4 ||
        name.compare(name.size() - 4, 4, ".app") != 0 || !bundle.is_absolute())
        return err(kNoBundle);
    return bundle;
}

Result<Updater> Updater::create(UpdaterInputs in) {
    auto state = std::make_shared<UpdaterState>();
    const Json* endpoints = in.settings.is_object() && in.settings.contains("endpoints") ? &in.settings["endpoints"] : nullptr;
    if (endpoints && !endpoints->is_array()) return err("the updater setting `endpoints` is not a list");
    if (endpoints)
        for (const Json& e : *endpoints) {
            if (!e.is_string()) return err("an updater endpoint is not a text");
            state->endpoints.push_back(e.get<std::string>());
        }
    if (state->endpoints.empty()) return err("Updater does not have any endpoints set.");
    for (const std::string& e : state->endpoints)
        if (!https_endpoint(e)) return err("The configured updater endpoint must use a secure protocol like `https`.");
    if (in.settings.contains("pubkey") && in.settings["pubkey"].is_string())
        state->pubkey = in.settings["pubkey"].get<std::string>();
    if (std::string replaced = test_pubkey(); !replaced.empty()) state->pubkey = std::move(replaced);

    auto current = parse_version(in.version);
    if (!current) return err(current.error());
    state->current = std::move(*current);
    state->current_text = in.version;

    fs::path exe = in.executable;
    if (exe.empty()) {
        auto running = executable_path();
        if (!running) return err(running.error());
        exe = std::move(*running);
    }
    auto bundle = bundle_of_executable(exe);
    if (!bundle) return err(bundle.error());
    state->bundle = std::move(*bundle);
    state->elevation_program = std::move(in.elevation_program);
    state->run_on_main = std::move(in.run_on_main);
    state->feed_timeout = in.feed_timeout;
    state->stall_min_bytes = in.stall_min_bytes;
    state->stall_window = in.stall_window;
    state->download_timeout = in.download_timeout;
    state->connect_timeout = in.connect_timeout;
    state->max_archive_bytes = in.max_archive_bytes;
    Updater u;
    u.state_ = std::move(state);
    return u;
}

const fs::path& Updater::bundle() const { return state_->bundle; }

Task<Result<std::optional<Update>>> Updater::check_async(CheckOptions options) const {
    return check_on(state_, std::move(options));
}

Task<Result<std::optional<Update>>> Updater::check_on(std::shared_ptr<const UpdaterState> state, CheckOptions options) {
    const UpdaterState& s = *state;
    const auto bound = options.timeout.value_or(s.feed_timeout);
    std::optional<std::string> remembered;
    std::optional<Manifest> manifest;
    Json raw;
    for (const std::string& endpoint : s.endpoints) {
        auto parsed = url::Url::parse(endpoint_url(endpoint, s.current_text));
        if (!parsed) co_return err(parsed.error());
        http::Request req = updater_request(s, options, parsed->href(), "application/json", bound);
        // Ended as soon as it passes the bound, so a huge feed never fills memory.
        req.max_body = kMaxManifestBytes;
        // Identical checks in flight share one request and its answer.
        PieceListener no_pieces;
        auto got = co_await shared_transfer(req, no_pieces);
        if (!got) co_return err(got.error());
        const http::Outcome& out = **got;
        if (!out.response) {
            std::string text = failure_text(out, req, "the release feed", kMaxManifestBytes);
            if (out.failure && (out.failure->kind == http::Failure::Kind::BodyBroken ||
                                out.failure->kind == http::Failure::Kind::TooLarge))
                co_return err(text);
            remembered = std::move(text);
            continue;
        }
        const http::Response& res = *out.response;
        if (!is_success(res.status)) continue;
        if (res.status == 204) co_return std::optional<Update>();
        auto json = parse_manifest_body(res.body);
        if (!json) co_return err(json.error());
        auto m = read_manifest(*json);
        if (!m) {
            remembered = m.error();
            continue;
        }
        manifest = std::move(*m);
        raw = std::move(*json);
        remembered.reset();
        break;
    }
    if (remembered) co_return err(*remembered);
    if (!manifest) co_return err("Could not fetch a valid release JSON from the remote");

    std::vector<std::string> keys = options.target ? std::vector<std::string>{*options.target} : platform_keys();
    // The entry is chosen before the version decides, so a release without
    // this machine's entry fails even when it is not newer.
    auto entry = choose_entry(*manifest, keys);
    if (!entry) co_return err(entry.error());
    auto order = compare(manifest->version, s.current);
    bool wanted = options.allow_downgrades ? order != 0 : order > 0;
    if (!wanted) co_return std::optional<Update>();

    Update u;
    u.version = manifest->version_text;
    u.current_version = s.current_text;
    u.download_url = entry->url.href();
    u.signature = entry->signature;
    u.notes = manifest->notes;
    u.pub_date = manifest->pub_date;
    if (manifest->platforms)
        for (const std::string& k : keys)
            if (manifest->platforms->count(k)) {
                u.target = k;
                break;
            }
    u.raw_json = std::move(raw);
    u.state_ = state;
    u.options_ = std::move(options);
    co_return std::optional<Update>(std::move(u));
}

Task<Result<std::shared_ptr<const std::string>>> Update::download_async(OnPiece on_piece, OnFinished on_finished) const {
    return download_on(state_, options_, download_url, std::move(on_piece), std::move(on_finished));
}

Task<Result<std::shared_ptr<const std::string>>> Update::download_on(std::shared_ptr<const UpdaterState> state,
                                                                     CheckOptions options, std::string url,
                                                                     OnPiece on_piece, OnFinished on_finished) {
    const UpdaterState& s = *state;
    // A page's timeout bounds the whole; otherwise a stall ends a download,
    // and so does the whole-time bound that no real link needs.
    const std::chrono::milliseconds bound = options.timeout.value_or(s.download_timeout);
    http::Request req = updater_request(s, options, std::move(url), "application/octet-stream", bound);
    if (!options.timeout) req.stall = http::Request::StallBound{s.stall_min_bytes, s.stall_window};
    req.max_body = s.max_archive_bytes;
    // Identical downloads in flight share one transfer and its buffer.
    auto got = co_await shared_transfer(req, on_piece);
    if (!got) co_return err(got.error());
    SharedOutcome out = std::move(*got);
    if (!out->response) co_return err(failure_text(*out, req, "the release archive", s.max_archive_bytes));
    const http::Response& res = *out->response;
    if (!is_success(res.status)) {
        std::string reason = res.reason.empty() ? std::string(http::reason_phrase(res.status)) : res.reason;
        if (reason.empty()) reason = "<unknown status code>";
        co_return err("`Download request failed with status: " + std::to_string(res.status) + " " + reason + "`");
    }
    if (on_finished) on_finished();
    co_return std::shared_ptr<const std::string>(out, &res.body);
}

std::optional<std::string> trusted_comment_version(std::string_view comment) {
    constexpr std::string_view prefix = "Quorvale ";
    if (comment.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(comment.substr(prefix.size()));
}

Result<void> Update::install(std::string_view archive) const {
    // Over every byte, before anything is unpacked.
    auto trusted = verify_minisign(archive, signature, state_->pubkey);
    if (!trusted) return err(trusted.error());
    // The feed is not signed, the comment is: a release signed as one version
    // and offered as another is refused, so no feed can roll back to an older
    // signed release by calling it newer. The comparison is of the texts, so
    // no second form of a version ("0.1.100-", "00.1.100") slips past it.
    if (auto named = trusted_comment_version(*trusted); named && *named != version)
        return err("The release is signed as version " + *named + " but offered as version " + version);
    InstallOptions o;
    o.bundle = state_->bundle;
    o.elevation_program = state_->elevation_program;
    o.run_on_main = state_->run_on_main;
    return install_archive(archive, o);
}

Task<Result<void>> Update::install_async(std::shared_ptr<const std::string> archive) const {
    // The check and the install in turn, on the install queue's thread.
    std::function<Result<void>()> job = [self = *this, archive = std::move(archive)] { return self.install(*archive); };
    return install_in_turn(std::move(job));
}

Json UpdateResult::to_json() const {
    // The JSON facility sorts keys; "status" sorts before "version", which is
    // the order the page receives.
    Json j = Json::object();
    if (status == Status::UpToDate) {
        j["status"] = "uptodate";
    } else {
        j["status"] = "installed";
        j["version"] = version;
    }
    return j;
}

void trust_pubkey_for_tests(std::string pubkey_setting) {
    std::lock_guard lk(g_test_pubkey_mu);
    g_test_pubkey = std::move(pubkey_setting);
}

Task<Result<UpdateResult>> check_and_install_async(UpdaterInputs inputs) {
    auto updater = Updater::create(std::move(inputs));
    if (!updater) co_return err("updater init failed: " + updater.error());
    CheckOptions none;
    auto offered = co_await updater->check_async(none);
    if (!offered) co_return err("update check failed: " + offered.error());
    if (!*offered) co_return UpdateResult{};
    Update update = std::move(**offered);
    // Only the version and the archive matter from here: the manifest and
    // the notes are not kept while the call waits its turn.
    update.raw_json = Json();
    update.notes.reset();
    OnPiece no_pieces;
    OnFinished no_finish;
    auto bytes = co_await update.download_async(no_pieces, no_finish);
    if (!bytes) co_return err("update install failed: " + bytes.error());
    auto done = co_await update.install_async(*bytes);
    if (!done) co_return err("update install failed: " + done.error());
    co_return UpdateResult{UpdateResult::Status::Installed, update.version};
}

}  // namespace shell::update
