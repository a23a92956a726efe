// The updater plugin ("updater"): the pages' own update commands
// "plugin:updater|check", "download", "install" and "download_and_install",
// and the inputs from which every updater of the application is made.
//
// Protocol (JSON arguments, all optional unless named):
//   check {headers: {name: value}, timeout: ms, proxy: URL, target: platform
//          key, allowDowngrades: bool}
//     -> null (no update) or {rid, version, currentVersion, date, body,
//        rawJson}; the update is kept as the calling window's pending update,
//        in place of the one before (one per window).
//   download {rid, onEvent: event name} -> null; keeps the archive's bytes
//     with the pending update. With onEvent, the calling window's page alone
//     receives that event: {event: "Started", data: {contentLength}}, then
//     {event: "Progress", data: {chunkLength}} (pieces gathered, at most one
//     event per 50 ms), then {event: "Finished"}.
//   install {rid} -> null; checks and installs the downloaded bytes.
//   download_and_install {rid, onEvent} -> null; both.
// The calls run as coroutines on the task pool and hold no thread while they
// wait on the network or for their install's turn; only the pending-update
// table is shared, behind one mutex held briefly. handle() runs on the main
// thread.
#pragma once

#include "shell/core/plugin.h"
#include "shell/update/updater.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

// What every updater of the application is made from: the context's
// "updater" facility settings and version, the running executable, and the
// main thread for the elevated step. Any thread but the main thread may
// later use the inputs (their run_on_main waits for the main thread).
update::UpdaterInputs updater_inputs(const AppHandle& app);

// The options of "check" from its arguments: the texts "invalid args `{key}`
// for command `{command}`: {reason}" for a member of the wrong kind.
Result<update::CheckOptions> decode_check_options(const Invoke& call);

// A page event name for "onEvent": 1 to 100 of A-Z a-z 0-9 - / : _.
bool valid_event_name(std::string_view name);

class UpdaterPlugin final : public Plugin {
public:
    UpdaterPlugin();
    std::string_view name() const override { return "updater"; }
    bool handle(std::string_view command, Invoke& call) override;

    struct Pending {
        uint64_t rid = 0;
        update::Update update;
        std::shared_ptr<const std::string> bytes;  // after a download
    };
    struct Table {
        std::mutex mu;
        uint64_t next_rid = 1;
        std::map<std::string, Pending> by_window;  // webview label -> its pending update
    };

private:
    std::shared_ptr<Table> table_;
};

}  // namespace shell
