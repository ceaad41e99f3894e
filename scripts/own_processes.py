#!/usr/bin/env python3
"""own_processes.py: signals a script's own processes and waits for them to end, never another's.

The helper of scripts/lib.sh (own_signal, own_stop, own_wait, netns_signal, netns_remove_all);
not a command by itself. A process is named by its PID and the start time it had when the script
recorded it (field 22 of /proc/PID/stat, clock ticks after boot), as PID:START. A PID alone names
nobody for certain: once its process has ended and been reaped, the kernel hands the number to the
next process it starts, on a busy machine within minutes. So each is opened as a pidfd, which
stays bound to the one process it was opened on, and signalled through it only when the start
time read after the opening is still the recorded one: that is then the same process, and a
process that ends meanwhile is simply not signalled. A pidfd is also readable once its process
has ended, which is what the waits wait for, without polling.

  signal SIG PID:START...      sends SIG (a name, TERM, or a number) to each that is still the
                               recorded process; status 1 when any was not (ended, or its PID
                               now another's)
  wait LIMIT PID:START...      waits up to LIMIT seconds for all of them to end; status 0 when
                               they did, 1 when one still runs
  stop LIMIT PID:START...      TERM, up to LIMIT seconds for them to end, then KILL and up to
                               two seconds more; status 1 when one still runs after that
  netns-signal SIG NAME...     sends SIG to every process in the network namespaces NAME (of
                               /run/netns), each found by the namespace it is in at the time
  netns-stop LIMIT NAME...     TERM to them, up to LIMIT seconds for every process in them to
                               end, then KILL and up to two seconds more
Status 2: a usage error, or a kernel without pidfds (Linux 5.3 or later is needed).
"""
import os
import select
import signal
import sys
import time


def usage(text):
    sys.exit('own_processes.py: ' + text)


def signal_number(name):
    if name.isdigit():
        return int(name)
    name = name.upper()
    if not name.startswith('SIG'):
        name = 'SIG' + name
    try:
        return int(getattr(signal, name))
    except AttributeError:
        usage('no signal ' + name)


def start_time(pid):
    """Field 22 of /proc/PID/stat, or None when there is no such process."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            stat = f.read()
    except OSError:
        return None
    # The command name, in parentheses, may hold blanks and parentheses of its own.
    fields = stat[stat.rindex(')') + 2:].split()
    return int(fields[19])


def open_own(pid, start):
    """A pidfd of PID when it is still the process that started at START, else None."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return None
    if start_time(pid) != start:
        os.close(fd)
        return None
    return fd


def parse_own(args):
    own = []
    for arg in args:
        pid, sep, start = arg.partition(':')
        if not (sep and pid.isdigit() and start.isdigit()):
            usage('not PID:START: ' + arg)
        own.append((int(pid), int(start)))
    return own


def send(fd, sig):
    try:
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False


def wait_ended(fds, limit, first=False):
    """Waits until every pidfd in FDS is readable (its process ended), or with FIRST until one
    is, or LIMIT seconds have passed; returns those still running."""
    left = set(fds)
    deadline = time.monotonic() + limit
    while left:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        poller = select.poll()
        for fd in left:
            poller.register(fd, select.POLLIN)
        for fd, _ in poller.poll(remaining * 1000):
            left.discard(fd)
        if first and len(left) < len(fds):
            break
    return left


def namespace_id(name):
    try:
        st = os.stat('/run/netns/' + name)
    except OSError:
        return None
    return st.st_dev, st.st_ino


def namespace_members(ids):
    """Pidfds of every process that is in one of the namespaces IDS, by PID. The namespace is
    read after the pidfd is opened: when it is one of IDS, the PID's process at that moment is
    in it, and the pidfd is either that process or one that has ended, which no signal reaches."""
    fds = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        pid = int(entry)
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            st = os.stat('/proc/%d/ns/net' % pid)
            inside = (st.st_dev, st.st_ino) in ids
        except OSError:
            inside = False  # ended meanwhile, or a zombie, which has no namespaces left
        if inside:
            fds[pid] = fd
        else:
            os.close(fd)
    return fds


def netns_signal(ids, sig):
    members = namespace_members(ids)
    for fd in members.values():
        send(fd, sig)
        os.close(fd)


# How often the namespaces are searched again for processes forked since the last search.
RESCAN = 0.05


def netns_gone(ids, sig, limit):
    """Sends SIG to every process in the namespaces IDS, also to those forked meanwhile, and
    waits up to LIMIT seconds until none is left; true when none is. A process forked after the
    signal went out (one that answers TERM by starting another and waiting for it) is found at
    the next search, each time one of them ends and at least every RESCAN seconds: were it found
    only once the others had ended or the limit had passed, its signal would come a moment
    before the KILL that follows the limit, and what waits for it would be killed with it."""
    deadline = time.monotonic() + limit
    told = set()
    while True:
        members = namespace_members(ids)
        for pid, fd in members.items():
            key = (pid, start_time(pid))
            if key not in told:
                send(fd, sig)
                told.add(key)
        remaining = deadline - time.monotonic()
        if members and remaining > 0:
            wait_ended(list(members.values()), min(remaining, RESCAN), first=True)
        for fd in members.values():
            os.close(fd)
        if not members:
            return True
        if remaining <= 0:
            return False


def main(argv):
    if len(argv) < 2:
        usage('signal|wait|stop|netns-signal|netns-stop ...')
    if not hasattr(os, 'pidfd_open'):
        usage('this Python has no os.pidfd_open (Python 3.9 or later is needed)')
    what, arg, rest = argv[0], argv[1], argv[2:]
    if what in ('signal', 'wait', 'stop'):
        own = parse_own(rest)
        fds = [fd for fd in (open_own(pid, start) for pid, start in own) if fd is not None]
        if what == 'signal':
            sig = signal_number(arg)
            sent = sum(send(fd, sig) for fd in fds)
            return 0 if sent == len(own) else 1
        if what == 'wait':
            return 1 if wait_ended(fds, float(arg)) else 0
        running = [fd for fd in fds if send(fd, signal.SIGTERM)]
        left = wait_ended(running, float(arg))
        for fd in left:
            send(fd, signal.SIGKILL)
        return 1 if wait_ended(left, 2.0) else 0
    if what in ('netns-signal', 'netns-stop'):
        ids = {i for i in (namespace_id(name) for name in rest) if i is not None}
        if not ids:
            return 0
        if what == 'netns-signal':
            netns_signal(ids, signal_number(arg))
            return 0
        if netns_gone(ids, signal.SIGTERM, float(arg)):
            return 0
        return 0 if netns_gone(ids, signal.SIGKILL, 2.0) else 1
    usage('no command ' + what)


if __name__ == '__main__':
    try:
        sys.exit(main(sys.argv[1:]))
    except OSError as e:
        if e.errno == 38:  # ENOSYS: a kernel before pidfds
            sys.exit('own_processes.py: this kernel has no pidfds (%s)' % e)
        raise
