#!/usr/bin/env bash
# Where trafcast-plot's image may go, for every kind of target, under the name the program chose
# itself (DIR/trafcast.png) and under a name the user gave (-o): a missing or regular file is
# replaced whole (a new file renamed over it); a FIFO with a reader and a character device are
# written into only when the user named them; a symbolic link is never followed (but
# /dev/stdout and /dev/stderr, the descriptors the shell opened); anything else is refused with
# one line and status 1 and left exactly as it was: never replaced, never written through, never
# waited on. Then the image writes that fail: a full device, a file size limit (the copy fails
# part-way) and a closed standard output. trafcast-report writes only on its standard output,
# which the shell opens: its rows are in report_test.sh. gnuplot is a stand-in that writes a
# known image, so the bytes that arrive can be compared.
# Usage: plot_target_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-plot) || exit 1
make_tmpdir plot-target

mkdir bin tmp
export TMPDIR=$TMP/tmp
cat >bin/gnuplot <<'EOF'
#!/usr/bin/env bash
# Stand-in gnuplot: lists a PNG terminal, or writes a known image; with BIG_IMAGE set, 64 KiB
# more of it, beyond a soft file size limit its caller set (lifted here, so only the caller's
# own writes meet it).
if [[ $1 == -e ]]; then
    printf '       png  PNG images using libgd\n'
    exit 0
fi
printf '\x89PNG\r\n\x1a\nstand-in image\n' >out.png
if [[ -n ${BIG_IMAGE:-} ]]; then
    ulimit -S -f unlimited
    head -c 65536 /dev/zero >>out.png
fi
EOF
chmod +x bin/gnuplot
export PATH=$TMP/bin:$PATH
printf '\x89PNG\r\n\x1a\nstand-in image\n' >image

# A directory of data to plot, one run in each file and nothing else in it.
new_data() {
    rm -rf "$1"
    mkdir "$1"
    printf '0 900 450\n1 800 400\n' >"$1/alltrafic.txt"
    echo "10 450 900" >"$1/zintr.txt"
    echo "40 90 10 55 20 1200 1000 1180 990 300 7 1500 1007 900 993" >"$1/data.txt"
    echo "50 1000 400 1000 400 100 100 1000 400 100 100 1000 400 100 100 1000 400 100 100" \
        >"$1/estim.txt"
}

# What is at and around a target, to see that a refused one is left exactly as it was: every
# name in its directory with its type, inode, link text and size, and the bytes of the files.
snapshot() {
    find "$1" -printf '%P %y %i %l %s\n' | sort
    find "$1" -type f -exec md5sum {} + 2>/dev/null | sort
}

# make_target KIND PATH: puts a target of KIND at PATH (the files it leads to beside it).
# Background readers of FIFOs are left in READER.
READER=""
make_target() {
    local kind=$1 path=$2 base
    base=$(basename "$2")
    case $kind in
    missing) ;;
    regular) echo old >"$path" ;;
    link-to-file) echo victim >"$path.victim" && ln -s "$base.victim" "$path" ;;
    dangling-link) ln -s "$base.nowhere" "$path" ;;
    link-to-device) ln -s /dev/null "$path" ;;
    link-to-fifo)
        mkfifo "$path.fifo" && ln -s "$base.fifo" "$path"
        timeout 20 cat "$path.fifo" >reader.out &
        READER=$!
        ;;
    fifo-with-reader)
        mkfifo "$path"
        timeout 20 cat "$path" >reader.out &
        READER=$!
        own "$READER"
        ;;
    fifo-without-reader) mkfifo "$path" ;;
    device) mknod "$path" c 1 3 ;; # the null device's numbers
    directory) mkdir "$path" ;;
    read-only) echo keep >"$path" && chmod 444 "$path" ;;
    esac
}

