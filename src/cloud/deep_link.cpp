#include "cloud/deep_link.h"

#include "cloud/cloud_api.h"
#include "cloud/diag.h"
#include "cloud/keychain.h"
#include "cloud/token_file.h"
#include "shell/process/child.h"
#include "shell/url/url.h"

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv::cloud {

namespace {

// Like the other start-up failures: the text, then the end of the process.
[[noreturn]] void fail_process(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// A delivery as the sign-in worker takes it: the sign-out number it arrived
// under (cloud/token_file.h), so that a sign-out after it drops it.
struct Delivery {
    shell::AppHandle app;
    std::vector<std::string> urls;
    uint64_t sign_outs = 0;
};

void handle_links(const shell::AppHandle& app, const std::vector<std::string>& urls, uint64_t sign_outs);

// The sign-in worker: deliveries wait here in arrival order (at most
// kMaxWaitingDeliveries) and are taken by one thread, started with the
// first. Never destroyed (the thread is detached; at exit it is simply
// stopped with the process, its store, if any, ended by the keyring's own
// end of the run).
struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Delivery> waiting;
    bool started = false;

    void run() {
        for (;;) {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return !waiting.empty(); });
            Delivery d = std::move(waiting.front());
            waiting.pop_front();
            lk.unlock();
            if (detail::sign_outs() != d.sign_outs) {
                diag_left_out(d.urls.size(), d.urls.size(), "a sign-out came after them");
                continue;
            }
            handle_links(d.app, d.urls, d.sign_outs);
        }
    }
};

Worker& worker() {
    static auto* w = new Worker;
    return *w;
}

void start_refresh_thread() {
    try {
        std::thread(refresh_token_after_sign_in).detach();
    } catch (const std::system_error& e) {
        fail_process("failed to spawn thread: " + shell::os_error_text(e.code().value()));
    }
}

}  // namespace

DeepLinkCredential parse_deep_link_code_or_token(std::string_view link) {
    auto url = shell::url::Url::parse(link);
    if (!url || url->scheme() != kDeepLinkScheme) return {};
    const bool accepted = url->pathname().find("auth/callback") != std::string_view::npos || url->host() == "auth";
    if (!accepted) return {};
    const auto pairs = url->query_pairs();
    for (const auto& [name, value] : pairs)
        if (name == "code") {
            if (!value.empty()) return {DeepLinkCredential::Code{value}};
            break;  // an empty first code ends the search for codes
        }
    for (const auto& [name, value] : pairs)
        if (name == "token") {
            if (!value.empty()) return {DeepLinkCredential::Token{value}};
            break;
        }
    return {};
}

std::string redact_deep_link(std::string_view link) {
    if (auto url = shell::url::Url::parse(link)) return url->without_query_and_fragment().href();
    if (size_t p = link.find("://"); p != std::string_view::npos)
        return std::string(link.substr(0, p)) + "://<unparseable>";
    return "<unparseable>";
}

namespace {

void handle_links(const shell::AppHandle& app, const std::vector<std::string>& urls, uint64_t sign_outs) {
    // Still no sign-out since the delivery arrived: asked on the keyring's
    // thread right before the write, in order with the sign-out's deletion.
    auto still_signing_in = [sign_outs] { return detail::sign_outs() == sign_outs; };
    for (size_t i = 0; i < urls.size(); ++i) {
        if (!still_signing_in()) {
            // The rest of the delivery came before the sign-out, too.
            diag_left_out(urls.size() - i, urls.size(), "a sign-out came after them");
            return;
        }
        const std::string& raw = urls[i];
        auto parsed = shell::url::Url::parse(raw);
        const std::string text = parsed ? parsed->href() : raw;
        diag_line("deep-link: " + redact_deep_link(text));
        DeepLinkCredential cred = parse_deep_link_code_or_token(text);
        std::string token;
        if (auto* code = std::get_if<DeepLinkCredential::Code>(&cred.value)) {
            auto exchanged = exchange_code_for_token(code->value);
            if (!exchanged) {
                diag_line("exchange failed: " + exchanged.error());
                continue;
            }
            token = std::move(*exchanged);
        } else if (auto* t = std::get_if<DeepLinkCredential::Token>(&cred.value)) {
            token = t->value;
        } else {
            continue;
        }
        auto stored = store_signin_token_if(token, still_signing_in);
        if (!stored) {
            diag_line("keychain write failed: " + stored.error());
            continue;
        }
        // Not written, or written just before a sign-out whose deletion runs
        // after it: either way the sign-in does not stand, and the pages are
        // not told of it.
        if (!*stored || !still_signing_in()) {
            diag_line("signin token not kept: signed out meanwhile");
            continue;
        }
        // After the store: a refresh still holding the session before it writes nothing.
        detail::session_token_stored();
        diag_line("signin token stored in keychain");
        start_refresh_thread();
        app.emit("qv:signin-token-stored", shell::Json(nullptr));
    }
}

}  // namespace

void handle_deep_link(const shell::AppHandle& app, const std::vector<std::string>& urls) {
    handle_links(app, urls, detail::sign_outs());
}

void diag_left_out(size_t left_out, size_t opened, std::string_view why) {
    diag_line("opened items left out: " + std::to_string(left_out) + " of " + std::to_string(opened) + " (" +
              std::string(why) + ")");
}

bool hand_deep_links_to_worker(const shell::AppHandle& app, std::vector<std::string> urls) {
    Worker& w = worker();
    std::lock_guard lk(w.mu);
    if (!w.started) {
        try {
            std::thread([&w] { w.run(); }).detach();
        } catch (const std::system_error& e) {
            fail_process("failed to spawn thread: " + shell::os_error_text(e.code().value()));
        }
        w.started = true;
    }
    if (w.waiting.size() >= kMaxWaitingDeliveries) {
        diag_left_out(urls.size(), urls.size(), std::to_string(kMaxWaitingDeliveries) + " deliveries are waiting already");
        return false;
    }
    w.waiting.push_back(Delivery{app, std::move(urls), detail::sign_outs()});
    w.cv.notify_one();
    return true;
}

void handle_deep_link(const shell::AppHandle& app, const shell::Json& payload) {
    const shell::Json* list = &payload;
    shell::Json decoded;
    if (payload.is_string()) {
        decoded = shell::Json::parse(payload.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
        list = &decoded;
    }
    if (!list->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& v : *list) {
        if (!v.is_string()) return;
        urls.push_back(v.get<std::string>());
    }
    handle_deep_link(app, urls);
}

}  // namespace qv::cloud
