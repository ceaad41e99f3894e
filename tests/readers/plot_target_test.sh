#!/usr/bin/env bash
# trafcast-plot -o TARGET for every kind of target: a missing or regular file is replaced whole
# (a new file renamed over it); a FIFO with a reader, a character device and standard output are
# written into; anything else is refused with one line and status 1, and left as it was: never
# replaced, never written through, never waited on. gnuplot is a stand-in that writes a known
# image, so the bytes that arrive can be compared.
# Usage: plot_target_test.sh BUILD_DIR
# shellcheck source=../script_lib.sh
. "$(dirname "$0")/../script_lib.sh"
bin=$(program trafcast-plot) || exit 1
make_tmpdir plot-target

mkdir bin tmp d
export TMPDIR=$TMP/tmp
cat >bin/gnuplot <<'EOF'
#!/usr/bin/env bash
# Stand-in gnuplot: lists a PNG terminal, or writes a known image.
if [[ $1 == -e ]]; then
    printf '       png  PNG images using libgd\n'
    exit 0
fi
printf '\x89PNG\r\n\x1a\nstand-in image\n' >out.png
EOF
chmod +x bin/gnuplot
export PATH=$TMP/bin:$PATH
printf '\x89PNG\r\n\x1a\nstand-in image\n' >image
printf '0 900 450\n1 800 400\n' >d/alltrafic.txt
touch d/zintr.txt d/data.txt d/estim.txt

# plot TARGET: runs the plot into TARGET within 20 s (a wait on the target would be a fault).
plot() {
    timeout 20 "$bin" d -o "$1" >out.txt 2>err.txt
}

# refused NAME TARGET REASON: status 1, one line naming the target and the reason (an extended
# regular expression), nothing on standard output.
refused() {
    plot "$2"
    local status=$?
    ((status == 1)) || fail "$1: exit status $status, want 1"
    (($(wc -l <err.txt) == 1)) || fail "$1: want one line on stderr, got: $(cat err.txt)"
    grep -E -q -- "cannot write $2: $3" err.txt || fail "$1: stderr: $(cat err.txt)"
    [[ -s out.txt ]] && fail "$1: wrote on standard output"
}

# A missing file is created, a regular one replaced by a new file (its inode changes).
plot new.png || fail "missing target: $(cat err.txt)"
cmp -s new.png image || fail "missing target: not the image"
echo old >old.png
before=$(stat -c %i old.png)
plot old.png || fail "regular target: $(cat err.txt)"
cmp -s old.png image || fail "regular target: not the image"
[[ $(stat -c %i old.png) != "$before" ]] || fail "regular target written in place, not replaced"

# A symbolic link to a file: refused, the file behind it untouched, the link still a link.
echo victim >victim
ln -s victim link.png
refused "symlink to a file" link.png "a symbolic link to a file"
[[ $(cat victim) == victim && -L link.png ]] || fail "symlink to a file: changed"

# A dangling symbolic link: refused, nothing created where it points.
ln -s nowhere.png dangling.png
refused "dangling symlink" dangling.png "a symbolic link to nothing"
[[ -e nowhere.png || ! -L dangling.png ]] && fail "dangling symlink: followed or replaced"

# A FIFO that a process reads: the image goes into it, the FIFO stays.
mkfifo fifo
timeout 20 cat fifo >from-fifo &
reader=$!
plot fifo || fail "FIFO with a reader: $(cat err.txt)"
wait "$reader"
cmp -s from-fifo image || fail "FIFO with a reader: the reader got $(wc -c <from-fifo) bytes"
[[ -p fifo ]] || fail "FIFO with a reader: no longer a FIFO"
# A symbolic link to it: the same.
ln -s fifo fifo-link.png
timeout 20 cat fifo >from-link &
reader=$!
plot fifo-link.png || fail "symlink to a FIFO: $(cat err.txt)"
wait "$reader"
cmp -s from-link image || fail "symlink to a FIFO: the reader got $(wc -c <from-link) bytes"
[[ -L fifo-link.png && -p fifo ]] || fail "symlink to a FIFO: replaced"

# A FIFO that nobody reads: refused at once.
mkfifo lonely
refused "FIFO without a reader" lonely "a FIFO that no process reads"
[[ -p lonely ]] || fail "FIFO without a reader: no longer a FIFO"

# A character device made here (the null device's numbers): written into, still a device.
if mknod null-device c 1 3 2>/dev/null; then
    plot null-device || fail "character device: $(cat err.txt)"
    [[ -c null-device ]] || fail "character device: no longer a device"
else
    echo "note: mknod is not permitted here, the character device is left out"
fi

# A directory: refused, still a directory, nothing put in it.
mkdir dir.png
refused "directory" dir.png "Is a directory"
[[ -d dir.png && -z $(ls -A dir.png) ]] || fail "directory: changed"

# A read-only file, even for root: refused, unchanged.
echo keep >ro.png
chmod 444 ro.png
refused "read-only file" ro.png "(Permission denied|the file is read-only)"
[[ $(cat ro.png) == keep ]] || fail "read-only file: changed"

# Standard output, a pipe and a file behind it, through a link made here exactly like
# /dev/stdout (-> /proc/self/fd/1): a faulty plot could replace only this link, never the
# system's.
ln -s /proc/self/fd/1 stdout-link
timeout 20 "$bin" d -o stdout-link 2>err.txt | cat >piped
cmp -s piped image || fail "standard output into a pipe: $(cat err.txt)"
timeout 20 "$bin" d -o stdout-link >stdout-file 2>err.txt ||
    fail "standard output into a file: $(cat err.txt)"
cmp -s stdout-file image || fail "standard output into a file: not the image"
[[ $(readlink stdout-link) == /proc/self/fd/1 ]] || fail "the standard output link was replaced"

leftovers=$(find . -name '*.XXXXXX' -o -name '*.png.??????' -o -name '.*.png.*'; ls -A tmp)
[[ -n "$leftovers" ]] && fail "left behind: $leftovers"

finish
