// The updater: reads the release feed at the configured endpoints, decides
// whether it offers a newer release for this machine, downloads it, checks
// its minisign signature and replaces the installed application bundle.
//
// Threads: an Updater and its Updates are values, any thread. The page's
// calls use the asynchronous forms, awaited on the task pool: they hold no
// thread while they wait. A check or a download identical to one in flight
// shares its transfer and its bytes (transfers.h); installs run one at a time
// on the install queue's thread (install_queue.h), whose elevated step is
// handed to the main thread through `run_on_main`. The blocking forms wait
// for the asynchronous ones, for tests and benchmarks: never on a pool
// thread, never on the main thread. Nothing is kept between calls; nothing is
// written to standard error.
#pragma once

#include "shell/async/task_pool.h"
#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/update/install.h"
#include "shell/update/manifest.h"
#include "shell/update/version.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell::update {

// This machine's words in the feed's platform keys and endpoint variables.
inline constexpr std::string_view kTarget = "darwin";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kBundleType = "app";

// The largest release archive accepted (today's is about 52 MB); a larger
// one ends the download as soon as it passes this.
inline constexpr uint64_t kMaxArchiveBytes = uint64_t{512} << 20;
// A download stalls when fewer than 64 KiB arrive in 60 seconds (about 1 KiB a
// second, far below any real link).
inline constexpr uint64_t kStallMinBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kStallWindow = std::chrono::seconds(60);
// The longest wait for a connection (TCP and TLS) to the update host.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
// The whole time of an install's download, stalls or not: no real link needs
// it (52 MB at the stall rule's 1 KiB a second would take 14 hours; at 1 Mbit/s
// it takes 7 minutes), but a host that crawls just above the stall rule would
// otherwise hold the download, and the page's button, for hours.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(60);

// What a trusted comment that begins "Quorvale " (the form the release script
// writes, "Quorvale <version>") names after it; none for a comment of any
// other beginning. Such a comment must be "Quorvale " and exactly the offered
// version for the release to be installed.
std::optional<std::string> trusted_comment_version(std::string_view trusted_comment);

// Platform keys tried in order: "darwin-x86_64-app", then "darwin-x86_64".
std::vector<std::string> platform_keys();

// The endpoint template with its variables replaced: the encoded forms
// ("%7B%7Bcurrent_version%7D%7D", ...) first, then the plain ones; the
// version is percent-encoded (controls, "+", bytes outside ASCII).
std::string endpoint_url(std::string_view endpoint, std::string_view current_version);

// The installed bundle from the executable's path: the executable must lie in
// "<name>.app/Contents/MacOS/", and the bundle is "<name>.app". Anything else
// (a build folder, say) gives "Failed to determine updater package extract path.".
Result<std::filesystem::path> bundle_of_executable(const std::filesystem::path& executable);


// What an updater is made from.
struct UpdaterInputs {
    Json settings;              // the "updater" facility settings: "endpoints", "pubkey"
    std::string version;        // the running application's version text ("0.1.297")
    // The running executable; empty: shell::executable_path(), the path at start.
    std::filesystem::path executable;
    std::string elevation_program = "/usr/bin/pkexec";
    RunOnMain run_on_main;      // the shell's run-on-main-and-wait; empty: run in place
    // The feed's request as a whole; the download fails when fewer than
    // `stall_min_bytes` arrive in any `stall_window`, and when it has not
    // ended within `download_timeout`. Each connection must be made within
    // `connect_timeout`. A page's `timeout` replaces all of these but the
    // connection's bound, which is then the shorter of the two.
    std::chrono::milliseconds feed_timeout = std::chrono::seconds(30);
    uint64_t stall_min_bytes = kStallMinBytes;
    std::chrono::milliseconds stall_window = kStallWindow;
    std::chrono::milliseconds download_timeout = kDownloadTimeout;
    std::chrono::milliseconds connect_timeout = kConnectTimeout;
    uint64_t max_archive_bytes = kMaxArchiveBytes;
};

