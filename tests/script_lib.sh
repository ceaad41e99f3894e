# shellcheck shell=bash
# script_lib.sh: what the tests that run the built programs share. Sourced, with the test's own
# arguments, by the tests/**/*_test.sh scripts and by tests/e2e/netns_lib.sh; not a test by
# itself (CTest runs only the files named *_test.sh).
#
# Sourcing it sets BUILD to the absolute path of the build directory, the first argument.
#   VAR=$(program NAME) || exit 1
#                            the built program NAME, in BUILD/readers, BUILD/tools or at the
#                            top of BUILD (in a cross build, the command that runs it under
#                            qemu-user)
#   make_tmpdir NAME         a new directory TMP, removed at exit, becomes the working directory
#   skip REASON              the machine cannot run the test: "SKIPPED: REASON", exit status 77
# Tests that list every check they make:
#   check WHAT COMMAND...    runs COMMAND; "  ok   WHAT" when it succeeds, else "  FAIL WHAT"
#   check_passed WHAT        the same lines for a check the test decides itself
#   check_failed WHAT
#   is GOT WANT              a COMMAND for check: GOT equals WANT, else both are shown
# Tests that name only what goes wrong:
#   fail MESSAGE             "FAIL: MESSAGE"
#   expect_one_line_error NAME WORD COMMAND...   COMMAND exits 1, writes nothing on standard
#                            output and one line holding WORD on standard error
#   "${GONE_TTY[@]}" COMMAND...   runs COMMAND with standard output on a terminal whose other
#                            end is closed: the C library writes it a line at a time, each write
#                            fails and a final flush has nothing left to write (python3)
#   expect_unwritable NAME LINE COMMAND...   COMMAND's standard output cannot be written: on
#                            /dev/full, into a file under a file size limit of 0, closed. Each
#                            time COMMAND exits 1 with exactly LINE on standard error
# Every test ends with
#   finish                   the count of checks or failures, then PASSED (exit 0) or FAILED (exit 1)
# CHECKS counts the checks, FAILS the failures of either kind.
# From scripts/lib.sh, shared with the commands and the benchmarks:
#   VAR=$(build_station BUILD)   the station address the build counts by default
#   median [FORMAT]          the median of the numbers on standard input
#   cmd & own $!             records a process the test started as its own; own_signal SIG PID,
#                            own_alive PID, own_wait SECONDS PID and own_stop PID then reach it
#                            only while it is still that process. A test signals nothing else:
#                            never kill, pkill or a PID it merely wrote down (scripts/lib.sh
#                            says why; tests/scripts/own_signals_test.sh looks for them).

# shellcheck source=../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

set -u

BUILD=$(cd "${1:?usage: bash $0 BUILD_DIR}" && pwd) || exit 1
CHECKS=0
FAILS=0
TMP=""

# The programs under readers/ and tools/ build into their own subdirectories of the build tree
# unless the top level gathers every program in one place. readers/ comes first, so a reader
# left in tools/ by a build from before they moved is never taken for the current one.
# When there is none, it says so on standard error and fails.
program() {
    local path=$BUILD/readers/$1
    [ -x "$path" ] || path=$BUILD/tools/$1
    [ -x "$path" ] || path=$BUILD/$1
    [ -x "$path" ] || {
        echo "FAILED: no program $path (build it first)" >&2
        return 1
    }
    # A cross build's programs run under qemu-user, through the link its emulate script left.
    [ -x "$BUILD/emulated/$1" ] && path=$BUILD/emulated/$1
    echo "$path"
}

# shellcheck disable=SC2034 # for the tests that source this
GONE_TTY=(python3 -c 'import os, pty, sys
master, slave = pty.openpty()
os.close(master)
os.dup2(slave, 1)
os.close(slave)
os.execvp(sys.argv[1], sys.argv[1:])')

make_tmpdir() {
    TMP=$(mktemp -d "${TMPDIR:-/tmp}/trafcast-$1.XXXXXX") || exit 1
    trap remove_tmpdir EXIT
    cd "$TMP" || exit 1
}

# A test may leave directories it made read-only behind.
remove_tmpdir() {
    chmod -R u+w "$TMP" 2>/dev/null
    rm -rf "$TMP"
}

skip() {
    echo "SKIPPED: $*"
    exit 77
}

check() {
    local what=$1
    shift
    CHECKS=$((CHECKS + 1))
    if "$@"; then
        echo "  ok   $what"
    else
        echo "  FAIL $what"
        FAILS=$((FAILS + 1))
    fi
}

check_passed() {
    CHECKS=$((CHECKS + 1))
    echo "  ok   $*"
}

check_failed() {
    CHECKS=$((CHECKS + 1))
    FAILS=$((FAILS + 1))
    echo "  FAIL $*"
}

is() {
    [[ $1 == "$2" ]] || {
        echo "    got '$1', want '$2'"
        return 1
    }
}

# The one way every test ends: "N checks, M failed" for a test that lists its checks, or
# "M failure(s)" for one that names only what goes wrong; then PASSED and status 0, or FAILED
# and status 1.
finish() {
    if ((CHECKS > 0)); then
        echo "$CHECKS checks, $FAILS failed"
    elif ((FAILS > 0)); then
        echo "$FAILS failure(s)"
    fi
    if ((FAILS > 0)); then
        echo "FAILED"
        exit 1
    fi
    echo "PASSED"
    exit 0
}

fail() {
    echo "FAIL: $*"
    FAILS=$((FAILS + 1))
}

expect_one_line_error() {
    local name=$1 word=$2
    shift 2
    "$@" >out.txt 2>err.txt
    local status=$?
    ((status == 1)) || fail "$name: exit status $status, want 1"
    [[ -s out.txt ]] && fail "$name: wrote to standard output: $(cat out.txt)"
    (($(wc -l <err.txt) == 1)) || fail "$name: want one line on stderr, got: $(cat err.txt)"
    grep -q -- "$word" err.txt || fail "$name: stderr lacks '$word': $(cat err.txt)"
}

expect_unwritable() {
    local name=$1 line=$2 how status
    shift 2
    for how in /dev/full "a file size limit" "closed"; do
        case $how in
        /dev/full)
            [[ -w /dev/full ]] || continue
            "$@" >/dev/full 2>err.txt
            status=$?
            ;;
        "a file size limit")
            # Standard error goes through a pipe, which the limit does not bind.
            (ulimit -f 0 && exec "$@" >limited.txt) 2>&1 | cat >err.txt
            status=${PIPESTATUS[0]}
            [[ -s limited.txt ]] && fail "$name, $how: $(wc -c <limited.txt) bytes written"
            ;;
        closed)
            "$@" >&- 2>err.txt
            status=$?
            ;;
        esac
        ((status == 1)) || fail "$name, $how: exit status $status, want 1"
        [[ $(cat err.txt) == "$line" ]] || fail "$name, $how: stderr: $(cat err.txt)"
    done
}
