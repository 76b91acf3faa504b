"""Packs a module compiled in the older Debian root (tools/inside wheel-compile) for ARCH into a
wheel laid out as the source build lays it out, and tags it with auditwheel repair into dist/.

    python3.14 tools/portable_wheel.py MODULE ARCH      (ARCH: x86_64 or aarch64)
"""

import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from scikit_build_core.build import prepare_metadata_for_build_wheel

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build-wheel"


def main(module: Path, arch: str) -> None:
    staging, raw, dist = WORK / "staging", WORK / "raw", ROOT / "dist"
    for folder in (staging, raw):
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
    # The same metadata as `pip wheel .` writes: scikit-build-core derives it from pyproject.toml.
    info = staging / prepare_metadata_for_build_wheel(str(staging))
    tag = f"{sys.implementation.cache_tag.replace('cpython-', 'cp')}-" * 2
    tag = tag.rstrip("-") + f"-linux_{arch}"
    (info / "WHEEL").write_text(f"Wheel-Version: 1.0\nGenerator: velotrax tools/portable_wheel.py\n"
                                f"Root-Is-Purelib: false\nTag: {tag}\n")
    # The suffix names the architecture: .cpython-314-aarch64-linux-gnu.so on aarch64.
    suffix = sysconfig.get_config_var("EXT_SUFFIX").replace(sysconfig.get_config_var("MULTIARCH"), f"{arch}-linux-gnu")
    shutil.copy(module, staging / ("velotrax" + suffix))
    stub = ROOT / "src" / "module" / "velotrax.pyi"
    shutil.copy(stub, staging / "velotrax.pyi")
    (staging / "velotrax-stubs").mkdir()
    shutil.copy(stub, staging / "velotrax-stubs" / "__init__.pyi")
    shutil.copy(ROOT / "src" / "module" / "py.typed", staging / "velotrax-stubs" / "py.typed")
    subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", raw, staging], check=True, stdout=subprocess.DEVNULL)
    (built,) = raw.glob("*.whl")
    dist.mkdir(exist_ok=True)
    for old in dist.glob(f"velotrax-*_{arch}.whl"):
        old.unlink()
    # No --strip: the link already strips, and binutils here reads no aarch64 objects.
    subprocess.run(["auditwheel", "repair", "-w", dist, built], check=True)
    (wheel,) = dist.glob(f"velotrax-*_{arch}.whl")
    subprocess.run(["auditwheel", "show", wheel], check=True)


if __name__ == "__main__":
    main(Path(sys.argv[1]), sys.argv[2])