# end_reader: lets a FIFO's reader see the end (when the plot never opened the FIFO) and waits
# for it; what it read is in reader.out.
end_reader() {
    [[ -n $READER ]] || return 0
    if own_alive "$READER"; then
        for fifo in t/*.fifo d/*.fifo d/trafcast.png t/target.png; do
            [[ -p $fifo ]] && timeout 5 bash -c ': >"$1"' _ "$fifo" 2>/dev/null && break
        done
    fi
    wait "$READER"
    READER=""
}

# One row: KIND, then what becomes of it under the default name and under -o: "replaced",
# "written" (into a FIFO or device, which stays what it was) or an extended regular expression
# of the reason it is refused.
rows=(
    "missing              replaced                          replaced"
    "regular              replaced                          replaced"
    "link-to-file         a.symbolic.link.to.a.file         a.symbolic.link.to.a.file"
    "dangling-link        a.symbolic.link.to.nothing        a.symbolic.link.to.nothing"
    "link-to-device       a.symbolic.link.\(name            a.symbolic.link.\(name"
    "link-to-fifo         a.symbolic.link.\(name            a.symbolic.link.\(name"
    "fifo-with-reader     not.a.regular.file                written"
    "fifo-without-reader  not.a.regular.file                a.FIFO.that.no.process.reads"
    "device               not.a.regular.file                written"
    "directory            Is.a.directory                    Is.a.directory"
    "read-only            (Permission.denied|the.file.is.read-only) (Permission.denied|the.file.is.read-only)"
)
can_mknod=1
mknod probe c 1 3 2>/dev/null && rm probe || can_mknod=0
((can_mknod)) || echo "note: mknod is not permitted here, the device rows are left out"

for line in "${rows[@]}"; do
    read -r kind want_default want_named <<<"$line"
    [[ $kind == device ]] && ((!can_mknod)) && continue
    for how in default given; do
        new_data d
        rm -rf t && mkdir t
        if [[ $how == default ]]; then
            target=d/trafcast.png want=$want_default args=(d)
        else
            target=t/target.png want=$want_named args=(d -o t/target.png)
        fi
        make_target "$kind" "$target"
        before=$(snapshot "$(dirname "$target")")
        inode=$(stat -c %i "$target" 2>/dev/null)
        timeout 20 "$bin" "${args[@]}" >out.txt 2>err.txt
        status=$?
        end_reader
        name="$kind, $how name"
        [[ -s out.txt ]] && fail "$name: wrote on standard output"
        case $want in
        replaced)
            ((status == 0)) || fail "$name: exit status $status: $(cat err.txt)"
            [[ -f $target && ! -L $target ]] && cmp -s "$target" image ||
                fail "$name: not replaced by the image"
            [[ -n $inode && $(stat -c %i "$target") == "$inode" ]] &&
                fail "$name: written in place, not replaced"
            ;;
        written)
            ((status == 0)) || fail "$name: exit status $status: $(cat err.txt)"
            [[ $(snapshot "$(dirname "$target")") == "$before" ]] ||
                fail "$name: the target or its directory changed"
            [[ $kind != fifo-with-reader ]] || cmp -s reader.out image ||
                fail "$name: the reader got $(wc -c <reader.out) bytes"
            ;;
        *)
            ((status == 1)) || fail "$name: exit status $status, want 1"
            (($(wc -l <err.txt) == 1)) && grep -E -q -- "^trafcast-plot: cannot write $target: $want" err.txt ||
                fail "$name: stderr: $(cat err.txt)"
            [[ $(snapshot "$(dirname "$target")") == "$before" ]] ||
                fail "$name: the target or its directory changed"
            [[ $kind != *fifo* ]] || [[ ! -s reader.out ]] || fail "$name: the FIFO's reader got data"
            ;;
        esac
        rm -f reader.out
    done
done

# /dev/stdout and /dev/stderr name the descriptors the shell opened: a pipe or a file behind
# them is written, and nothing is ever opened through the names. Run as root, they are links
# made here in a private mount namespace, so that a faulty plot could replace only those.
in_private_dev() {
    "$@"
}
if (($(id -u) == 0)) && unshare --mount true 2>/dev/null; then
    mkdir dev
    ln -s /proc/self/fd/1 dev/stdout
    ln -s /proc/self/fd/2 dev/stderr
    mknod dev/null c 1 3 2>/dev/null
    in_private_dev() {
        unshare --mount bash -c 'mount --bind "$0" /dev && exec "$@"' "$TMP/dev" "$@"
    }
fi
new_data d
in_private_dev timeout 20 "$bin" d -o /dev/stdout 2>err.txt | cat >piped
cmp -s piped image || fail "/dev/stdout into a pipe: $(cat err.txt)"
in_private_dev timeout 20 "$bin" d -o /dev/stdout >stdout-file 2>err.txt ||
    fail "/dev/stdout into a file: $(cat err.txt)"
cmp -s stdout-file image || fail "/dev/stdout into a file: not the image"
in_private_dev timeout 20 "$bin" d -o /dev/stderr 2>stderr-file >out.txt ||
    fail "/dev/stderr into a file: exit status $?"
cmp -s stderr-file image || fail "/dev/stderr into a file: not the image"
[[ -d dev && $(readlink dev/stdout) != /proc/self/fd/1 ]] && fail "the /dev/stdout link was replaced"
[[ -e d/trafcast.png ]] && fail "/dev/stdout: the default image was written as well"

# Image writes that fail: status 1, one line naming the target and why, the old target kept and
# nothing left beside it. A full device named by the user.
if [[ -w /dev/full ]]; then
    expect_one_line_error "-o /dev/full" "^trafcast-plot: cannot write /dev/full: No space left on device$" \
        "$bin" d -o /dev/full
fi
# A file size limit the image outgrows: the copy fails part-way and is never renamed over the
# target. The limit is soft and the stand-in gnuplot lifts it for its own image.
for how in default given; do
    new_data d
    rm -rf t && mkdir t
    if [[ $how == default ]]; then target=d/trafcast.png args=(d); else target=t/big.png args=(d -o t/big.png); fi
    echo old >"$target"
    (ulimit -S -f 8 && BIG_IMAGE=1 exec "$bin" "${args[@]}") >out.txt 2>err.txt
    status=$?
    ((status == 1)) || fail "size limit, $how name: exit status $status, want 1"
    [[ $(cat err.txt) == "trafcast-plot: cannot write $target: File too large" ]] ||
        fail "size limit, $how name: stderr: $(cat err.txt)"
    [[ $(cat "$target") == old ]] || fail "size limit, $how name: the target was replaced"
    [[ $(ls "$(dirname "$target")" | grep -c -v -E '^(alltrafic|zintr|data|estim)\.txt$') == 1 ]] ||
        fail "size limit, $how name: left beside the target: $(ls "$(dirname "$target")")"
done
# A closed standard output: an error, and the descriptor is written, not a file the program
# opened under its number since (the data files it reads would be written over).
new_data d
cp d/alltrafic.txt alltrafic.before
in_private_dev "$bin" d -o /dev/stdout >&- 2>err.txt
status=$?
((status == 1)) || fail "closed standard output: exit status $status, want 1"
[[ $(cat err.txt) == "trafcast-plot: cannot write /dev/stdout: Bad file descriptor" ]] ||
    fail "closed standard output: stderr: $(cat err.txt)"
cmp -s d/alltrafic.txt alltrafic.before || fail "closed standard output: alltrafic.txt was written"

leftovers=$(find . -name '*.XXXXXX' -o -name '*.png.??????' -o -name '.*.png.*'; ls -A tmp)
[[ -n "$leftovers" ]] && fail "left behind: $leftovers"

finish
