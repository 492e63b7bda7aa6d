#!/usr/bin/env python3
"""The ARP packets, chains and multicast mappings the kernel's pure code builds (printed by
arp_packet_dump) against Python's struct and ipaddress: the packet layout of RFC 826 with
big-endian fields and network-order addresses, the chain hash over the little-endian load of the
key, and the RFC 1112 group mapping."""
import ipaddress
import struct
import subprocess
import sys

CASES = [
    (1, 6, 1, bytes([2, 0, 0, 0, 0, 1]), "192.168.5.1", None, "192.168.5.2"),
    (1, 6, 2, bytes.fromhex("001b2c3d4e5f"), "10.0.0.1", bytes.fromhex("ffeeddccbbaa"),
     "10.255.0.254"),
    (6, 6, 1, bytes([1, 2, 3, 4, 5, 6]), "172.16.0.9", bytes([6, 5, 4, 3, 2, 1]), "0.0.0.0"),
    (15, 3, 2, bytes.fromhex("abcdef"), "1.2.3.4", bytes.fromhex("102030"), "4.3.2.1"),
    (800, 8, 1, bytes([9, 8, 7, 6, 5, 4, 3, 2]), "224.0.0.1", None, "255.255.255.255"),
]


def packet(hw, hln, op, sha, sip, tha, tip):
    tha = tha if tha is not None else bytes(hln)
    return struct.pack(f"!HHBBH{hln}s4s{hln}s4s", hw, 0x0800, hln, 4, op, sha,
                       ipaddress.IPv4Address(sip).packed, tha,
                       ipaddress.IPv4Address(tip).packed)


def chain(key, ifindex):
    (h,) = struct.unpack("<I", ipaddress.IPv4Address(key).packed)
    h ^= h >> 16
    h ^= h >> 8
    h ^= h >> 3
    return (h ^ ifindex) & 31


def mcast(group):
    b = ipaddress.IPv4Address(group).packed
    return bytes([0x01, 0x00, 0x5e, b[1] & 0x7f, b[2], b[3]])


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    lines = out.splitlines()
    failures = 0
    packets = [l.split() for l in lines if l.startswith("packet ")]
    if len(packets) != len(CASES):
        print(f"expected {len(CASES)} packets, got {len(packets)}")
        return 1
    for (_, hw, hln, op, got), case in zip(packets, CASES):
        want = packet(*case).hex()
        if got != want or (int(hw), int(hln), int(op)) != case[:3]:
            print(f"packet {case[:3]}: got {got} want {want}")
            failures += 1
    hashes = [l.split() for l in lines if l.startswith("hash ")]
    for _, key, ifindex, got in hashes:
        if int(got) != chain(key, int(ifindex)):
            print(f"hash {key} {ifindex}: got {got} want {chain(key, int(ifindex))}")
            failures += 1
    groups = [l.split() for l in lines if l.startswith("mcast ")]
    for _, group, got in groups:
        if got != mcast(group).hex():
            print(f"mcast {group}: got {got} want {mcast(group).hex()}")
            failures += 1
    if len(hashes) != 20 or len(groups) != 4:
        print("missing lines")
        failures += 1
    print(f"{len(packets)} packets, {len(hashes)} chains, {len(groups)} groups; "
          f"{failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
