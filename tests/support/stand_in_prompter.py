#!/usr/bin/python3
"""A stand-in for the desktop's keyring prompter, on the test's own bus.

    stand_in_prompter.py accept PASSWORD LOG | dismiss LOG | hang LOG

Owns org.gnome.keyring.SystemPrompter, as the desktop's prompter does, and
answers every password prompt the Secret Service shows: with PASSWORD
("accept"), by cancelling it ("dismiss"), or never ("hang": the prompt stays
up, as for a person who walked away, until the Secret Service takes it down).
Writes one line to LOG per prompt ("prompted"), "closed" when the Secret
Service takes a prompt down (the caller dismissed it, or it was answered),
and "ready" once it owns its name.
"""
import sys

import gi

gi.require_version("Gcr", "3")
from gi.repository import Gcr, Gio, GLib, GObject  # noqa: E402

MODE = sys.argv[1]
PASSWORD = sys.argv[2] if MODE == "accept" else None
LOG = sys.argv[3] if MODE == "accept" else sys.argv[2]


def note(line):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Prompt(GObject.Object, Gcr.Prompt):
    __gtype_name__ = "QvStandInPrompt"
    title = GObject.Property(type=str)
    message = GObject.Property(type=str)
    description = GObject.Property(type=str)
    warning = GObject.Property(type=str)
    password_new = GObject.Property(type=bool, default=False)
    password_strength = GObject.Property(type=int, default=0)
    choice_label = GObject.Property(type=str)
    choice_chosen = GObject.Property(type=bool, default=False)
    caller_window = GObject.Property(type=str)
    continue_label = GObject.Property(type=str)
    cancel_label = GObject.Property(type=str)

    # The callback PyGObject hands a vfunc has its user data bound already.
    def do_prompt_password_async(self, cancellable, callback, user_data):
        note("prompted")
        task = Gio.Task.new(self, cancellable, lambda source, result, *_: callback(source, result), None)
        if MODE == "hang":
            # Held until the prompt is closed; then it ends as a cancel.
            self._held = task
            return
        task.return_boolean(True)

    def do_prompt_password_finish(self, result):
        return PASSWORD

    def do_prompt_confirm_async(self, cancellable, callback, user_data):
        task = Gio.Task.new(self, cancellable, lambda source, result, *_: callback(source, result), None)
        task.return_boolean(True)

    def do_prompt_confirm_finish(self, result):
        return Gcr.PromptReply.CONTINUE if MODE == "accept" else Gcr.PromptReply.CANCEL

    def do_prompt_close(self):
        note("closed")
        held = getattr(self, "_held", None)
        if held is not None:
            self._held = None
            held.return_boolean(True)


def main():
    loop = GLib.MainLoop()
    prompter = Gcr.SystemPrompter.new(Gcr.SystemPrompterMode.SINGLE, Prompt.__gtype__)

    def acquired(connection, name):
        note("ready")

    def bus_ready(connection, name):
        prompter.register(connection)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.gnome.keyring.SystemPrompter", Gio.BusNameOwnerFlags.NONE,
                     bus_ready, acquired, lambda c, n: loop.quit())
    loop.run()


main()
