#!/usr/bin/env python3
"""Check the /proc/net/unix text that the unix guest program copied into the kernel's serial log.

  check_proc_net_unix.py SERIAL

The program prints the file's lines as "# /proc/net/unix: LINE" while it holds an abstract
stream listener "@abc" with one connection not yet accepted and a datagram socket bound to
/tmp/s. Each socket line is taken apart and printed again with the format the kernel is meant
to use, Python's own "%08x: %08X %08X %08X %04X %02X %5d" plus " PATH"; it must come out byte
for byte the same. The fields must also hold values that the system can produce (protocol 0,
flags 0 or 0x10000, types 1 and 2, state codes 1 to 4), the two named sockets must be there
with their names, and the reference counts of the named, listening, pending and client sockets
must be those their links give. The lines come in the order of the socket table: the chains of
the abstract names' hashes (computed here from the names), then the sockets without a name.
"""
import re
import sys

HEADER = "Num       RefCount Protocol Flags    Type St Inode Path"
FIELDS = re.compile(r"^([0-9a-f]+): (\S+) (\S+) (\S+) (\S+) (\S+) +(\d+)(?: (.*))?$")


def abstract_chain(name, sock_type):
    """The table chain of an abstract name: the 16-bit ones'-complement sum of the address
    (family 1 little-endian, the zero byte, the name) read as little-endian words, its two bytes
    XORed together, XOR the socket type."""
    data = b"\x01\x00\x00" + name
    total = 0
    for i in range(0, len(data), 2):
        total += data[i] | ((data[i + 1] << 8) if i + 1 < len(data) else 0)
        total = (total & 0xFFFF) + (total >> 16)
    return ((total ^ (total >> 8)) & 0xFF) ^ sock_type


def section(text):
    """The unix program's part of the log."""
    start = text.find("init: run /tests/unix")
    if start < 0:
        return None
    end = text.find("init: /tests/unix ", start)
    return text[start:end if end >= 0 else len(text)]


def main():
    with open(sys.argv[1], encoding="latin-1") as f:
        part = section(f.read().replace("\r\n", "\n"))
    if part is None:
        print("the log has no run of /tests/unix")
        return 1
    lines = [l[len("# /proc/net/unix: "):] for l in part.split("\n")
             if l.startswith("# /proc/net/unix: ")]
    problems = []
    if not lines or lines[0] != HEADER:
        problems.append(f"header: {lines[:1]!r}")
    named = {}
    # The chain of each line whose chain the line itself tells: a socket with no name is on
    # the unnamed chain 256; an unconnected socket or listener with an abstract name (state 1)
    # on its name's chain. Connected and embryo sockets may carry a listener's name while on
    # chain 256, and a filesystem name's chain is its node's inode: those are not placed.
    chains = []
    for line in lines[1:]:
        m = FIELDS.match(line)
        if not m:
            problems.append(f"not a socket line: {line!r}")
            continue
        addr, ref, proto, flags, typ, st, inode, path = m.groups()
        try:
            values = [int(v, 16) for v in (addr, ref, proto, flags, typ, st)]
        except ValueError:
            problems.append(f"not hexadecimal: {line!r}")
            continue
        again = "%08x: %08X %08X %08X %04X %02X %5d" % (*values, int(inode))
        if path is not None:
            again += " " + path
        if again != line:
            problems.append(f"printed {line!r}, the format gives {again!r}")
        _, ref_v, proto_v, flags_v, typ_v, st_v = values
        if ref_v < 1 or proto_v != 0 or flags_v not in (0, 0x10000) or typ_v not in (1, 2) \
                or st_v not in (1, 2, 3, 4):
            problems.append(f"impossible values: {line!r}")
        if path is not None:
            named.setdefault(path, []).append((flags_v, typ_v, st_v, int(inode)))
        # References as the table, the socket, each pair link and each charged buffer hold
        # them: a named unconnected socket or a listener has the chain's and its socket's; a
        # pending connection's server end the chain's, its own, its client's link and the
        # queued marker buffer charged to it; the client the chain's, its socket's and the
        # server end's link.
        want_ref = {1: 2, 2: 4, 3: 3}.get(st_v)
        if want_ref is not None and (path is not None or st_v == 3) and ref_v != want_ref:
            problems.append(f"reference count {ref_v}, expected {want_ref}: {line!r}")
        if path is None:
            chains.append((256, line))
        elif path.startswith("@") and st_v == 1:
            chains.append((abstract_chain(path[1:].encode("latin-1"), typ_v), line))
    for (a, la), (b, lb) in zip(chains, chains[1:]):
        if b < a:
            problems.append(f"out of the table's order: {la!r} (chain {a}) before {lb!r} (chain {b})")
    if sum(1 for c, _ in chains if c < 256) < 9:
        problems.append(f"only {len(chains)} lines placed on their chains")
    abc = [v[:3] for v in named.get("@abc", [])]
    if (0x10000, 2, 1) not in abc:
        problems.append(f"@abc: {abc}, expected a listening stream socket")
    # The server end of a connection not accepted yet: no socket (state 2, inode 0), the
    # listener's name.
    if (0, 2, 2, 0) not in named.get("@abc", []):
        problems.append(f"@abc: {named.get('@abc')}, expected a pending connection's server end")
    if [v[:3] for v in named.get("/tmp/s", [])] != [(0, 1, 1)]:
        problems.append(f"/tmp/s: {named.get('/tmp/s')}, expected an unconnected datagram socket")
    for p in problems:
        print(p)
    print(f"{len(lines) - 1} socket lines checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
