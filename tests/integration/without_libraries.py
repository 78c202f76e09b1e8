"""Starts a program where no shared library can be loaded, to show that a
static build needs none: in a mount namespace of its own, the library
directories (/lib, /lib64, /usr/lib and the like, which hold the NSS and
gconv modules and the locale files too) are covered by empty file systems,
and so are /usr/share/i18n and /etc/ld.so.cache.

    python3 without_libraries.py [-0 ARGV0] PROGRAM [ARGUMENT...]

This process has loaded all it needs by the time it covers them, and then
replaces itself with PROGRAM: a program that needs a shared library fails
to start, and one that opens a library or a locale file later finds none.
PROGRAM may be qemu-user (itself static) with its own arguments. -0 sets
the program's first argument, as qemu-user's option of that name does.
Needs root, for the mount namespace.
"""

import ctypes
import os
import sys
import tempfile

CLONE_NEWNS = 0x00020000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

COVERED = [
    "/lib", "/lib32", "/lib64", "/libx32",
    "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libx32", "/usr/local/lib",
    "/usr/share/i18n",
]
LOADER_CACHE = "/etc/ld.so.cache"

_libc = ctypes.CDLL(None, use_errno=True)


def _call(what: str, result: int) -> None:
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def _mount(source, target: str, kind, flags: int) -> None:
    _call(
        f"mount {target}",
        _libc.mount(
            None if source is None else source.encode(),
            target.encode(),
            None if kind is None else kind.encode(),
            flags,
            None,
        ),
    )


def cover_libraries() -> None:
    _call("unshare", _libc.unshare(CLONE_NEWNS))
    # What is mounted here stays here.
    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    # /lib is /usr/lib on a merged system: each directory once.
    directories = sorted({os.path.realpath(path) for path in COVERED if os.path.isdir(path)})
    for directory in directories:
        _mount("tmpfs", directory, "tmpfs", 0)
    if os.path.exists(LOADER_CACHE):
        descriptor, empty = tempfile.mkstemp(prefix="speed-empty-")
        os.close(descriptor)
        try:
            _mount(empty, LOADER_CACHE, None, MS_BIND)
        finally:
            os.unlink(empty)
    for directory in directories:
        if os.listdir(directory):
            raise OSError(f"{directory} is still visible")
    if os.path.exists(LOADER_CACHE) and os.path.getsize(LOADER_CACHE) != 0:
        raise OSError(f"{LOADER_CACHE} is still visible")


def main(argv: list[str]) -> int:
    argv0 = None
    if len(argv) >= 3 and argv[0] == "-0":
        argv0, argv = argv[1], argv[2:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        cover_libraries()
        os.execvp(argv[0], [argv0 if argv0 is not None else argv[0], *argv[1:]])
    except OSError as error:
        print(f"without_libraries: cannot run {argv[0]}: {error}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
