#!/usr/bin/env python3
"""Lists the CTest entries of the end-to-end tests, one per test class, for
tests/CMakeLists.txt: a line "<entry name> <module>.<class> <timeout in s> <labels>" each,
the labels separated by commas.

    tests/e2e/ctest_entries.py [FOLDER]

Reads the modules test_*.py of FOLDER (by default its own) without importing them, so that
configuring needs neither PIL nor a display. A class counts when it derives, here or in the
harness, from unittest.TestCase and has a test method of its own or inherited. The classes of
the reliability suites (FaultTestCase) are named e2e_reliability_<module>_<class> and wait
300 s; the rest e2e_<module>_<class> and 600 s. A module sets another limit for its classes
with a line CTEST_TIMEOUT = <seconds>. A class that waits out the program's time limits says
so with SLOW = True in its body or a base's; its entry gets the label "slow" as well as "e2e",
and CTest starts it first."""

import ast
import sys
from pathlib import Path

RELIABILITY_BASE = "FaultTestCase"
TIMEOUTS = {True: 300, False: 600}
SLOW_ATTRIBUTE = "SLOW"


def base_names(node):
    """The simple names of a class's bases: unittest.TestCase gives TestCase."""
    names = []
    for base in node.bases:
        if isinstance(base, ast.Name):
            names.append(base.id)
        elif isinstance(base, ast.Attribute):
            names.append(base.attr)
    return names


def has_tests(node):
    return any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef))
               and item.name.startswith("test") for item in node.body)


def slow_mark(node):
    """True or False where the class body sets SLOW to a literal, None where it does not."""
    for item in node.body:
        if (isinstance(item, ast.Assign) and len(item.targets) == 1
                and isinstance(item.targets[0], ast.Name)
                and item.targets[0].id == SLOW_ATTRIBUTE):
            return bool(ast.literal_eval(item.value))
    return None


def module_timeout(tree):
    for node in tree.body:
        if (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name)
                and node.targets[0].id == "CTEST_TIMEOUT"):
            return int(ast.literal_eval(node.value))
    return None


def entries(folder):
    folder = Path(folder)
    trees = {path: ast.parse(path.read_text(encoding="utf-8"), str(path))
             for path in sorted(folder.glob("test_*.py")) + sorted(folder.glob("harness/*.py"))}
    # Every class of the folder by name: its bases, whether it has tests of its own and its
    # SLOW mark.
    classes = {}
    for tree in trees.values():
        for node in ast.walk(tree):
            if isinstance(node, ast.ClassDef):
                classes.setdefault(node.name, (base_names(node), has_tests(node),
                                               slow_mark(node)))

    def ancestors(name, seen=()):
        if name in seen or name not in classes:
            return set()
        found = set(classes[name][0])
        for base in classes[name][0]:
            found |= ancestors(base, seen + (name,))
        return found

    def tested(name, seen=()):
        if name in seen or name not in classes:
            return False
        bases, own, _ = classes[name]
        return own or any(tested(base, seen + (name,)) for base in bases)

    def slow(name, seen=()):
        """The class's own mark, else the first base's in Python's lookup order, depth first."""
        if name in seen or name not in classes:
            return None
        bases, _, mark = classes[name]
        if mark is not None:
            return mark
        for base in bases:
            found = slow(base, seen + (name,))
            if found is not None:
                return found
        return None

    out = []
    for path, tree in trees.items():
        if path.parent != folder:
            continue
        module = path.stem
        timeout = module_timeout(tree)
        for node in tree.body:
            if not isinstance(node, ast.ClassDef):
                continue
            found = ancestors(node.name) | set(base_names(node))
            if "TestCase" not in found or not tested(node.name):
                continue
            reliability = RELIABILITY_BASE in found
            name = "e2e_%s%s_%s" % ("reliability_" if reliability else "",
                                   module[len("test_"):], node.name)
            out.append((name, "%s.%s" % (module, node.name),
                        timeout if timeout is not None else TIMEOUTS[reliability],
                        "e2e,slow" if slow(node.name) else "e2e"))
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent
    found = entries(folder)
    if not found:
        sys.exit("no test classes in %s" % folder)
    for name, target, timeout, labels in found:
        print(name, target, timeout, labels)


if __name__ == "__main__":
    main()
