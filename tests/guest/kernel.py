"""The guest's kernel and initramfs: Debian's own kernel image of the release
this root runs (the versioned package that linux-image-amd64 depends on, and
from 7.x on the packages it is split into), downloaded with apt-get and
unpacked into a cache folder, and an initramfs
of a static busybox, init.sh and the modules the guest needs (9p over
virtio for the host's root, evdev and uinput), with what they depend on, in
the order they load.

    kernel, initramfs = kernel.prepare(cache)
    kernel, initramfs = kernel.prepare(cache, extra=kernel.GPU)
"""

import gzip
import hashlib
import lzma
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUSYBOX = Path("/bin/busybox")
# The modules the guest loads; what they depend on comes with them.
WANTED = ["virtio_pci", "9pnet_virtio", "9p", "evdev", "uinput"]
# A DRM device with no display (vgem): /dev/dri/card0 and renderD128, on
# which a compositor renders with OpenGL (Mesa's llvmpipe). Only for the
# guests that ask, so that the others' desktops see no DRM device.
GPU = ["vgem"]


class Unavailable(Exception):
    """What the guest needs is not on this machine and cannot be had."""


def module_name(path):
    """A module file's path → the name the kernel knows it by."""
    return re.sub(r"\.ko(\.[a-z]+)?$", "", Path(path).name).replace("-", "_")


def depends(module_bytes):
    """The modules a module needs loaded first, from its .modinfo strings
    (the package carries no modules.dep: depmod makes it on install)."""
    found = re.search(rb"(?:^|\0)depends=([^\0]*)\0", module_bytes)
    return [name for name in (found.group(1).decode().split(",") if found else []) if name]


def load_order(modules, wanted):
    """Module files under the folder `modules` (lib/modules/VERSION), each
    after those it depends on, for `wanted` names; built-in ones need none."""
    files = {module_name(path): path for path in (modules / "kernel").rglob("*.ko*")}
    builtin = {module_name(line) for line in (modules / "modules.builtin").read_text().split()}
    order = []

    def visit(name):
        if name in builtin or files.get(name) in order:
            return
        if name not in files:
            raise Unavailable(f"the kernel has no module {name}")
        for need in depends(uncompressed(files[name])):
            visit(module_name(need))
        order.append(files[name])

    for name in wanted:
        visit(name)
    return order


def uncompressed(path):
    """A module's bytes as insmod takes them, whatever it was packed with."""
    data = path.read_bytes()
    if path.suffix == ".xz":
        return lzma.decompress(data)
    if path.suffix == ".gz":
        return gzip.decompress(data)
    if path.suffix == ".zst":
        return subprocess.run(["zstd", "-dc", str(path)], check=True, capture_output=True).stdout
    return data


def depended(package):
    """The packages `package` depends on, as apt names them."""
    out = subprocess.run(["apt-cache", "depends", package], capture_output=True,
                         text=True).stdout
    return re.findall(r"^\s*Depends:\s*([^\s<>]+)", out, re.M)


def kernel_package():
    """The versioned kernel package of this release, e.g. linux-image-6.1.0-41-amd64."""
    found = [name for name in depended("linux-image-amd64") if name.startswith("linux-image-")]
    if not found:
        raise Unavailable("apt knows no linux-image-amd64 (apt-get update?)")
    return found[0]


def kernel_packages(package):
    """`package` and, where the kernel is split (forky's 7.x: the image in
    linux-binary-VERSION, the modules in linux-modules-VERSION, their lists in
    linux-base-VERSION), the parts of the same version it depends on."""
    version = package[len("linux-image-"):]
    return [package] + [name for name in depended(package)
                        if re.fullmatch(r"linux-[a-z]+-" + re.escape(version), name)]


def unpacked_kernel(cache):
    """The unpacked kernel package in `cache`, downloaded once; an earlier one
    serves when the archive has moved on and the download fails."""
    cache.mkdir(parents=True, exist_ok=True)
    try:
        package = kernel_package()
    except Unavailable:
        package = None
    if package:
        tree = cache / package
        if not (tree / "done").exists():
            with tempfile.TemporaryDirectory(dir=cache) as scratch:
                got = subprocess.run(["apt-get", "download", *kernel_packages(package)],
                                     cwd=scratch, capture_output=True, text=True)
                debs = sorted(Path(scratch).glob("*.deb"))
                if got.returncode == 0 and debs:
                    shutil.rmtree(tree, ignore_errors=True)
                    for deb in debs:
                        subprocess.run(["dpkg-deb", "-x", str(deb), str(tree)], check=True)
                    (tree / "done").write_text("".join(deb.name + "\n" for deb in debs))
        if (tree / "done").exists():
            return tree
    earlier = sorted(p.parent for p in cache.glob("linux-image-*/done"))
    if earlier:
        return earlier[-1]
    raise Unavailable(f"no kernel package could be downloaded ({package or 'linux-image-amd64'})")


def prepare(cache, extra=()):
    """(kernel image, initramfs) in the cache folder `cache`, made when
    missing; the initramfs loads `extra` modules too."""
    cache = Path(cache)
    tree = unpacked_kernel(cache)
    images = sorted(tree.glob("boot/vmlinuz-*")) or sorted(tree.glob("usr/lib/modules/*/vmlinuz"))
    if not images:
        raise Unavailable(f"no kernel image in {tree}")
    modules = next((tree / "lib/modules").glob("*"), None) or next((tree / "usr/lib/modules").glob("*"))
    init = (HERE / "init.sh").read_bytes()
    wanted = WANTED + [name for name in extra if name not in WANTED]
    named = str(images[-1].relative_to(cache)) + " ".join(wanted)
    key = hashlib.sha256(init + named.encode()).hexdigest()[:12]
    initramfs = cache / f"initramfs-{key}.cpio.gz"
    if initramfs.exists():
        return images[-1], initramfs
    if not BUSYBOX.exists():
        raise Unavailable("no static busybox (busybox-static)")
    order = load_order(modules, wanted)
    with tempfile.TemporaryDirectory(dir=cache) as scratch:
        root = Path(scratch)
        for folder in ("bin", "proc", "sys", "dev", "modules"):
            (root / folder).mkdir()
        shutil.copy(BUSYBOX, root / "bin/busybox")
        (root / "init").write_bytes(init)
        (root / "init").chmod(0o755)
        names = []
        for path in order:
            name = module_name(path) + ".ko"
            (root / "modules" / name).write_bytes(uncompressed(path))
            names.append(name)
        (root / "modules/order").write_text("".join(n + "\n" for n in names))
        files = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
        packed = subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "-R", "0:0"], cwd=root,
                                input=files, capture_output=True, check=True).stdout
        partial = initramfs.with_suffix(".partial")
        partial.write_bytes(gzip.compress(packed, 6))
        partial.rename(initramfs)
    return images[-1], initramfs
