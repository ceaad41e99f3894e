#!/usr/bin/env python3
"""stdin_kind.py: runs a command with standard input of a chosen kind, fed from our own.

Usage: stdin_kind.py KIND COMMAND [ARGS...]
  KIND: pipe, pty or socket (a connected stream socket pair), each also as KIND-nonblock:
  that sets O_NONBLOCK on the command's end, as a supervisor might leave it.

The command takes over this process (its pid stays the one the caller started), with one end of
the channel as descriptor 0. A forked child keeps the other end and copies into it whatever
arrives on our standard input, until that ends; then it closes its end, so that the command
meets the end of its input, and exits. It never outlives 300 s.
"""
import fcntl
import os
import pty
import signal
import socket
import sys
import termios


def channel(kind):
    """Returns (the command's end, the feeder's end) as descriptors."""
    if kind.startswith("pipe"):
        ours, theirs = os.pipe()
        return ours, theirs
    if kind.startswith("pty"):
        master, slave = pty.openpty()
        # A terminal in its usual cooked mode, without echo: a typed line arrives at Enter.
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        return slave, master
    if kind.startswith("socket"):
        a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        return a.detach(), b.detach()
    sys.exit(f"stdin_kind.py: unknown kind {kind!r}")


def feed(src, dst):
    signal.alarm(300)
    while True:
        try:
            data = os.read(src, 4096)
        except OSError:
            break
        if not data:
            break
        try:
            os.write(dst, data)
        except OSError:
            break
    os._exit(0)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    kind = sys.argv[1]
    theirs, ours = channel(kind)
    if os.fork() == 0:
        os.close(theirs)
        os.setsid()  # out of the command's way: no signal meant for it reaches the feeder
        feed(0, ours)
    os.close(ours)
    if kind.endswith("-nonblock"):
        flags = fcntl.fcntl(theirs, fcntl.F_GETFL)
        fcntl.fcntl(theirs, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    os.dup2(theirs, 0)
    os.close(theirs)
    os.execvp(sys.argv[2], sys.argv[2:])


main()
