"""velotrax as a package: the wheel and what it installs, and the type stubs against the module
and against mypy."""

import ast
import email.parser
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from pathlib import Path

import pytest

import example_programs as programs
import velotrax

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "module" / "velotrax.pyi"
TYPING = ROOT / "tests" / "typing"
EXTENSION = "velotrax" + sysconfig.get_config_var("EXT_SUFFIX")
TYPED_EXAMPLES = [TYPING / "good.py", *sorted(programs.EXAMPLES.glob("*.py"))]
BUILD_LIMIT = 1200
# The oldest glibc that the portable wheel's build root offers.
PORTABLE_GLIBC = (2, 31)


def tool_env(**extra):
    """Environment for tools that are not under test (pip, mypy, the venv): no module path, no
    sanitizer runtime."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}
    return {**env, **extra}


def cmake_version():
    return re.search(r"project\(velotrax VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]


# ---------------------------------------------------------------------------------------------
# The wheel, built once per session from a copy of the tree, so the repository's build/ stays
# untouched.

@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    if os.environ.get("VELOTRAX_SANITIZED"):
        pytest.skip("the wheel is a plain build; the plain run checks it")
    base = tmp_path_factory.mktemp("wheel")
    source = base / "source"

    def skipped(folder, names):
        top = Path(folder) == ROOT
        return [n for n in names if n == "__pycache__" or top and (n.startswith(("build", ".")) or n == "dist")]

    shutil.copytree(ROOT, source, ignore=skipped)
    dist = base / "dist"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "-w", dist, source],
        capture_output=True, text=True, timeout=BUILD_LIMIT, env=tool_env(), cwd=base,
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    built = list(dist.glob("*.whl"))
    assert len(built) == 1, built
    return built[0]


# The portable wheels that `tools/devenv wheel` builds; this machine's own goes into a venv.
PORTABLE_ARCHES = ["x86_64", "aarch64"]


def find_portable_wheel(arch):
    """The wheel for arch that `tools/devenv wheel` left in dist/; `tools/devenv test` builds it."""
    if os.environ.get("VELOTRAX_SANITIZED"):
        pytest.skip("the portable wheel is a plain build; the plain run checks it")
    if arch == "aarch64" and os.environ.get("VELOTRAX_NO_AARCH64"):
        pytest.skip(f"no aarch64 wheel: {os.environ['VELOTRAX_NO_AARCH64']}")
    built = list((ROOT / "dist").glob(f"velotrax-{cmake_version()}-cp314-cp314-manylinux_*_{arch}.whl"))
    if os.environ.get("CI"):
        assert len(built) == 1, f"tools/devenv test builds exactly one {arch} portable wheel into dist/: {built}"
    elif len(built) != 1:
        pytest.skip(f"no {arch} portable wheel in dist/: tools/devenv wheel builds it")
    sources = [p for folder in ("src", "include") for p in (ROOT / folder).rglob("*") if p.is_file()]
    if not os.environ.get("CI") and max(p.stat().st_mtime for p in sources) > built[0].stat().st_mtime:
        pytest.skip("the portable wheel in dist/ is older than the sources: tools/devenv wheel rebuilds it")
    return built[0]


@pytest.fixture(scope="module")
def portable_wheel():
    return find_portable_wheel(platform.machine())


@pytest.fixture(scope="module", params=["source", "portable"])
def venv_python(request, tmp_path_factory):
    """A fresh venv with a wheel installed (built from source here, or the portable one); the
    system site only lends it pytest and mypy."""
    wheel = request.getfixturevalue("wheel" if request.param == "source" else "portable_wheel")
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, env=tool_env(),
                   timeout=programs.LIMIT)
    python = venv / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-deps", wheel], check=True,
                   capture_output=True, env=tool_env(), timeout=programs.LIMIT)
    return python


def test_pip_install_from_source(wheel, tmp_path):
    # `pip install .` into a throwaway venv; the wheel's source copy still holds its build tree,
    # so this builds incrementally.
    source = wheel.parent.parent / "source"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", tmp_path], check=True, env=tool_env(),
                   timeout=programs.LIMIT)
    python = tmp_path / "bin" / "python"
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index", "."],
                          capture_output=True, text=True, env=tool_env(), cwd=source, timeout=BUILD_LIMIT)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    shown = subprocess.run([python, "-c", "import velotrax; print(velotrax.__version__, velotrax.__file__)"],
                           capture_output=True, text=True, env=tool_env(), cwd=tmp_path, check=True)
    version, location = shown.stdout.split()
    assert version == cmake_version()
    assert location.startswith(str(tmp_path))


def test_wheel_contents_and_metadata(wheel):
    version = cmake_version()
    assert velotrax.__version__ == version
    assert wheel.name == f"velotrax-{version}-cp314-cp314-linux_x86_64.whl"
    info = f"velotrax-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {n for n in names if not n.startswith(info + "/")} == {
            EXTENSION, "velotrax.pyi", "velotrax-stubs/__init__.pyi", "velotrax-stubs/py.typed"}
        assert archive.read("velotrax.pyi") == archive.read("velotrax-stubs/__init__.pyi") == STUB.read_bytes()
        assert f"{info}/licenses/LICENSE" in names
        meta = email.parser.Parser().parsestr(archive.read(f"{info}/METADATA").decode())
        tags = email.parser.Parser().parsestr(archive.read(f"{info}/WHEEL").decode())

    assert (meta["Name"], meta["Version"]) == ("velotrax", version)
    assert "TCP" in meta["Summary"] and "multicast" in meta["Summary"]
    assert (meta["License-Expression"], meta["License-File"]) == ("MIT", "LICENSE")
    assert meta["Requires-Python"] == ">=3.14"
    assert {"Programming Language :: Python :: 3.14", "Operating System :: POSIX :: Linux",
            "Typing :: Typed"} <= set(meta.get_all("Classifier"))
    assert meta["Description-Content-Type"] == "text/markdown" and meta.get_payload().strip()
    # No invented addresses.
    assert not {"Home-page", "Download-URL", "Project-URL"} & set(meta.keys())
    assert (tags["Tag"], tags["Root-Is-Purelib"]) == ("cp314-cp314-linux_x86_64", "false")


def requirement_names(requirements):
    return {re.match(r"[A-Za-z0-9._-]+", r)[0].lower().replace("_", "-") for r in requirements}


def test_test_group_declares_what_the_suite_needs():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    declared = requirement_names(project["dependency-groups"]["test"])
    tests = list((ROOT / "tests").rglob("*.py"))
    imported = set()
    for path in tests:
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                imported |= {alias.name.split(".")[0] for alias in node.names}
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                imported.add(node.module.split(".")[0])
    # The torture run's modules, which a child program imports from tools/torture, are ours too.
    ours = {path.stem for path in tests} | {path.stem for path in (ROOT / "tools" / "torture").glob("*.py")} | {"velotrax"}
    # CPython's own test module ships with the interpreter, though the standard library's list
    # leaves it out.
    shipped = set(sys.stdlib_module_names) | {"_testcapi"}
    assert imported - shipped - ours <= declared
    # The plugin behind the timeout setting, the type checker run on the stubs, and the build
    # tools, since the wheel is built here without isolation.
    assert {"pytest-timeout", "mypy"} | requirement_names(project["build-system"]["requires"]) <= declared


def test_installed_module_comes_from_the_venv(venv_python, tmp_path):
    done = subprocess.run([venv_python, "-c", "import velotrax; print(velotrax.__file__, velotrax.__version__)"],
                          capture_output=True, text=True, env=tool_env(), cwd=tmp_path, timeout=programs.LIMIT)
    assert done.returncode == 0, done.stderr
    path, version = done.stdout.split()
    assert Path(path).is_relative_to(venv_python.parent.parent) and Path(path).name == EXTENSION
    assert version == cmake_version()


@pytest.mark.parametrize("program", ["demo", "echo", "multicast", "asyncio"])
def test_examples_run_from_the_venv(venv_python, tmp_path, program):
    if program == "demo":
        done = programs.run(venv_python, "demo.py", env=tool_env(), cwd=tmp_path)
        assert done.returncode == 0, done
    else:
        run = {"echo": programs.echo_pair, "multicast": programs.multicast_pair, "asyncio": programs.asyncio_program}
        run[program](venv_python, tool_env(), tmp_path)


@pytest.mark.parametrize("arch", PORTABLE_ARCHES)
def test_portable_wheel_policy(arch):
    portable_wheel = find_portable_wheel(arch)
    done = subprocess.run(["auditwheel", "show", portable_wheel], capture_output=True, text=True, env=tool_env(),
                          timeout=programs.LIMIT)
    assert done.returncode == 0, done.stdout + done.stderr
    shown = " ".join(done.stdout.split())
    policy = re.search(rf'consistent with the following platform tag: "manylinux_(\d+)_(\d+)_{arch}"', shown)
    assert policy, shown
    assert (int(policy[1]), int(policy[2])) <= PORTABLE_GLIBC, shown
    assert f"-manylinux_{policy[1]}_{policy[2]}_{arch}.whl" in portable_wheel.name
    # The C++ runtime is inside the module, not a library the system must have.
    assert "libstdc++" not in shown and "libgcc_s" not in shown and "GLIBCXX" not in shown, shown


@pytest.mark.parametrize("arch", PORTABLE_ARCHES)
def test_portable_wheel_holds_what_the_source_wheel_holds(wheel, arch):
    portable_wheel = find_portable_wheel(arch)

    def contents(path):
        with zipfile.ZipFile(path) as archive:
            names = {n for n in archive.namelist() if not n.endswith("/")}  # auditwheel lists folders too
            kept = {n for n in names if not n.endswith(("/RECORD", "/WHEEL")) and not n.endswith(".so")}
            return names, {n: archive.read(n) for n in kept}, archive.read(f"velotrax-{cmake_version()}.dist-info/WHEEL")

    names, files, _ = contents(wheel)
    portable_names, portable_files, tags = contents(portable_wheel)
    # The same files; the extension's name carries the architecture.
    assert portable_names == {n.replace(EXTENSION, f"velotrax.cpython-314-{arch}-linux-gnu.so") for n in names}
    # Stubs, licence and metadata alike, byte for byte.
    assert portable_files == files
    tag = portable_wheel.name.removeprefix(f"velotrax-{cmake_version()}-").removesuffix(".whl")
    assert email.parser.Parser().parsestr(tags.decode()).get_all("Tag") == [tag]


def test_every_class_works_from_the_venv(venv_python, tmp_path, port):
    done = subprocess.run([venv_python, TYPING / "good.py", str(port)], capture_output=True, text=True,
                          env=tool_env(), cwd=tmp_path, timeout=programs.LIMIT)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout.splitlines()[-1] == f"ok {cmake_version()}"


def test_installed_stubs_reach_mypy(venv_python, tmp_path):
    # mypy finds the installed stubs by itself: no MYPYPATH, no source tree in sight.
    shutil.copy(TYPING / "good.py", tmp_path)
    done = subprocess.run([venv_python, "-m", "mypy", "--strict", "--cache-dir", tmp_path / "cache", "good.py"],
                          capture_output=True, text=True, env=tool_env(), cwd=tmp_path, timeout=programs.LIMIT * 3)
    assert done.returncode == 0, done.stdout + done.stderr


# ---------------------------------------------------------------------------------------------
# The stubs, against the module under test and against mypy.

def stub_surface():
    """{class: {member: kind}} and the other public names, as the stub declares them. A kind is
    ("method", positional parameters besides self) or ("property", writable)."""
    tree = ast.parse(STUB.read_text())
    classes, others = {}, set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            members = {}
            for item in node.body:
                if isinstance(item, ast.AnnAssign):
                    members[item.target.id] = ("property", True)
                elif isinstance(item, ast.FunctionDef):
                    decorators = [ast.unparse(d) for d in item.decorator_list]
                    if decorators == ["property"]:
                        members.setdefault(item.name, ("property", False))
                    elif decorators == [f"{item.name}.setter"]:
                        members[item.name] = ("property", True)
                    else:
                        args = item.args
                        params = args.posonlyargs + args.args
                        assert params[0].arg == "self" and set(map(id, params[1:])) <= set(map(id, args.posonlyargs))
                        assert not (decorators or args.vararg or args.kwonlyargs or args.kwarg), (node.name, item.name)
                        members[item.name] = ("method", len(params) - 1)
            classes[node.name] = members
        elif isinstance(node, ast.AnnAssign) and not re.fullmatch(r"_[^_].*", node.target.id):
            others.add(node.target.id)
    return classes, others


def module_surface():
    classes = {}
    for name in dir(velotrax):
        value = getattr(velotrax, name)
        if name.startswith("_") or not isinstance(value, type):
            continue
        members = {}
        for member, attribute in vars(value).items():
            if isinstance(attribute, property):
                members[member] = ("property", attribute.fset is not None)
            elif member == "__init__" or not member.startswith("_"):
                # pybind11 renders the signature first in the docstring, parameters as argN.
                signature = attribute.__doc__.strip().splitlines()[0]
                members[member] = ("method", len(re.findall(r"\barg\d+:", signature)))
        classes[name] = members
    return classes


def test_stubs_and_module_agree():
    stub_classes, stub_others = stub_surface()
    assert stub_classes == module_surface()
    assert stub_others == {"__version__"}
    assert set(dir(velotrax)) - {n for n in dir(velotrax) if n.startswith("_")} == set(stub_classes)
    assert ast.get_docstring(ast.parse(STUB.read_text())) == velotrax.__doc__


def test_typed_example_runs(port):
    # What the stubs accept also works: good.py uses every member against the real module.
    done = subprocess.run([sys.executable, TYPING / "good.py", str(port)], capture_output=True, text=True,
                          timeout=programs.LIMIT)
    assert (done.returncode, done.stderr) == (0, ""), done
    assert done.stdout.splitlines()[-1] == f"ok {velotrax.__version__}"


def mypy(*files, cache):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", cache, "--no-pretty", "--no-error-summary",
         *map(str, files)],
        capture_output=True, text=True, timeout=programs.LIMIT * 3, cwd=ROOT,
        env=tool_env(MYPYPATH=str(STUB.parent)),
    )


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def test_mypy_accepts_typed_uses(mypy_cache):
    done = mypy(*TYPED_EXAMPLES, cache=mypy_cache)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_mypy_accepts_the_readme(mypy_cache, tmp_path):
    # The snippets as one program, as the README's readers run them.
    snippets = tmp_path / "readme_snippets.py"
    snippets.write_text(programs.readme_code())
    done = mypy(snippets, cache=mypy_cache)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_stubtest_matches_the_module():
    if os.environ.get("VELOTRAX_SANITIZED") in ("address", "thread"):
        pytest.skip("stubtest imports the module into a tool's process; the plain run checks it")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "velotrax", "--allowlist", str(TYPING / "stubtest-allowlist.txt")],
        capture_output=True, text=True, timeout=programs.LIMIT * 3, cwd=ROOT,
        env=tool_env(MYPYPATH=str(STUB.parent), PYTHONPATH=str(Path(velotrax.__file__).parent)),
    )
    # Also fails on an allowlist entry that no longer matches anything.
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_rejects_wrong_uses(mypy_cache):
    bad = TYPING / "bad.py"
    expected = {(number, code)
                for number, line in enumerate(bad.read_text().splitlines(), 1)
                for code in re.findall(r"# E: ([\w-]+)$", line)}
    done = mypy(bad, cache=mypy_cache)
    found = set()
    for line in done.stdout.splitlines():
        if match := re.fullmatch(r"tests/typing/bad\.py:(\d+): error: .*  \[([\w-]+)\]", line):
            found.add((int(match[1]), match[2]))
        else:
            assert ": note: " in line, line  # nothing but the expected errors and their notes
    assert done.returncode == 1 and len(expected) >= 10
    assert found == expected
