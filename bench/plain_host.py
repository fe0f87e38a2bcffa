#!/usr/bin/env python3
"""A plain host with nothing but termios: N polled readings (request 129, 1,
130; reply 129 and three data bytes) on a port, and the CPU it spent.

    bench/plain_host.py PORT [N]
"""
import os
import resource
import select
import sys
import termios
import tty


def main():
    port = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    failed = 0
    start = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(n):
        os.write(fd, bytes([129, 1, 130]))
        reply = b""
        while len(reply) < 4:
            if not poller.poll(2000):
                break
            reply += os.read(fd, 4 - len(reply))
        if len(reply) != 4 or reply[0] != 129:
            failed += 1
    end = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (end.ru_utime + end.ru_stime - start.ru_utime - start.ru_stime) * 1000.0
    print(f"  python host CPU {cpu / n:.4f} ms per reading ({failed} failed)")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
