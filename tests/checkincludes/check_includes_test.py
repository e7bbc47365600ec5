#!/usr/bin/env python3
"""The include checker on fixture trees: what it must report and what it
must let pass."""

import importlib.util
import pathlib
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-includes.py"
_spec = importlib.util.spec_from_file_location("check_includes", CHECKER)
check_includes = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_includes)


def tree(files: dict) -> pathlib.Path:
    """A checkout with these files under src/; each value lists its includes."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="check-includes-"))
    for name, includes in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{i}"\n' for i in includes))
    return root


class PackageCycles(unittest.TestCase):
    def test_a_circle_through_three_packages_is_reported_with_its_includes(self):
        # No two leaf folders include each other, yet the packages do.
        problems = check_includes.check(tree({
            "Agent/task/report/report.cpp": ["Agent/cli/version/version.h"],
            "Agent/cli/version/version.h": [],
            "Agent/cli/internal/cmdtree/run.cpp": ["Agent/stage/stage.h"],
            "Agent/stage/stage.h": [],
            "Agent/stage/stage.cpp": ["Agent/task/table.h"],
            "Agent/task/table.h": [],
        }))
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith("package cycle between Agent/cli, Agent/stage, Agent/task: "), problems)
        for where in ("src/Agent/task/report/report.cpp:1", "src/Agent/cli/internal/cmdtree/run.cpp:1",
                      "src/Agent/stage/stage.cpp:1"):
            self.assertIn(where, problems[0])

    def test_packages_that_include_one_way_pass(self):
        problems = check_includes.check(tree({
            "Agent/task/report/report.cpp": ["Common/version/version.h", "Agent/task/table.h"],
            "Agent/task/table.h": [],
            "Agent/cli/version/version.cpp": ["Common/version/version.h", "Agent/task/table.h"],
            "Common/version/version.h": [],
            "Agent/stage/stage.cpp": ["Agent/task/table.h"],
        }))
        self.assertEqual(problems, [])

    def test_a_package_and_its_subfolders_are_one(self):
        # The table names the tasks below it and they include the table.
        problems = check_includes.check(tree({
            "Agent/task/table.cpp": ["Agent/task/routes/routes.h"],
            "Agent/task/routes/routes.h": ["Agent/task/task.h"],
            "Agent/task/task.h": [],
        }))
        self.assertEqual(problems, [])

    def test_tests_close_no_cycle(self):
        problems = check_includes.check(tree({
            "Agent/task/report/report_test.cpp": ["Agent/cli/version/version.h"],
            "Agent/cli/version/version.cpp": ["Agent/task/report/report.h"],
            "Agent/cli/version/version.h": [],
            "Agent/task/report/report.h": [],
        }))
        self.assertEqual(problems, [])


class FolderCycles(unittest.TestCase):
    def test_two_folders_of_one_package_in_a_circle_are_reported(self):
        problems = check_includes.check(tree({
            "Agent/cli/status/status.cpp": ["Agent/cli/reset/reset.h"],
            "Agent/cli/status/status.h": [],
            "Agent/cli/reset/reset.h": [],
            "Agent/cli/reset/reset.cpp": ["Agent/cli/status/status.h"],
        }))
        self.assertEqual(len(problems), 1, problems)
        self.assertTrue(problems[0].startswith("include cycle between Agent/cli/reset, Agent/cli/status: "), problems)


class Layers(unittest.TestCase):
    def test_an_upward_include_is_reported(self):
        problems = check_includes.check(tree({
            "Common/version/version.h": ["Agent/cli/version/version.h"],
            "Agent/cli/version/version.h": [],
        }))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn('src/Common/version/version.h:1: "Agent/cli/version/version.h": an upward include', problems[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
