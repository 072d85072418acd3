#!/usr/bin/env python3
"""Guesses why kwx refused a PDF that readers open: prints the usual causes that it finds in it.

usage: refusal_cause.py FILE [OFFSET]
  OFFSET  where kwx said the file is corrupted; the object around it is named.
Looks for: bytes before the header, a dictionary that never closes, a literal string holding << or >>
(inside a dictionary or not), a comment holding brackets inside a dictionary, a Flate body that does
not inflate, "/Encrypt", a missing %%EOF.
A rough reader of its own: it finds what is worth a look, it does not parse PDF.
"""
import re
import sys
import zlib

def literal_end(data, i):
    """End (one past ')') of the literal string opening at data[i] == '(', or -1."""
    depth, n = 0, len(data)
    while i < n:
        c = data[i]
        if c == 0x5C:  # backslash takes the next byte
            i += 2
            continue
        if c == 0x28:
            depth += 1
        elif c == 0x29:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return -1


def dictionary_findings(data, limit=3):
    """Strings and comments inside dictionaries that hold what a bracket counter miscounts."""
    found, depth, i, n = [], 0, 0, len(data)
    token = re.compile(rb"<<|>>|[(%]|(?<!end)stream[\r\n]")
    while len(found) < limit:
        m = token.search(data, i)
        if not m:
            break
        i, t = m.start(), m.group(0)
        if t.startswith(b"stream"):
            end = data.find(b"endstream", i + 6) if depth == 0 else -2
            i = n if end == -1 else (i + 6 if end == -2 else end + 9)
        elif t == b"<<":
            depth += 1
            i += 2
        elif t == b">>":
            depth = max(0, depth - 1)
            i += 2
        elif t == b"(" and depth:
            end = literal_end(data, i)
            if end < 0:
                found.append("string at %d never closes" % i)
                break
            body = data[i:end]
            if b"<<" in body or b">>" in body:
                found.append("string holding << or >> inside a dictionary at %d: %r" % (i, body[:40]))
            i = end
        elif t == b"%" and depth:
            c = re.compile(rb"[^\r\n]*").match(data, i)
            if re.search(rb"<<|>>|[()]", c.group(0)):
                found.append("comment holding brackets inside a dictionary at %d: %r" % (i, c.group(0)[:40]))
            i = c.end()
        elif t == b"(":  # e.g. an /Indexed palette in an array object
            end = literal_end(data, i)
            if end > 0 and (b"<<" in data[i:end] or b">>" in data[i:end]):
                found.append("string holding << or >> outside any dictionary at %d: %r" % (i, data[i:i + 40]))
            i = n if end < 0 else end
        else:
            i += 1
    return found


def unclosed_dictionary(data):
    """Where a capture that counts << and >> as kwx does (strings and comments inside a dictionary
    taken whole, none outside) first fails to close, or None."""
    outer = re.compile(rb"<<|(?<!end)stream(\r\n|\n|\r)")
    inner = re.compile(rb"<<|>>|[(%]")
    i = 0
    while True:
        m = outer.search(data, i)
        if not m:
            return None
        if m.group(0) != b"<<":
            end = data.find(b"endstream", m.end())
            if end < 0:
                return None
            i = end + 9
            continue
        start, depth, j = m.start(), 0, m.start()
        while depth or j == start:
            t = inner.search(data, j)
            if not t:
                return "a dictionary at %d never closes: %r" % (start, data[start:start + 40])
            j = t.start()
            if t.group(0) == b"<<":
                depth, j = depth + 1, j + 2
            elif t.group(0) == b">>":
                depth, j = depth - 1, j + 2
            elif t.group(0) == b"(":
                j = literal_end(data, j)
                if j < 0:
                    return "a dictionary at %d holds a string that never closes" % start
            else:
                j = re.compile(rb"[^\r\n]*").match(data, j).end()
        i = j


def flate_findings(data, limit=3):
    """Flate bodies (the first filter) that do not inflate, with zlib's reason."""
    found = []
    for m in re.finditer(rb"(?<!end)stream(\r\n|\n|\r)", data):
        start = m.end()
        head = data[max(0, m.start() - 600):m.start()]
        d = head.rfind(b"<<")
        if d < 0 or not re.search(rb"/Filter\s*\[?\s*/(FlateDecode|Fl)\b", head[d:]):
            continue
        end = data.find(b"endstream", start)
        if end < 0:
            found.append("stream body at %d has no endstream" % start)
            break
        z = zlib.decompressobj()
        try:
            z.decompress(data[start:end])
            if not z.eof:
                found.append("Flate body at %d ends before its data does" % start)
        except zlib.error as e:
            found.append("Flate body at %d does not inflate: %s" % (start, e))
        if len(found) >= limit:
            break
    return found


def object_at(data, offset):
    heads = list(re.finditer(rb"(\d+)\s+(\d+)\s+obj\b", data[:offset + 1]))
    return ("object %s %s at %d" % (heads[-1].group(1).decode(), heads[-1].group(2).decode(),
                                      heads[-1].start())) if heads else "before any object"


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    data = open(sys.argv[1], "rb").read()
    notes = []
    header = data.find(b"%PDF-", 0, 1024)
    if header < 0:
        notes.append("no %PDF- in the first 1024 bytes")
    elif header > 0:
        notes.append("%d bytes before the header" % header)
    if len(sys.argv) == 3:
        notes.append("the offset is in " + object_at(data, int(sys.argv[2])))
    unclosed = unclosed_dictionary(data)
    if unclosed:
        notes.append(unclosed)
    notes += dictionary_findings(data)
    if b"/Encrypt" in data:
        notes.append("/Encrypt occurs")  # so no body is expected to inflate
    else:
        notes += flate_findings(data)
    if b"%%EOF" not in data[-4096:]:
        notes.append("no %%EOF at the end")
    print("; ".join(notes) if notes else "no usual cause found")


if __name__ == "__main__":
    main()
