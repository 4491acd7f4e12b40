#!/usr/bin/python3
"""Packs image trees into deterministic .tar.zst archives and writes the
manifest that lists them.

  imagetool.py pack DIR OUT.tar.zst
  imagetool.py pack-all OUT_DIR TREE...
  imagetool.py manifest --out FILE --url-base URL --repo OWNER/NAME ARCHIVE...
  imagetool.py stage NAME started | NAME done SECONDS PATH

Progress goes to stderr, one line when a stage starts and one when it ends
with its time and the size of what it made:
  [images] pack rootfs: started
  [images] pack rootfs: done in 12.3 s, 45.6 MB

An archive's name on the manifest command line is NAME.tar.zst (as packed);
the manifest names it NAME-<16 hex of its digest>.tar.zst and the archive is
renamed to that beside itself.
"""
import argparse
import concurrent.futures
import datetime
import hashlib
import os
import stat
import subprocess
import sys
import tarfile
import threading
import time

# name, mount point, type: the order is the manifest's.
IMAGES = [
    ("rootfs", "/", "rootfs"),
    ("za2-tools", "/opt/za2-tools", "overlay"),
    ("za2-x86_64-linux-gnu", "/opt/za2-x86_64-linux-gnu", "overlay"),
    ("i686-i686-linux-gnu", "/opt/i686-i686-linux-gnu", "overlay"),
    ("nodejs", "/opt/nodejs", "ro"),
    ("gh_cli", "/opt/gh_cli", "ro"),
    ("juliaup", "/opt/juliaup", "ro"),
    ("build_tools", "/opt/build_tools", "ro"),
]

MOUNTS = [
    ("/opt/npm", "rw", "npm", "npm prefix and cache (npm_config_prefix); the agent CLIs install here"),
    ("/root/.local", "rw", "local", "~/.local: where the codex/opencode/gemini installers put their binaries"),
    ("/root/.julia", "rw", "julia_depot", "Julia depot for juliaup inside the sandbox"),
]

TOOLS = [("AR", "ar"), ("AS", "as"), ("CC", "cc"), ("CPP", "cpp"), ("CXX", "c++"), ("CXXFILT", "c++filt"),
         ("LD", "ld"), ("NM", "nm"), ("OBJCOPY", "objcopy"), ("OBJDUMP", "objdump"), ("RANLIB", "ranlib"),
         ("READELF", "readelf"), ("STRIP", "strip")]


def session_env():
    x86, i686 = "za2-x86_64-linux-gnu-", "i686-i686-linux-gnu-"
    env = {}
    for var, suffix in TOOLS:
        env[var] = x86 + suffix
        env["ZA2" + var] = x86 + suffix
        env["ZA2_" + var] = x86 + suffix
        env["I686" + var] = i686 + suffix
        env["I686_" + var] = i686 + suffix
    for k in ("CC_TARGET", "ZA2CC_TARGET", "ZA2_CC_TARGET"):
        env[k] = "x86_64-linux-gnu"
    for k in ("I686CC_TARGET", "I686_CC_TARGET"):
        env[k] = "i686-linux-gnu"
    for k in ("ZA2dlext", "ZA2_dlext", "I686dlext", "I686_dlext"):
        env[k] = "so"
    for k in ("ZA2exeext", "ZA2_exeext", "I686exeext", "I686_exeext"):
        env[k] = ""
    t = "/opt/za2-tools"
    env.update({
        "AUTOCONF": t + "/wrappers/autoconf", "AUTOM4TE": t + "/wrappers/autom4te", "M4": t + "/wrappers/m4",
        "AUTOMAKE_UNINSTALLED": "true", "PATCHELF": t + "/bin/patchelf",
        "PERLLIB": f"{t}/share/aclocal-1.16:{t}/share/automake-1.16:{t}/share/autoconf",
        "LD_LIBRARY_PATH": t + "/lib",
        "SSL_CERT_FILE": t + "/etc/certs/ca-certificates.crt",
        "JULIA_SSL_CA_ROOTS_PATH": t + "/etc/certs/ca-certificates.crt",
        "SSL_CERT_DIR": t + "/etc/certs",
        "PATH": ":".join(["/opt/za2-x86_64-linux-gnu/wrappers", "/opt/za2-x86_64-linux-gnu/gcc/bin",
                          "/opt/za2-tools/wrappers", "/opt/za2-tools/bin",
                          "/opt/i686-i686-linux-gnu/wrappers", "/opt/i686-i686-linux-gnu/gcc/bin"]),
    })
    p = "/workspace/destdir/za2-x86_64-linux-gnu"
    for prefix in ("za2_", ""):
        env[prefix + "prefix"] = p
        env[prefix + "bindir"] = p + "/bin"
        env[prefix + "includedir"] = p + "/include"
        env[prefix + "libdir"] = p + "/lib"
        env[prefix + "shlibdir"] = p + "/lib"
        env[prefix + "dlext"] = "so"
        env[prefix + "nbits"] = "64"
    env["za2"] = "x86_64-linux-gnu"
    env["exeext"] = ""
    q = "/workspace/destdir/i686-i686-linux-gnu"
    env.update({"i686": "i686-linux-gnu", "i686_prefix": q, "i686_bindir": q + "/bin",
                "i686_includedir": q + "/include", "i686_libdir": q + "/lib", "i686_shlibdir": q + "/lib",
                "i686_dlext": "so", "i686_nbits": "32"})
    for k in ("bb_default_target", "bb_full_za2", "bb_full_default_target"):
        env[k] = "x86_64-linux-gnu"
    env["bb_full_i686"] = "i686-linux-gnu"
    assert len(env) == 117, len(env)
    return env


