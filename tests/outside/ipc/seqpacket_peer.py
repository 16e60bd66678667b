"""An independent SOCK_SEQPACKET peer: sends sizes 1, 4524 and 65536 to the
named server, waits for its reply, then checks that a second connection is
refused. Exit code 0 when everything held."""
import socket
import sys


def address(name):
    return "\0" + name[1:] if name.startswith("@") else name


def pattern(size, seed):
    return bytes((i * 7 + seed) & 0xFF for i in range(size))


def main():
    name = sys.argv[1]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(10)
    s.connect(address(name))
    for seed, size in enumerate((1, 4524, 65536)):
        s.send(pattern(size, seed))
    reply = s.recv(100000)
    if reply != b"thanks":
        print("unexpected reply", reply, file=sys.stderr)
        return 3
    second = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    second.settimeout(5)
    try:
        second.connect(address(name))
    except (ConnectionRefusedError, FileNotFoundError):
        return 0
    try:
        if second.recv(10) == b"":
            return 0
    except TimeoutError:
        pass
    except OSError:
        return 0
    print("second connection was served", file=sys.stderr)
    return 4


sys.exit(main())
