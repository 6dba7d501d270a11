#!/usr/bin/env python3
"""Independent reader of the display board library's "hwlog.txt".

Every line is "yyyy/mm/dd  hh:mm:ss    " followed by the message; the exit
message carries its own line break, so an empty line may follow it. Prints
the messages as a JSON list; exits 1 naming the first line that breaks the
form."""
import json
import re
import sys

LINE = re.compile(r"^(\d{4})/(\d{2})/(\d{2})  (\d{2}):(\d{2}):(\d{2})    (.+)$")


def read(path):
    messages = []
    previous = None
    with open(path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise ValueError("the last line has no line break")
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        text = raw.decode("ascii")
        if text == "" and previous == "R2600DE V1.0 Exit!":
            previous = None
            continue
        m = LINE.match(text)
        if not m:
            raise ValueError(f"line {number}: {text!r}")
        year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
        if not (1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 60):
            raise ValueError(f"line {number}: bad time {text[:20]!r}")
        if len(m.group(7)) > 255:
            raise ValueError(f"line {number}: message longer than 255 characters")
        previous = m.group(7)
        messages.append(previous)
    return messages


if __name__ == "__main__":
    try:
        print(json.dumps(read(sys.argv[1])))
    except (ValueError, UnicodeDecodeError) as e:
        print(f"hwlog_reader: {e}", file=sys.stderr)
        sys.exit(1)
