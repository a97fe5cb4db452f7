#!/usr/bin/python3
"""Writes the JSON fixtures of the result holder tests with Python's own json encoder.

Run with Debian's /usr/bin/python3 from this folder: ./make_fixtures.py
Each case is one object: "input" (the value, written without escapes so the reader keeps the
key order), and the encoder's output for the layouts the diagnostics print.
"""
import json

CASES = [
    {"b": 1, "a": [1, 2.5, "x"], "c": {"z": None, "y": True, "x": False}},
    {"node": "h\u00f6st-\u4e2d", "emoji": "\U0001F600", "ctl": "tab\tnl\nq\"bs\\\u0001"},
    {"floats": [1.0, 0.1, 1e-05, 1e16, -0.0, 123456789.125, 3.4028234663852886e38], "ints": [0, -1, 2**53, -2**63]},
    {"empty_map": {}, "empty_list": [], "nested": [[], {}, [{"k": []}]]},
    [{"name": "sshd", "status": "OK"}, {"status": "NOK", "name": "salt-minion", "pid": 42}],
    {"Zeta": 1, "alpha": 2, "\u00e9": 3, "_": 4, "10": 5, "9": 6},
]

with open("response_holder_fixtures.json", "w", encoding="ascii") as out:
    fixtures = []
    for value in CASES:
        fixtures.append({
            "input": json.dumps(value, ensure_ascii=False),
            "compact": json.dumps(value),
            "pretty": json.dumps(value, indent=2, separators=(",", ": ")),
            "pretty_sorted": json.dumps(value, indent=2, separators=(",", ": "), sort_keys=True),
        })
    json.dump(fixtures, out, indent=1)
    out.write("\n")
