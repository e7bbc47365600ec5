#!/usr/bin/env python3
"""Checks that project includes point down the layers (README, "Layers").

Project headers are included by their path under src/ ("Common/fs/fs.h"). A
file under src/<layer>/ may include its own layer and the layers below it;
test sources (*_test.cpp) may also include TestSupport, which nothing else in
src/ may. tests/ and bench/ may include anything, and a header beside the
including file by its bare name. Folders whose production
files include each other in a circle are reported too; a folder and its own
subfolders count as one (a table in Agent/task names the tasks below it). So
are packages in a circle: a package is a folder directly under a layer folder
with all its subfolders (Agent/task, Agent/cli), and the layers of their own
(servicehost, spcrreader) are one package each. Prints every problem and exits
1 when there is one.
"""

import pathlib
import re
import sys

# Lowest first: each layer may include itself and every layer before it.
LAYERS = ["Types", "Common", "Sys", "Telemetry", "Dependencies", "Agent"]

ALLOWED = {layer: set(LAYERS[: i + 1]) for i, layer in enumerate(LAYERS)}
# The two other programs build on the foundation and the system access, never
# on the agent or on each other.
ALLOWED["servicehost"] = set(LAYERS[:-1]) | {"servicehost"}
ALLOWED["spcrreader"] = set(LAYERS[:-1]) | {"spcrreader"}
# Fakes and test helpers sit above everything.
ALLOWED["TestSupport"] = set(ALLOWED) | {"TestSupport"}

TOP_FOLDERS = set(ALLOWED)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}


def is_test_file(path: pathlib.Path) -> bool:
    return path.stem.endswith("_test")


def allowed_for(root: pathlib.Path, path: pathlib.Path):
    """The top folders `path` may include, or None for no limit."""
    rel = path.relative_to(root)
    area = rel.parts[0]
    if area in ("tests", "bench"):
        return None
    allowed = set(ALLOWED[rel.parts[1]])
    if is_test_file(path):
        allowed.add("TestSupport")
    return allowed


def nested(a: str, b: str) -> bool:
    """Whether one of two folders lies inside the other."""
    return a == b or a.startswith(b + "/") or b.startswith(a + "/")


def package_of(folder: str) -> str:
    """The package a folder under src/ belongs to: its layer folder and the
    folder directly under it (Agent/task for Agent/task/routes)."""
    parts = folder.split("/")
    if parts[0] in LAYERS and len(parts) > 1:
        return "/".join(parts[:2])
    return parts[0]


def folder_cycles(edges: dict, kind: str = "include cycle") -> list[str]:
    """Folders whose production files include each other, one line per
    cycle (Tarjan's strongly connected components)."""
    index, low, stack, on_stack, cycles = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, {})):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                members = set(component)
                examples = [edges[a][b] for a in sorted(members) for b in sorted(edges[a]) if b in members]
                cycles.append(kind + " between " + ", ".join(sorted(members)) + ": " + "; ".join(examples))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return cycles


def check(root: pathlib.Path) -> list[str]:
    problems = []
    edges = {}  # folder -> {included folder: "file:line"}, production files of src/ only
    files = []
    for area in ("src", "tests", "bench"):
        base = root / area
        if base.is_dir():
            files += [p for p in base.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file()]
    for path in sorted(files):
        rel = path.relative_to(root)
        if rel.parts[0] == "src" and (len(rel.parts) < 3 or rel.parts[1] not in ALLOWED):
            problems.append(f"{rel}: outside the known layers; give its folder a place in scripts/check-includes.py")
            continue
        allowed = allowed_for(root, path)
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            top = target.split("/", 1)[0]
            if rel.parts[0] != "src" and "/" not in target and (path.parent / target).is_file():
                continue  # a helper header beside a test or benchmark source
            if top not in TOP_FOLDERS or "/" not in target:
                problems.append(f'{rel}:{number}: "{target}": include project headers by their path under src/')
            elif allowed is not None and top not in allowed:
                if top == "TestSupport":
                    why = "TestSupport is for tests only"
                else:
                    why = "an upward include (allowed: " + ", ".join(sorted(allowed)) + ")"
                problems.append(f'{rel}:{number}: "{target}": {why}')
            elif rel.parts[0] == "src" and not is_test_file(path):
                folder = rel.parent.relative_to("src").as_posix()
                included = pathlib.PurePosixPath(target).parent.as_posix()
                if not nested(folder, included):
                    edges.setdefault(folder, {}).setdefault(included, f"{rel}:{number}")
    # The same between packages: folders that are no circle by themselves
    # can close one through their packages (a task including a command's
    # header, a command that reaches the tasks through the engine).
    packages = {}
    for folder, targets in edges.items():
        for included, where in targets.items():
            a, b = package_of(folder), package_of(included)
            if a != b:
                packages.setdefault(a, {}).setdefault(b, where)
    return problems + folder_cycles(edges) + folder_cycles(packages, "package cycle")


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    problems = check(root.resolve())
    for p in problems:
        print(p)
    if problems:
        print(f"check-includes: {len(problems)} problem(s) with the include layers (README, Layers)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
