#!/usr/bin/env python3
# Writes the seed corpus of app_state_sync_fuzz: each seed is the target's choices in the
# order its reader takes them (see app_state_sync_fuzz.cpp), spelled out per shape here.
# Run from this folder: ./make_seeds.py (rewrites corpus/seed_*).
import os
import struct

KNOWN = ["critical_block", "critical_unblock_low", "regular_low", "regular_high", "regular"]
ACTIONS = ["setting_pushName", "nct_salt_sync", "mute", "pin_v1", "star", "archive", "markChatAsRead",
           "deleteChat", "clearChat", "deleteMessageForMe", "contact", "userStatusMute", "label_edit",
           "label_jid", "pin", "mark_chat_as_read"]
ELEMENTS = ["15550002222@s.dezuzuvu.net", "120363000000000001@g.us", "900001@lid", "a@b@c", "1", "0",
            "3EB0C4D5E6F7A8B9C0D1", "", "15550003333@s.dezuzuvu.net"]


def blob(data):
    return [len(data)] + list(data)


def varint(v):
    out = []
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return out + [v]


def field(n, payload):
    return varint(n << 3 | 2) + varint(len(payload)) + list(payload)


# Action values as the raw bytes choice: SyncActionValue with a timestamp and one action.
def value(action_field, action_bytes, ts=1700000000000):
    return bytes(varint(1 << 3) + varint(ts) + field(action_field, action_bytes))


MUTE = value(4, bytes([0x08, 0x01, 0x10]) + bytes(varint(1800000000000)))
PIN = value(5, bytes([0x08, 0x01]))
STAR = value(2, bytes([0x08, 0x01]))
ARCHIVE = value(17, bytes([0x08, 0x01]) + bytes(field(2, bytes([0x08, 0x2A]))))
CONTACT = value(3, bytes(field(1, b"Ann")))
LABEL_EDIT = value(14, bytes(field(1, b"Work")))
LABEL_JID = value(15, bytes([0x08, 0x01]))


def index(action, *elements):
    """A template index: the action and elements from the fixed table."""
    out = [2, ACTIONS.index(action), len(elements)]
    for e in elements:
        out += [1, ELEMENTS.index(e)]
    return out


def reuse(position):
    """An index text used before in the collection, by its position in creation order."""
    return [0, position]


def record(idx, val=None, push_name=None, salt=None, key=0, corrupt=None):
    """idx: index() or reuse(); one of val (raw value bytes), push_name, salt, or none."""
    out = idx[:]
    out += [1]  # well-formed plaintext (below(16) != 0)
    if push_name is not None:
        out += [1] + [0] * 8 + blob(push_name.encode())
    elif salt is not None:
        out += [2] + blob(salt)
    elif val is not None:
        out += [3] + blob(val)
    else:
        out += [0]
    out += blob(b"\x00" * 4)  # padding
    out += [1]  # version field
    out += [{0: 0, 1: 28, 2: 31}[key]]
    out += [1]  # whole ciphertext
    out += [1]  # a sealed blob
    if corrupt is not None:  # this record is the corruption candidate: 1 value MAC, 0 index MAC
        out += [corrupt, 5, 0x40]
    return out


def mutation(rec, op="set"):
    return [{"set": 0, "remove": 6}[op]] + rec


def patch(mutations, version=None, key=0, snapshot_mac=True, patch_mac=True, corrupt=False, external=None):
    out = [len(mutations)]
    for m in mutations:
        out += m
    out += [{None: 5, "previous": 0, "skip": 1, "zero": 2}[version]]
    out += [{0: 0, 1: 28, 2: 31}[key]]
    if key == 2:
        out += [0]
    out += [1 if snapshot_mac else 0]
    out += [1 if patch_mac else 0]
    if corrupt and patch_mac:
        out += [3, 0x80]
    return out


def ref(mode="served"):
    return [{"absent": 0, "garbage": 1, "no_path": 2, "served": 3}[mode]] + ([4, 1, 2, 3, 4] if mode == "garbage" else [])


def patch_node(p, external=None):
    out = [2] + p
    if external is None:
        out += [1]
    else:
        out += [0] + ref(external)
    return out


def snapshot(records, extra=None, key=0, corrupt=False, delivery="served"):
    out = [0, len(records) - (1 if corrupt else 0)]
    for r in records:
        out += r
    if extra is None:
        out += [1]
    else:
        out += [0, extra]
    out += [1]  # the model's version
    out += [{0: 0, 1: 28, 2: 31}[key]]
    out += [1]  # with its MAC
    if corrupt:
        out += [7, 0x22]
    out += [1] + ref(delivery)
    return out


def collection(name, patches=(), has_more=None, error=None, snap=None):
    out = []
    if name in KNOWN:
        out += [KNOWN.index(name)]
    elif name == "unknown":
        out += [5]
    else:
        out += [6] + blob(name.encode())
    out += [1]  # with its name
    out += [{True: 0, False: 1, None: 3, "garbage": 2}[has_more]]
    if has_more == "garbage":
        out += [0]
    if error is None:
        out += [1]
    else:
        codes = ["400", "404", "409", "500", "+503", "abc", "70000", ""]
        out += [0, 1, codes.index(error)] + blob(b"oops")
    out += snap if snap is not None else [1]
    out += [len(patches)]
    if not patches:
        out += [0]
    for p in patches:
        out += p
    return out


