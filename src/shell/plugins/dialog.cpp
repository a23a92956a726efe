#include "shell/plugins/dialog.h"

#include "shell/core/window.h"

#include <gtk/gtk.h>

#include <thread>

namespace shell::dialog {

// The picker is a GtkFileChooserNative (the desktop portal's dialog where one
// runs). It is shown from the main thread; its answer is handed to the
// callback on a thread of its own, so that the callback may block.
void FolderPicker::pick_folder(Callback callback) {
    auto cb = std::make_shared<Callback>(std::move(callback));
    std::string title = title_;
    app_.run_on_main([app = app_, cb, title] {
        GtkWindow* parent = nullptr;
        if (auto main = app.get_window("main")) parent = static_cast<GtkWindow*>(main->native());
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        auto* holder = new std::shared_ptr<Callback>(cb);
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer user) {
                auto cb = *static_cast<std::shared_ptr<Callback>*>(user);
                std::optional<std::string> path;
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                        path = std::string(f);
                        g_free(f);
                    }
                }
                g_object_unref(dlg);
                std::thread([cb, path = std::move(path)]() mutable { (*cb)(std::move(path)); }).detach();
            }),
            holder, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Callback>*>(p); },
            GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

}  // namespace shell::dialog
