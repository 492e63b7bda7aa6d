#!/usr/bin/env python3
"""The FIB's longest-prefix lookups and /proc/net/route checked against Python's ipaddress.

Runs fib_driver (argument 1) over random route sets: adds, deletes a part, asks lookups and
reads /proc/net/route; every answer must be the longest live prefix containing the address,
and the file's 128-byte lines must list exactly the routes added, the live ones up and the
deleted ones still in place without the up flag."""
import ipaddress
import random
import subprocess
import sys

DRIVER = sys.argv[1]


def raw_word(addr):
    # The kernel prints the network-order word as a native (little-endian) number.
    return '%08X' % int.from_bytes(ipaddress.ip_address(addr).packed, 'little')


def run(seed):
    rng = random.Random(seed)
    bases = [ipaddress.ip_network(n) for n in ('10.0.0.0/8', '192.168.0.0/16', '172.16.0.0/12')]
    routes = {}
    script = []
    while len(routes) < 80:
        base = rng.choice(bases)
        length = rng.randint(base.prefixlen if rng.random() < 0.8 else 0, 32)
        addr = ipaddress.ip_address(int(base.network_address) + rng.randrange(base.num_addresses))
        net = ipaddress.ip_network('%s/%d' % (addr, length), strict=False)
        if net in routes:
            continue
        routes[net] = (len(routes) + 1, rng.randint(2, 4))
        script.append('add %s %d %d %d' % (net.network_address, length, *routes[net]))
    deleted = set(rng.sample(sorted(routes), 25))
    script += ['del %s %d' % (n.network_address, n.prefixlen) for n in sorted(deleted)]
    live = {n: v for n, v in routes.items() if n not in deleted}
    queries = []
    nets = sorted(routes)
    for _ in range(300):
        # Half inside a route's own prefix (live or deleted), so that every length is asked.
        base = rng.choice(nets) if rng.random() < 0.5 else rng.choice(bases)
        q = ipaddress.ip_address(int(base.network_address) + rng.randrange(base.num_addresses))
        if rng.random() < 0.1:
            q = ipaddress.ip_address(rng.getrandbits(32))
        queries.append(q)
        script.append('get %s' % q)
    script.append('proc')

    out = subprocess.run([DRIVER], input='\n'.join(script) + '\n', capture_output=True,
                         text=True, check=True).stdout
    lines = out.split('\n')
    answers, i = [], 0
    for cmd in script[:-1]:
        answers.append(lines[i])
        i += 1
    problems = []
    for cmd, ans in zip(script, answers):
        if cmd.startswith(('add', 'del')) and ans != '0':
            problems.append('%s: %s' % (cmd, ans))
    for q, ans in zip(queries, answers[-len(queries):]):
        best = max((n for n in live if q in n), key=lambda n: n.prefixlen, default=None)
        want = 'none' if best is None else '%d %d' % (best.prefixlen, live[best][0])
        if ans != want:
            problems.append('get %s: %s, expected %s' % (q, ans, want))

    text = '\n'.join(lines[i:])
    text = text[:text.index('end\n')] if 'end\n' in text else text
    if len(text) % 128:
        problems.append('/proc/net/route is %d bytes, not whole lines' % len(text))
    rows = [text[k:k + 128] for k in range(0, len(text), 128)]
    for row in rows:
        if row[127] != '\n' or '\n' in row[:127]:
            problems.append('line not 127 characters and a newline: %r' % row)
    header = 'Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT'
    if rows and rows[0].rstrip(' \n') != header:
        problems.append('header %r' % rows[0])
    seen = {}
    for row in rows[1:]:
        f = row.rstrip(' \n').split('\t')
        if len(f) != 11:
            problems.append('fields: %r' % row)
            continue
        seen[(f[1], f[7])] = f
    for net, (prio, oif) in routes.items():
        key = (raw_word(net.network_address), raw_word(net.netmask))
        f = seen.pop(key, None)
        if f is None:
            if net in live:
                problems.append('%s missing from /proc/net/route' % net)
            continue
        want_flags = (0 if net in deleted else 1) | (4 if net.prefixlen == 32 else 0)
        want = ['eth%d' % (oif - 2), key[0], '00000000', '%04X' % want_flags, '0', '0',
                str(prio), key[1], '40', '0', '0']
        if f != want:
            problems.append('%s: %s, expected %s' % (net, f, want))
    if seen:
        problems.append('lines of no route: %s' % sorted(seen))
    return problems


def main():
    failed = 0
    for seed in range(12):
        problems = run(seed)
        if problems:
            failed += 1
            print('seed %d:' % seed)
            for p in problems[:20]:
                print('  ' + p)
    if failed:
        sys.exit(1)
    print('fib oracle: 12 route sets agree with ipaddress')


main()
