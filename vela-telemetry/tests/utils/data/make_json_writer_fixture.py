#!/usr/bin/python3
# Writes json_writer_fixture.json: values, layouts and the text Debian's python3 json module gives
# for each pair. The writer's test reads the values back and must produce the same bytes.
# Run with Debian's interpreter: /usr/bin/python3 make_json_writer_fixture.py > json_writer_fixture.json
import json
import sys

VALUES = [
    0, -1, 7, 2**63 - 1, -2**63, 2**64 - 1,
    1.0, -1.0, 0.1, 1e-05, 0.0001, 1e16, 1e15, 9999999999999998.0, 1e22, 1.5e300, 5e-324,
    1.7976931348623157e308, 100.0, 123456.789, 12345678901234567.0, 0.30000000000000004, 1 / 3, -0.0, -2.5e-07,
    True, False, None,
    "", "plain text", "quote \" backslash \\ slash /", "\x00\x01\x1f\x7f", "\b\f\n\r\t",
    "caf\u00e9 \u20ac \u65e5\u672c", "\U0001F600 and \U00010348", "\u2028\u2029\ufeff", "\uffff\U0010FFFF",
    [], {}, [[]], [{}], {"a": {}, "b": [], "c": [[], {}], "d": [{"e": []}]},
    {"zeta": 1, "Alpha": 2, "alpha": 3, "10": 4, "9": 5, "\u00e9": 6, "\U0001F600": 7, "": 8},
    {"status": "NOK", "error": "timeout", "message": "Timeout limit reached (60 sec) ..."},
    [1, 2.0, "three", None, True, [False, {"k": [0.5, {}]}]],
    {"outer": {"b": [1, {"y": None, "x": "\u00fc"}], "a": {"nested": {"deep": [[], [1e-07]]}}}},
]

LAYOUTS = [
    {"indent": None, "sort_keys": False, "ensure_ascii": True, "separators": [", ", ": "]},
    {"indent": None, "sort_keys": True, "ensure_ascii": True, "separators": [", ", ": "]},
    {"indent": None, "sort_keys": False, "ensure_ascii": False, "separators": [", ", ": "]},
    {"indent": None, "sort_keys": True, "ensure_ascii": False, "separators": [",", ":"]},
    {"indent": 2, "sort_keys": False, "ensure_ascii": True, "separators": [",", ": "]},
    {"indent": 2, "sort_keys": True, "ensure_ascii": True, "separators": [",", ": "]},
    {"indent": 4, "sort_keys": True, "ensure_ascii": False, "separators": [",", ": "]},
    {"indent": 4, "sort_keys": False, "ensure_ascii": True, "separators": [",", ": "]},
    {"indent": 0, "sort_keys": False, "ensure_ascii": True, "separators": [",", ": "]},
]

# Bytes that are not UTF-8, read as Python reads them with errors="replace".
INVALID_UTF8 = [
    "ff", "c0af", "80", "e282", "e282ac80", "eda080", "f4908080", "f09f98", "f09f9841",
    "41c3", "e0808041", "c3a9ffc3a9", "f5", "efbfbd",
]

def dumps(value, layout):
    return json.dumps(value, indent=layout["indent"], sort_keys=layout["sort_keys"],
                      ensure_ascii=layout["ensure_ascii"], separators=tuple(layout["separators"]))

cases = [{"value": v, "layout": l, "expected": dumps(v, l)} for v in VALUES for l in LAYOUTS]
invalid = []
for h in INVALID_UTF8:
    text = bytes.fromhex(h).decode("utf-8", errors="replace")
    invalid.append({"hex": h, "ascii": json.dumps(text), "raw": json.dumps(text, ensure_ascii=False)})

json.dump({"generator": "python " + sys.version.split()[0], "cases": cases, "invalid_utf8": invalid},
          sys.stdout, indent=1)
sys.stdout.write("\n")