// Options of the updater plugin's own page commands; `check_and_apply_update`
// passes none.
struct CheckOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // added to both requests
    std::optional<std::chrono::milliseconds> timeout;           // in place of the updater's bounds
    std::optional<std::string> proxy;                           // a proxy URL
    std::optional<std::string> target;                          // one platform key in place of the list
    bool allow_downgrades = false;                              // any other version counts as an update
};

using OnPiece = std::function<void(size_t piece, std::optional<uint64_t> total)>;
using OnFinished = std::function<void()>;

struct UpdaterState;  // what an updater was made from, shared with its updates

// An offered release.
class Update {
public:
    std::string version;          // without leading "v"s
    std::string current_version;  // the running version's text
    std::string download_url;     // the chosen entry's archive URL
    std::string signature;        // the chosen entry's signature text
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;           // the platform key taken, "" for the top-level entry
    Json raw_json;                // the manifest's JSON as received

    // The archive's bytes, held in memory (at most the archive bound), shared
    // with every identical download in flight; the per-piece callback (on
    // the transfer's thread; a download that joins late gets the bytes so far
    // in its first piece) with the announced total, then the finished
    // callback. Either may be empty.
    Task<Result<std::shared_ptr<const std::string>>> download_async(OnPiece on_piece, OnFinished on_finished) const;
    // Checks the signature over all of `archive`, and that a trusted comment
    // in the release script's form names exactly this version, then installs
    // it: in turn, after every install asked for before.
    Task<Result<void>> install_async(std::shared_ptr<const std::string> archive) const;

    // Blocking forms.
    Result<std::shared_ptr<const std::string>> download(const OnPiece& on_piece, const OnFinished& on_finished) const;
    Result<void> install(std::string_view archive) const;  // on the calling thread

private:
    friend class Updater;
    static Task<Result<std::shared_ptr<const std::string>>> download_on(std::shared_ptr<const UpdaterState> state,
                                                                        CheckOptions options, std::string url,
                                                                        OnPiece on_piece, OnFinished on_finished);
    std::shared_ptr<const UpdaterState> state_;
    CheckOptions options_;
};

class Updater {
public:
    // "Updater does not have any endpoints set.", "The configured updater
    // endpoint must use a secure protocol like `https`.", the bundle texts of
    // bundle_of_executable, or the operating system's text.
    static Result<Updater> create(UpdaterInputs inputs);

    // Nothing when no newer release is offered (a 204 answer included).
    Task<Result<std::optional<Update>>> check_async(CheckOptions options) const;
    Result<std::optional<Update>> check(const CheckOptions& options = {}) const;  // blocking

    const std::filesystem::path& bundle() const;

private:
    static Task<Result<std::optional<Update>>> check_on(std::shared_ptr<const UpdaterState> state, CheckOptions options);
    std::shared_ptr<const UpdaterState> state_;
};

// The answer of the update command: {"status": "uptodate"} or
// {"status": "installed", "version": "<text>"}, keys in this order.
struct UpdateResult {
    enum class Status { UpToDate, Installed };
    Status status = Status::UpToDate;
    std::string version;  // when installed
    Json to_json() const;
};

// Create, check, download and install in one call; each failure carries its
// step's prefix: "updater init failed: ", "update check failed: " or
// "update install failed: ". Each call checks, downloads and installs on its
// own as the page sees it, but a check or a download identical to one in
// flight shares it (and its bytes), and a call that would start a ninth
// distinct transfer fails at once under its step's prefix (transfers.h). Two
// calls never install at the same time: the second waits for its turn
// (install_queue.h), then installs on its own.
Task<Result<UpdateResult>> check_and_install_async(UpdaterInputs inputs);
Result<UpdateResult> check_and_install(UpdaterInputs inputs);  // blocking

// Test builds only (the test host calls it; the shipped application never
// does, and no setting or environment variable reaches it): updaters created
// afterwards check signatures against this "pubkey" setting in place of the
// configured one, so a test can sign releases with a key it made. Empty: the
// configured key again.
void trust_pubkey_for_tests(std::string pubkey_setting);

}  // namespace shell::update
