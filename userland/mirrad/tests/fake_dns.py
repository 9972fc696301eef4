"""Runs a program beside a small name server on 127.0.0.1:53 (and [::1]:53
when the host has IPv6), for a test that starts it in a network name space
of its own: brings lo up, serves PTR answers from the JSON table of argv[1]
({query name: name, or "nxdomain", or "silent"}), then runs argv[2:] and
ends with it. A query name listed in the table's "forged" member is first
answered with the name "forged.invalid" from another port, which a client
must not take."""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import threading


def qname_of(msg):
    labels, off = [], 12
    while msg[off]:
        n = msg[off]
        labels.append(msg[off + 1:off + 1 + n].decode())
        off += 1 + n
    return ".".join(labels), off + 1


def encode(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def answer(query, name, rcode=0):
    qid = query[:2]
    qn, qend = qname_of(query)
    question = query[12:qend + 4]
    flags = 0x8180 | rcode
    if name is None:
        return qid + struct.pack(">HHHHH", flags, 1, 0, 0, 0) + question
    # The answer's owner is a pointer to the question's name.
    rdata = encode(name)
    rr = b"\xc0\x0c" + struct.pack(">HHIH", 12, 1, 60, len(rdata)) + rdata
    return qid + struct.pack(">HHHHH", flags, 1, 1, 0, 0) + question + rr


def serve(sock, table, forger):
    forged = set(table.get("forged", []))
    while True:
        try:
            msg, peer = sock.recvfrom(1500)
        except OSError:
            return
        qn, _ = qname_of(msg)
        entry = table.get(qn, "nxdomain")
        if qn in forged and forger:
            forger.sendto(answer(msg, "forged.invalid"), peer)
        if entry == "silent":
            continue
        if entry == "nxdomain":
            sock.sendto(answer(msg, None, 3), peer)
        else:
            sock.sendto(answer(msg, entry), peer)


def main():
    with open(sys.argv[1]) as f:
        table = json.load(f)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    socks = []
    for family, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family, socket.SOCK_DGRAM)
            s.bind((addr, 53))
            f = socket.socket(family, socket.SOCK_DGRAM)
            f.bind((addr, 5353))
        except OSError:
            continue
        socks.append(s)
        threading.Thread(target=serve, args=(s, table, f), daemon=True).start()
    if not socks:
        sys.exit("no name server socket")
    child = subprocess.Popen(sys.argv[2:])
    signal.signal(signal.SIGTERM, lambda *a: child.send_signal(signal.SIGTERM))
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