def size_of(path):
    """Bytes of a file, or of every file below a directory (links not followed)."""
    if not os.path.isdir(path) or os.path.islink(path):
        return os.lstat(path).st_size
    total = 0
    for dirpath, dirnames, filenames in os.walk(path):
        for n in filenames:
            total += os.lstat(os.path.join(dirpath, n)).st_size
    return total


def human(n):
    if n < 1000:
        return f"{n} B"
    for unit in ("kB", "MB", "GB"):
        n /= 1000
        if n < 1000 or unit == "GB":
            return f"{n:.1f} {unit}"


# Stages run side by side on threads: each line is written whole.
_progress_lock = threading.Lock()


def _progress(line):
    # On a terminal a whole line first wipes another step's status line.
    wipe = "\r\x1b[K" if sys.stderr.isatty() else ""
    with _progress_lock:
        sys.stderr.write(wipe + line + "\n")
        sys.stderr.flush()


def _marker(name):
    """The stage's file in FERROWLIGHT_STAGES, where the build lists the
    stages under way (scripts/progress running), or None."""
    stages = os.environ.get("FERROWLIGHT_STAGES")
    return os.path.join(stages, name.replace("/", "_")) if stages else None


def stage_started(name):
    if marker := _marker(name):
        with open(marker, "w") as f:
            f.write(str(time.time()))
    _progress(f"[images] {name}: started")


def stage_done(name, seconds, path):
    if marker := _marker(name):
        try:
            os.remove(marker)
        except FileNotFoundError:
            pass
    size = f", {human(size_of(path))}" if path else ""
    _progress(f"[images] {name}: done in {seconds:.1f} s{size}")


def pack_all(out, trees):
    """Packs every tree (a folder named as its image) into OUT/<name>.tar.zst,
    side by side; returns the archives in the order given."""
    def one(tree):
        name = os.path.basename(os.path.normpath(tree))
        for old in os.listdir(out):
            if old.startswith(name + "-") and old.endswith(".tar.zst"):
                os.remove(os.path.join(out, old))
        dest = os.path.join(out, name + ".tar.zst")
        stage_started("pack " + name)
        t0 = time.monotonic()
        pack(tree, dest)
        stage_done("pack " + name, time.monotonic() - t0, dest)
        return dest
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(trees)) as pool:
        return list(pool.map(one, trees))


