// The pages' file chooser: a GtkFileChooserNative (the desktop portal's
// dialog where one runs), modal to the calling window.
#include "shell/plugins/dialog_plugin.h"

#include "shell/base/json_describe.h"
#include "shell/base/utf8.h"
#include "shell/core/window.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace shell::dialog {

namespace {

// The parsed options of "open"; each member keeps its default here when its key is missing or
// null.
struct OpenOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
};

// Builds a rejection that names the offending key, in the form "invalid args `options` for command
// `plugin:dialog|open`: title: " followed by the type mismatch text.
std::string invalid_option(std::string_view key, const Json& found, std::string_view expected) {
    return "invalid args `options` for command `plugin:dialog|open`: " + std::string(key) + ": " +
           invalid_type_text(found, expected);
}

// Reads the options from the member "options" of an object body, or takes the body itself as the
// options when that member is absent. A null options value gives all defaults. The first member of
// the wrong kind ends parsing with its error, so nothing after it is checked.
Result<OpenOptions> parse_options(const Invoke& call) {
    OpenOptions o;
    const Json* json = std::get_if<Json>(&call.body);
    if (!json) return err("command plugin:dialog|open expected a value for key options but the IPC call used a bytes payload");
    const Json* opts = json;
    if (json->is_object()) {
        auto it = json->find("options");
        if (it != json->end()) opts = &*it;
    }
    if (opts->is_null()) return o;
    if (!opts->is_object()) return err("invalid args `options` for command `plugin:dialog|open`: " +
                                       invalid_type_text(*opts, "a map"));
    // Pairs each key with the field it fills, so one check serves both flags.
    for (auto [key, flag] : {std::pair<const char*, bool*>{"directory", &o.directory}, {"multiple", &o.multiple}}) {
        auto it = opts->find(key);
        if (it == opts->end() || it->is_null()) continue;
        if (!it->is_boolean()) return err(invalid_option(key, *it, "a boolean"));
        *flag = it->get<bool>();
    }
    for (auto [key, text] : {std::pair<const char*, std::optional<std::string>*>{"title", &o.title},
                             {"defaultPath", &o.default_path}}) {
        auto it = opts->find(key);
        if (it == opts->end() || it->is_null()) continue;
        if (!it->is_string()) return err(invalid_option(key, *it, "a string"));
        *text = it->get<std::string>();
    }
    if (auto it = opts->find("filters"); it != opts->end() && !it->is_null()) {
        if (!it->is_array()) return err(invalid_option("filters", *it, "a sequence"));
        for (const auto& f : *it) {
            if (!f.is_object()) return err(invalid_option("filters", f, "a map"));
            OpenOptions::Filter filter;
            // A filter's name is optional and a non-string name is ignored, while its extensions
            // must be an array of strings: {name: 7, extensions: ["png"]} gives a filter with an
            // empty name, and a filter without extensions rejects the whole call.
            if (auto n = f.find("name"); n != f.end() && n->is_string()) filter.name = n->get<std::string>();
            auto ex = f.find("extensions");
            if (ex == f.end() || !ex->is_array()) return err(invalid_option("filters", f, "a map with extensions"));
            for (const auto& e : *ex) {
                if (!e.is_string()) return err(invalid_option("extensions", e, "a string"));
                filter.extensions.push_back(e.get<std::string>());
            }
            o.filters.push_back(std::move(filter));
        }
    }
    return o;
}

// Carries the call from open_dialog to on_response through the signal's user data; whoever holds
// it must answer the call.
struct Pending {
    Invoke call;
    bool multiple;
};

// Takes ownership of the Pending so it is freed when the handler returns. Cancelling, or accepting
// with no filename, answers null; with multiple, an accepted dialog answers an array (possibly
// empty). Paths pass through utf8_lossy, so non-UTF-8 bytes do not reach the page as they are. The
// chooser's reference is dropped before the call is resolved.
void on_response(GtkNativeDialog* dlg, gint response, gpointer user) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(user));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dlg);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (p->multiple) {
            answer = Json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* l = files; l; l = l->next) answer.push_back(utf8_lossy(static_cast<const char*>(l->data)));
            g_slist_free_full(files, g_free);
        } else if (char* f = gtk_file_chooser_get_filename(chooser)) {
            answer = utf8_lossy(f);
            g_free(f);
        }
    }
    g_object_unref(dlg);
    p->call.resolve(std::move(answer));
}

}  // namespace

void open_dialog(Invoke& call) {
    auto opts = parse_options(call);
    if (!opts) {
        call.reject(Json(opts.error()));
        return;
    }
    // With no calling window the chooser has no parent.
    GtkWindow* parent = call.window ? static_cast<GtkWindow*>(call.window->native()) : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        opts->title ? opts->title->c_str() : nullptr, parent,
        opts->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, opts->multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // An existing directory becomes the folder the chooser opens in; any other non-empty path,
    // existing or not, is set as the preselected file. An empty defaultPath is ignored.
    if (opts->default_path && !opts->default_path->empty()) {
        const std::string& d = *opts->default_path;
        if (g_file_test(d.c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(chooser, d.c_str());
        else
            gtk_file_chooser_set_filename(chooser, d.c_str());
    }
    // Filters only apply when picking files; in directory mode they are skipped.
    if (!opts->directory) {
        for (const auto& f : opts->filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            // Each extension becomes a glob: "png" gives "*.png", and "*" stays "*", matching
            // every name.
            for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, (e == "*" ? std::string("*") : "*." + e).c_str());
            gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
        }
    }
    // From here on `call` is moved-from; the Pending owns it until on_response resolves it. The
    // chooser's own reference from gtk_file_chooser_native_new is released in on_response, not
    // here.
    auto* pending = new Pending{std::move(call), opts->multiple};
    g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace shell::dialog
