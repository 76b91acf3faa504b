"""The documents name files and tests that exist: a renamed file or test must take its mentions
along."""

import ast
import fnmatch
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = sorted([*ROOT.glob("docs/*.md"), ROOT / "README.md", ROOT / "CONTRIBUTING.md"])
# Where a bare file name is looked for, after the repository root.
FOLDERS = ["", "tests", "bench", "tools", "docs", *(str(p.relative_to(ROOT)) for p in sorted(ROOT.glob("src/*"))),
           *(str(p.relative_to(ROOT)) for p in sorted(ROOT.glob("include/velotrax/*")))]
MENTION = re.compile(r"`([\w./*-]+\.(?:py|md|c|cpp|hpp|pyi|toml))(?:::([\w*\[\]-]+))?`")


def mentions():
    for document in DOCUMENTS:
        for match in MENTION.finditer(document.read_text()):
            yield pytest.param(*match.groups(), id=f"{document.name}:{match.group(0)}")


def located(name):
    for folder in FOLDERS:
        hits = sorted((ROOT / folder).glob(name))
        if hits:
            return hits
    return []


def functions(path):
    tree = ast.parse(path.read_text())
    return {node.name for node in ast.walk(tree) if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))}


@pytest.mark.parametrize("name, test", list(mentions()))
def test_every_file_and_test_named_in_the_documents_exists(name, test):
    paths = located(name)
    assert paths, f"{name} does not exist"
    if test:
        pattern = test.split("[")[0]
        assert any(fnmatch.filter(functions(path), pattern) for path in paths), f"{name} has no {test}"
