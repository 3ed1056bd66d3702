#!/usr/bin/env python3
# Writes the seed corpus of app_state_action_fuzz: the operation, full-sync and no-value
# bytes, the index text and padding (length and bytes), then the action value's bytes.
# Run from this folder: ./make_seeds.py (rewrites corpus/seed_*).
import os


def varint(v):
    out = []
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + [v])


def field(n, payload):
    return varint(n << 3 | 2) + varint(len(payload)) + payload


def value(action_field, action, ts=1700000000123):
    return varint(1 << 3) + varint(ts) + field(action_field, action)


def seed(index, val, remove=False, full_sync=False, no_value=False, padding=b"\x00\x00"):
    return (bytes([3 if remove else 0, int(full_sync), int(no_value), len(index)]) + index.encode()
            + bytes([len(padding)]) + padding + val)


J = "15550002222@s.dezuzuvu.net"
G = "120363000000000001@g.us"
RANGE = field(2, b"\x08\x2a" + field(2, field(1, field(1, b"M0"))))
SEEDS = {
    "push_name": seed('["setting_pushName"]', value(7, field(1, b"Ann"))),
    "nct_salt": seed('["nct_salt_sync"]', value(80, field(1, b"0123456789abcdef"))),
    "nct_salt_removed": seed('["nct_salt_sync"]', b"", remove=True, no_value=True),
    "mute": seed(f'["mute","{J}"]', value(4, b"\x08\x01\x10" + varint(1800000000000)), full_sync=True),
    "pin_v1": seed(f'["pin_v1","{J}"]', value(5, b"\x08\x01")),
    "star": seed(f'["star","{J}","3EB0C4D5E6F7A8B9C0D1","1","0"]', value(2, b"\x08\x01")),
    "delete_for_me_group": seed(f'["deleteMessageForMe","{G}","3EB0AA","0","{J}"]', value(18, b"\x08\x01\x10\x05")),
    "archive_range": seed(f'["archive","{J}"]', value(17, b"\x08\x01" + RANGE)),
    "clear_chat_flags": seed(f'["clearChat","{J}","1","0"]', value(21, field(1, b"\x08\x01"))),
    "contact": seed(f'["contact","{J}"]', value(3, field(1, b"Ann") + field(2, b"A"))),
    "label_edit": seed('["label_edit","3"]', value(14, field(1, b"Work") + b"\x10\x02")),
    "label_jid": seed(f'["label_jid","3","{J}"]', value(15, b"\x08\x01")),
    "bad_jid": seed('["pin","a@b@c"]', value(5, b"\x08\x01")),
    "not_an_array": seed('{"a":1}', value(2, b"\x08\x01")),
    "undecodable_value": seed('["mute"]', b"\x0a\xff\xff"),
}


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, "seed_" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