def page(collections, shape="iq"):
    out = [len(collections)]
    for c in collections:
        out += c
    out += [1]  # nothing unexpected
    out += [{"sync": 0, "no_sync": 1, "iq": 2}[shape]]
    return out


def seed(pages, corrupt_at=None, key_b_arrives=False, key_b_stored=True):
    out = [0 if corrupt_at is None else 128 + corrupt_at, int(key_b_arrives), int(key_b_stored)]
    for p in pages:
        out += p
    return bytes(out)


J = "15550002222@s.dezuzuvu.net"
G = "120363000000000001@g.us"


def two_patches(name="regular_high", corrupt=None):
    p1 = patch([mutation(record(index("setting_pushName"), push_name="Ann")),
                mutation(record(index("mute", J), val=MUTE))])
    p2 = patch([mutation(record(reuse(1)), "remove"),
                mutation(record(index("star", J, "3EB0C4D5E6F7A8B9C0D1", "1", "0"), val=STAR,
                                corrupt=corrupt))])
    return collection(name, [patch_node(p1), patch_node(p2)], has_more=False)


SEEDS = {
    "patch_chain": seed([page([two_patches()])]),
    "sync_root_two_collections": seed([page([
        two_patches("regular_low"),
        collection("critical_block", [patch_node(patch([mutation(record(index("nct_salt_sync"), salt=b"salt-16-bytes!!!"))]))],
                   has_more=False)], shape="sync")]),
    "paged": seed([
        page([collection("regular_low", [patch_node(patch([mutation(record(index("pin_v1", J), val=PIN))]))],
                         has_more=True)]),
        page([collection("regular_low", [patch_node(patch([mutation(record(index("archive", J), val=ARCHIVE))]))],
                         has_more=False)])]),
    "snapshot_then_patch": seed([page([collection(
        "regular",
        [patch_node(patch([mutation(record(reuse(0)), "remove"),
                           mutation(record(index("label_jid", "1", G), val=LABEL_JID))]))],
        has_more=False,
        snap=snapshot([record(index("contact", J), val=CONTACT), record(index("label_edit", "1"), val=LABEL_EDIT),
                       record(index("setting_pushName"), push_name="Bo")]))])]),
    "snapshot_duplicate_index": seed([page([collection(
        "regular", [], has_more=False,
        snap=snapshot([record(index("contact", J), val=CONTACT), record(index("mute", J), val=MUTE)], extra=0))])]),
    "external_mutations": seed([page([collection(
        "regular_high",
        [patch_node(patch([mutation(record(index("setting_pushName"), push_name="Cy")),
                           mutation(record(index("deleteMessageForMe", J, "3EB0C4D5E6F7A8B9C0D1", "0", "0"),
                                           val=value(18, bytes([0x08, 0x01]))))]), external="served")],
        has_more=False)])]),
    "external_missing": seed([page([collection(
        "regular_high", [patch_node(patch([mutation(record(index("star", J), val=STAR))]), external="absent")],
        has_more=False)])]),
    # Candidates for the broken MAC, in the order made: patch 1, its two records, patch 2,
    # its two records.
    "bad_value_mac": seed([page([two_patches(corrupt=1)])], corrupt_at=5),
    "bad_index_mac": seed([page([two_patches(corrupt=0)])], corrupt_at=5),
    "bad_patch_mac": seed([page([collection(
        "regular_high",
        [patch_node(patch([mutation(record(index("setting_pushName"), push_name="Ann"))])),
         patch_node(patch([mutation(record(index("mute", J), val=MUTE))], corrupt=True))],
        has_more=False)])], corrupt_at=2),
    "bad_snapshot_mac": seed([page([collection(
        "regular", [], has_more=False,
        snap=snapshot([record(index("contact", J), val=CONTACT), record(index("mute", J), val=MUTE)],
                      corrupt=True))])], corrupt_at=0),
    "errors_and_unknown": seed([page([
        collection("regular", [], has_more=True, error="409"),
        collection("regular_low", [], error="400"),
        collection("critical_block", [], error="+503"),
        collection("unknown", [patch_node(patch([mutation(record(index("star", J), val=STAR))]))]),
        ])]),
    # A fault the LTHash check caught: a patch setting and removing a stored index beside a mutation
    # without a record took the stored value off the LTHash twice.
    "set_remove_beside_recordless": seed([page([collection("regular_high", [
        patch_node(patch([mutation(record(index("mute", J), val=MUTE))])),
        patch_node(patch([[10], mutation(record(reuse(0), val=MUTE)), mutation(record(reuse(0)), "remove")]))],
        has_more=False)])]),
    "second_key_arrives": seed([page([collection(
        "critical_unblock_low",
        [patch_node(patch([mutation(record(index("pin_v1", J), val=PIN, key=1))], key=1))],
        has_more=False)])], key_b_arrives=True, key_b_stored=False),
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
