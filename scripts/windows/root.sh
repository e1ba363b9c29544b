# The Debian 13 build root of the Windows cross build, for scripts/windows/*.sh (sourced):
# where it is, its mounts, and running a command inside it.
#
# $MIVO_WIN_DEPS (the prefix) is mounted into the root at its own path, so that every path of
# the prefix is the same inside the root and out; /proc and the few devices the builds use are
# mounted too. The mounts stay until root_unmount (deps.sh --unmount): remove the prefix only
# after that.

MIVO_WIN_DEPS=${MIVO_WIN_DEPS:-/opt/mivo-win-deps}
export MIVO_WIN_DEPS
ROOT=${MIVO_WIN_ROOT:-$MIVO_WIN_DEPS/root}

# Mounts DIR of this machine at the same path in the root, unless it is mounted there already.
root_bind() { # root_bind DIR
    local dir=$1
    mkdir -p "$ROOT$dir"
    mountpoint -q "$ROOT$dir" || mount --bind "$dir" "$ROOT$dir"
}

root_mount() {
    [[ -x $ROOT/usr/bin/env ]] || { echo "root.sh: no build root at $ROOT (deps.sh root)" >&2; return 1; }
    mkdir -p "$ROOT/proc"
    mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
    # Devices one by one, never the whole /dev: removing the root then removes nothing of ours.
    local d
    for d in null zero random urandom full tty; do
        [[ -e /dev/$d ]] || continue
        mountpoint -q "$ROOT/dev/$d" && continue
        mkdir -p "$ROOT/dev"
        [[ -e $ROOT/dev/$d ]] || touch "$ROOT/dev/$d"
        mount --bind "/dev/$d" "$ROOT/dev/$d"
    done
    mkdir -p "$ROOT/dev/shm"
    mountpoint -q "$ROOT/dev/shm" || mount -t tmpfs -o mode=1777 shm "$ROOT/dev/shm"
    cp -f /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    root_bind "$MIVO_WIN_DEPS"
}

root_unmount() {
    local m
    # Deepest first.
    while read -r m; do
        umount "$m" || umount -l "$m"
    done < <(awk -v r="$ROOT/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r)
}

# The repository's Windows build folder, absolute: $MIVO_WIN_BUILD_DIR (default build-windows),
# inside the repository $1, which is what the root sees of it.
win_build_dir() { # win_build_dir REPO
    local dir=${MIVO_WIN_BUILD_DIR:-build-windows}
    case $dir in /*) ;; *) dir=$1/$dir ;; esac
    case $dir in
        "$1"/*) printf '%s\n' "$dir" ;;
        *) echo "the Windows build folder must be inside the repository ($1)" >&2; return 2 ;;
    esac
}

# Mounts the repository $1 into the root at its own path until the calling script ends, unless
# it is there already.
root_bind_repo() { # root_bind_repo REPO
    mountpoint -q "$ROOT$1" && return 0
    root_bind "$1"
    # shellcheck disable=SC2064
    trap "umount '$ROOT$1' 2>/dev/null || true" EXIT
}

# Runs a command inside the root, with a clean environment and the prefix's variables.
in_root() {
    chroot "$ROOT" /usr/bin/env -i \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM=dumb \
        MIVO_WIN_DEPS="$MIVO_WIN_DEPS" MIVO_WIN_JOBS="${MIVO_WIN_JOBS:-2}" \
        "$@"
}
