#!/usr/bin/python3
"""Small busybox-based stand-ins for the eight images, for tests.

  test_images.py OUT_DIR URL_BASE

OUT_DIR gets the archives under their manifest names and manifest.toml.
The rootfs has a static busybox with its applets in /bin and the usual
directories; every other image has a program that prints the image's name
(/opt/<name>/bin/<name>-hello) and the files the program looks for.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import imagetool  # noqa: E402

BUSYBOX = "/bin/busybox"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def rootfs(d):
    for sub in ("bin", "dev", "proc", "sys", "root", "workspace", "usr/bin", "etc/ssl/certs", "tmp"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    os.chmod(os.path.join(d, "tmp"), 0o1777)
    os.chmod(os.path.join(d, "root"), 0o700)
    for name, _, kind in imagetool.IMAGES:
        if kind != "rootfs":
            os.makedirs(os.path.join(d, "opt", name), exist_ok=True)
    shutil.copyfile(BUSYBOX, os.path.join(d, "bin/busybox"))
    os.chmod(os.path.join(d, "bin/busybox"), 0o755)
    applets = subprocess.run([BUSYBOX, "--list"], check=True, capture_output=True, text=True).stdout.split()
    for a in sorted(set(applets)):
        if a != "busybox" and "/" not in a:
            os.symlink("busybox", os.path.join(d, "bin", a))
    os.symlink("../../bin/busybox", os.path.join(d, "usr/bin/env"))
    # Sessions start agents and shells with /bin/bash --login; busybox has
    # no bash applet, and its sh takes the same options.
    write(os.path.join(d, "bin/bash"), '#!/bin/sh\nexec /bin/sh "$@"\n', 0o755)
    write(os.path.join(d, "etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n")
    write(os.path.join(d, "etc/group"), "root:x:0:\n")
    shutil.copyfile(CA_BUNDLE, os.path.join(d, "etc/ssl/certs/ca-certificates.crt"))
    host_libs(d)


# The daemon runs in the outer sandbox from this root: it needs the loader
# and the shared libraries the program loads (libssh, GnuTLS, OpenSSL and
# glibc's).
LINKED = ["/lib/x86_64-linux-gnu/libssh.so.4", "/lib/x86_64-linux-gnu/libgnutls.so.30",
          "/lib/x86_64-linux-gnu/libssl.so.3",
          "/lib/x86_64-linux-gnu/libm.so.6", "/lib/x86_64-linux-gnu/libc.so.6"]


def host_libs(d):
    libs = set(LINKED)
    for lib in LINKED:
        out = subprocess.run(["ldd", lib], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) > parts.index("=>") + 1 and parts[parts.index("=>") + 1].startswith("/"):
                libs.add(parts[parts.index("=>") + 1])
    os.makedirs(os.path.join(d, "lib/x86_64-linux-gnu"), exist_ok=True)
    os.makedirs(os.path.join(d, "lib64"), exist_ok=True)
    for lib in sorted(libs):
        shutil.copyfile(os.path.realpath(lib), os.path.join(d, "lib/x86_64-linux-gnu", os.path.basename(lib)))
    shutil.copyfile(os.path.realpath("/lib64/ld-linux-x86-64.so.2"), os.path.join(d, "lib64/ld-linux-x86-64.so.2"))
    os.chmod(os.path.join(d, "lib64/ld-linux-x86-64.so.2"), 0o755)


def other(d, name):
    write(os.path.join(d, "bin", name + "-hello"), f"#!/bin/sh\necho '{name} test image'\n", 0o755)
    if name == "za2-tools":
        os.makedirs(os.path.join(d, "etc/certs"), exist_ok=True)
        shutil.copyfile(CA_BUNDLE, os.path.join(d, "etc/certs/ca-certificates.crt"))


def main():
    out, url_base = sys.argv[1], sys.argv[2]
    t0 = time.monotonic()
    trees = os.path.join(out, "trees")
    shutil.rmtree(trees, ignore_errors=True)
    dirs = []
    for name, _, kind in imagetool.IMAGES:
        d = os.path.join(trees, name)
        os.makedirs(d)
        imagetool.stage_started("tree " + name)
        t = time.monotonic()
        rootfs(d) if kind == "rootfs" else other(d, name)
        imagetool.stage_done("tree " + name, time.monotonic() - t, d)
        dirs.append(d)
    archives = imagetool.pack_all(out, dirs)
    os.environ.setdefault("SOURCE_DATE_EPOCH", "0")
    ns = type("A", (), {})()
    ns.archives, ns.out, ns.url_base, ns.repo = archives, os.path.join(out, "manifest.toml"), url_base, "ferrowlight/test-images"
    ns.upstream_url = ns.upstream_sha256 = ""
    imagetool.manifest(ns)
    shutil.rmtree(trees)
    imagetool.stage_done("all images", time.monotonic() - t0, out)


if __name__ == "__main__":
    main()
