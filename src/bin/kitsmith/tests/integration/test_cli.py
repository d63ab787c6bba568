"""kitsmith's command line: option checks, help and version, the lock."""
import os

import pytest

MISUSE = [
    ("two-lists", ["--list", "--list"], "choose only one of --list, --info, --remove, --restore, --delete, --build and --pack"),
    ("remove-delete", ["--remove", "--delete", "x"], "choose only one of"),
    ("unused-outside-list", ["--remove", "--unused", "x"], "--unused works with --list; to act on unused extensions use --all-unused"),
    ("all-unused-with-list", ["--list", "--all-unused"], "--all-unused works with --remove or --delete"),
    ("all-unused-offline", ["--remove", "--all-unused", "--offline"], "finding unused extensions needs the server; do not use --offline"),
    ("list-unused-offline", ["--list", "--unused", "--offline"], "finding unused extensions needs the server; do not use --offline"),
    ("bad-abi", ["--pack", "d", "--abi", "norvane-22"], "--abi must be postgresql-18 or norvane-21"),
    ("platform-no-dash", ["--pack", "d", "--platform", "linux"], "--platform must look like linux-x86_64"),
    ("platform-leading-dash", ["--pack", "d", "--platform=-linux-x"], "--platform must look like"),
    ("two-packages", ["a.zip", "b.zip"], 'give exactly one package file (see "kitsmith --help")'),
    ("no-package", [], "give exactly one package file"),
    ("list-args", ["--list", "x"], "--list takes no arguments"),
    ("remove-nothing", ["--remove"], "name the extensions or packages to remove, or use --all-unused"),
    ("delete-nothing", ["--delete"], "name the extensions or packages to delete, or use --all-unused"),
    ("restore-nothing", ["--restore"], "name the extensions or packages to restore"),
    ("build-two", ["--build", "a", "b"], "give exactly one source directory"),
    ("pack-none", ["--pack"], "give exactly one directory"),
    ("version-late", ["-n", "--version"], 'Try "kitsmith --help" for more information.'),
    ("help-late", ["--list", "--help"], 'Try "kitsmith --help" for more information.'),
    ("unknown", ["--frobnicate"], 'Try "kitsmith --help"'),
    ("abbreviated", ["--lis"], 'Try "kitsmith --help"'),
    ("missing-argument", ["--name"], 'Try "kitsmith --help"'),
]


@pytest.mark.parametrize("args,message", [m[1:] for m in MISUSE], ids=[m[0] for m in MISUSE])
def test_misuse_is_refused_with_status_1(inst, args, message):
    r = inst.fails(*args)
    assert message in r.stderr
    assert r.stdout == ""


def test_version_and_help_only_as_first_argument(inst):
    r = inst.ok("--version")
    assert r.stdout.startswith("kitsmith (PostgreSQL) 18")
    r = inst.ok("-?")
    lines = r.stdout.splitlines()
    assert lines[0] == "kitsmith installs, removes and packages extensions for Norvane."
    assert "  kitsmith --remove --all-unused          set aside every unused extension" in lines
    assert "      --abi ABI              --pack: postgresql-18 (default) or norvane-21" in lines
    assert lines[-1] == "extension is removed. See the Norvane documentation."


def test_options_and_arguments_mix_and_later_values_win(inst, ext_factory):
    d = ext_factory("mixed", lib=False)
    out = os.path.join(inst.work, "m.zip")
    inst.ok("--name", "first", d, "--pack", "--name=mixed", "-o", out)
    assert os.path.exists(out)


def test_lock_refuses_a_second_run_and_is_released_after_errors(inst, ext_factory):
    d = ext_factory("locked", lib=False)
    pkg = os.path.join(inst.work, "locked.zip")
    inst.ok("--pack", d, "-o", pkg)
    os.makedirs(inst.state, exist_ok=True)
    lock = os.path.join(inst.state, "lock")
    with open(lock, "w") as f:
        f.write("12345\n")
    r = inst.fails(pkg, "--offline")
    assert f'another kitsmith is running (lock file "{lock}" exists); remove it if not' in r.stderr
    assert open(lock).read() == "12345\n"
    os.unlink(lock)

    # an error after the lock was taken still removes it
    inst.ok(pkg, "--offline")
    r = inst.fails(pkg, "--offline")
    assert "is already installed; use --force" in r.stderr
    assert not os.path.exists(lock)
    # --list and --info never take it
    with open(lock, "w") as f:
        f.write("1\n")
    inst.ok("--list", "--offline")
    inst.ok("--info", pkg)