def walk_sorted(root):
    """Relative paths of every entry below root in byte order (parents first)."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for n in dirnames + filenames:
            out.append(n if rel == "." else os.path.join(rel, n))
    return sorted(out, key=os.fsencode)


def pack(src, dest):
    """A tar of src with sorted entries, owner 0:0, time 0, compressed with zstd."""
    tmp = dest + ".tmp"
    with open(tmp, "wb") as out:
        zstd = subprocess.Popen(["zstd", "-q", "-c", "-12", "-T0"], stdin=subprocess.PIPE, stdout=out)
        with tarfile.open(fileobj=zstd.stdin, mode="w|", format=tarfile.GNU_FORMAT) as tar:
            root = tarfile.TarInfo("./")
            root.type, root.mode, root.mtime = tarfile.DIRTYPE, os.stat(src).st_mode & 0o7777, 0
            tar.addfile(root)
            for rel in walk_sorted(src):
                path = os.path.join(src, rel)
                info = tar.gettarinfo(path, arcname="./" + rel)
                info.uid = info.gid = 0
                info.uname = info.gname = ""
                info.mtime = 0
                if info.isreg():
                    with open(path, "rb") as f:
                        tar.addfile(info, f)
                else:
                    tar.addfile(info)
        zstd.stdin.close()
        if zstd.wait() != 0:
            sys.exit("zstd failed")
    os.replace(tmp, dest)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def archive_counts(path):
    """Entries and unpacked bytes (regular file contents) of a .tar.zst."""
    zstd = subprocess.Popen(["zstd", "-q", "-d", "-c", path], stdout=subprocess.PIPE)
    files = unpacked = 0
    with tarfile.open(fileobj=zstd.stdout, mode="r|") as tar:
        for m in tar:
            files += 1
            if m.isreg():
                unpacked += m.size
    if zstd.wait() != 0:
        sys.exit(f"zstd failed on {path}")
    return files, unpacked


def q(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def manifest(args):
    by_name = {}
    for a in args.archives:
        base = os.path.basename(a)
        if not base.endswith(".tar.zst"):
            sys.exit(f"{a}: not a .tar.zst")
        by_name[base[:-len(".tar.zst")]] = a
    missing = [n for n, _, _ in IMAGES if n not in by_name]
    if missing:
        sys.exit("missing archives: " + ", ".join(missing))
    entries = []
    for name, mount, kind in IMAGES:
        path = by_name[name]
        digest = sha256_of(path)
        files, unpacked = archive_counts(path)
        entries.append((name, mount, kind, digest, os.path.getsize(path), unpacked, files, path))
    release = "images-" + hashlib.sha256("".join(e[3] for e in entries).encode()).hexdigest()[:12]
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", datetime.datetime.now(datetime.timezone.utc).timestamp()))
    created = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    lines = [f"# generated by images/imagetool.py from the image build; do not edit by hand",
             "[manifest]", "version = 1", 'platform = "x86_64-linux-gnu"', f"created = {q(created)}",
             f"release = {q(release)}", f"release_repo = {q(args.repo)}", ""]
    base = args.url_base.rstrip("/")
    for name, mount, kind, digest, size, unpacked, files, path in entries:
        file = f"{name}-{digest[:16]}.tar.zst"
        lines += ["[[image]]", f"name = {q(name)}", f"mount = {q(mount)}", f"type = {q(kind)}",
                  f"file = {q(file)}", f"sha256 = {q(digest)}", f"size = {size}", f"unpacked_size = {unpacked}",
                  f"files = {files}", f"url = {q(base + '/' + release + '/' + file)}"]
        if kind == "rootfs" and args.upstream_url:
            lines += [f"upstream_sha256 = {q(args.upstream_sha256)}", f"upstream_url = {q(args.upstream_url)}"]
        lines.append("")
        os.replace(path, os.path.join(os.path.dirname(path), file))
    for mount, kind, host, note in MOUNTS:
        lines += ["[[mount]]", f"mount = {q(mount)}", f"type = {q(kind)}", f"host = {q(host)}", f"note = {q(note)}", ""]
    lines.append("[env]")
    env = session_env()
    for k in sorted(env, key=lambda s: s.encode()):
        lines.append(f"{k} = {q(env[k])}")
    text = "\n".join(lines) + "\n"
    with open(args.out + ".tmp", "w") as f:
        f.write(text)
    os.replace(args.out + ".tmp", args.out)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pk = sub.add_parser("pack")
    pk.add_argument("src")
    pk.add_argument("dest")
    pa = sub.add_parser("pack-all")
    pa.add_argument("out")
    pa.add_argument("trees", nargs="+")
    st = sub.add_parser("stage")
    st.add_argument("name")
    st.add_argument("event", choices=["started", "done"])
    st.add_argument("seconds", nargs="?", type=float)
    st.add_argument("path", nargs="?")
    m = sub.add_parser("manifest")
    m.add_argument("--out", required=True)
    m.add_argument("--url-base", required=True)
    m.add_argument("--repo", required=True)
    m.add_argument("--upstream-url", default="")
    m.add_argument("--upstream-sha256", default="")
    m.add_argument("archives", nargs="+")
    a = p.parse_args()
    if a.cmd == "pack":
        pack(a.src, a.dest)
    elif a.cmd == "pack-all":
        pack_all(a.out, a.trees)
    elif a.cmd == "stage":
        if a.event == "started":
            stage_started(a.name)
        elif a.seconds is None:
            sys.exit("stage NAME done needs SECONDS")
        else:
            stage_done(a.name, a.seconds, a.path)
    else:
        manifest(a)


if __name__ == "__main__":
    main()
