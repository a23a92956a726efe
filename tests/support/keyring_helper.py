#!/usr/bin/python3
"""What another client of the Secret Service leaves behind, on the test's own bus.

    keyring_helper.py second-collection LABEL SERVICE ACCOUNT SECRET

Makes a second collection named LABEL (the Secret Service asks the prompter
for its password: run an accepting stand-in prompter), stores an item with
the attributes service=SERVICE and account=ACCOUNT and the secret SECRET in
it, and prints the collection's object path. The item carries no schema
name of ours, as one of another client would.
"""
import sys

import gi

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402


def second_collection(label, service, account, secret):
    svc = Secret.Service.get_sync(Secret.ServiceFlags.OPEN_SESSION, None)
    collection = Secret.Collection.create_sync(svc, label, None, Secret.CollectionCreateFlags.NONE, None)
    value = Secret.Value.new(secret, len(secret.encode("utf-8")), "text/plain")
    Secret.Item.create_sync(collection, None, {"service": service, "account": account}, "another client's item",
                            value, Secret.ItemCreateFlags.NONE, None)
    print(collection.get_object_path())


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "second-collection":
        second_collection(*sys.argv[2:])
        return 0
    sys.stderr.write(__doc__)
    return 2


sys.exit(main())
