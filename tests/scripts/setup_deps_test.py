#!/usr/bin/env python3
"""scripts/setup-deps for an ordinary account, against a table of what sudo answers.

Stand-ins for sudo, apt-get, dpkg-query, id, passwd and tee (stand_ins/) answer as Debian 12's do for
each kind of account; PATH holds them and the few tools the script needs, nothing else, so the
machine's own sudo and apt are never reached and the test needs no root. For each row the script
must say what fits the account, and where it refuses, name the command an administrator runs and
have installed nothing: neither apt-get update nor an install was asked for.

    setup_deps_test.py <source folder>
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_ins")
TOOLS = ("bash", "sh", "env", "sed", "grep", "cat", "tail", "mktemp", "rm", "sleep", "dirname",
         "readlink", "touch", "true")
TWO = "cmake ninja-build"
# What sudo says on its standard error is copied by tee: one that starts late, as on a loaded
# machine, must not change what setup-deps reads of it.
TEE_DELAY = "0.5"


def admin(missing):
    return "    apt-get install --no-install-recommends " + missing


INSTALLS, REFUSES, STOPS = 0, 1, 130  # the script's exit status

# name, sudo's case (None: no sudo), passwd -S state, a terminal, the missing packages,
# texts the output must hold, texts it must not, how it ends.
ROWS = [
    ("NOPASSWD rule", "nopasswd", "P", True, TWO,
     ["installing them and what they need, 2 packages"], ["password"], INSTALLS),
    ("NOPASSWD rule, no password set", "nopasswd", "L", False, TWO, [], ["password"], INSTALLS),
    ("password asked and taken", "password", "P", True, TWO,
     ["sudo may ask for ann's password"], [], INSTALLS),
    ("one package", "password", "P", True, "cmake",
     ["installing it and what it needs, 1 package"], ["1 packages"], INSTALLS),
    ("three wrong passwords", "wrong", "P", True, TWO,
     ["sudo did not take the password typed", "type the password of ann (not root's)"],
     ["may not use sudo", "sudo refused"], REFUSES),
    ("insults on, three wrong passwords", "insults", "P", True, TWO,
     ["sudo did not take the password typed", "type the password of ann (not root's)"],
     ["may not use sudo", "sudo refused"], REFUSES),
    ("prompt left with Ctrl-D", "eof", "P", True, TWO,
     ["sudo asked for ann's password and was given none"], ["did not take", "sudo refused"],
     REFUSES),
    ("prompt left with Ctrl-C", "interrupt", "P", True, TWO,
     ["stopped; nothing was installed"], ["refused", "apt-get install"], STOPS),
    ("no terminal", "password", "P", False, TWO,
     ["there is no terminal to ask for it on", "run this in a terminal"], ["sudo refused"],
     REFUSES),
    ("not in sudoers", "outsider", "P", True, TWO,
     ["this account (ann) may not use sudo", "adduser ann sudo"], ["password"], REFUSES),
    ("not in sudoers, one package", "outsider", "P", False, "cmake",
     ["this Debian package is missing: cmake", "installing it needs root"], ["packages"], REFUSES),
    ("rule for other commands only", "limited", "P", True, TWO,
     ["sudo rules do not let it run env DEBIAN_FRONTEND=noninteractive apt-get"],
     ["apt-get update failed", "may not use sudo"], REFUSES),
    ("in group sudo, no password set", "wrong", "L", True, TWO,
     ["this account has none that can be typed", "passwd ann", "NOPASSWD"],
     ["type the password", "may ask for"], REFUSES),
    ("sudo not installed", None, "P", True, TWO,
     ["sudo is not installed", "install sudo"], [], REFUSES),
]


def run(argv, env, terminal):
    """(status, output) of the command, on a terminal of its own or with none at all."""
    if not terminal:
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True, timeout=120)
        return done.returncode, done.stdout.decode()
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    output, deadline = b"", time.monotonic() + 120
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], 1)[0]:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal's last holder closed it
            break
        if not data:
            break
        output += data
    else:
        os.kill(pid, 9)
    os.close(fd)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), output.decode().replace("\r\n", "\n")


class SetupDepsRefusals(unittest.TestCase):
    def test_each_account_gets_words_that_fit(self):
        for name, case, password, terminal, missing, expect, forbid, ends in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                bin_dir = os.path.join(folder, "bin")
                os.mkdir(bin_dir)
                for tool in TOOLS:
                    os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                for stand_in in os.listdir(STAND_INS):
                    if stand_in != "sudo" or case is not None:
                        os.symlink(os.path.join(STAND_INS, stand_in), os.path.join(bin_dir, stand_in))
                log = os.path.join(folder, "calls")
                open(log, "w").close()
                env = {"PATH": bin_dir, "HOME": folder, "LANG": "C.UTF-8", "STAND_IN_LOG": log,
                       "STAND_IN_DIR": folder, "STAND_IN_SUDO": case or "",
                       "STAND_IN_PASSWORD": password, "STAND_IN_MISSING": missing,
                       "STAND_IN_TEE_DELAY": TEE_DELAY}
                status, output = run(
                    [shutil.which("bash"), os.path.join(SOURCE, "scripts", "setup-deps"), "run"],
                    env, terminal)
                with open(log) as text:
                    calls = text.read()
                said = f"\n--- setup-deps said:\n{output}\n--- calls:\n{calls}"
                for text in expect:
                    self.assertIn(text, output, said)
                for text in forbid:
                    self.assertNotIn(text, output, said)
                installed = [c for c in calls.splitlines()
                             if c.startswith("apt-get") and " -s " not in c]
                self.assertEqual(status, ends, said)
                if ends == INSTALLS:
                    self.assertTrue(any(" install " in c and c.endswith(" " + missing)
                                        for c in installed), said)
                else:
                    self.assertEqual(installed, [], said)
                if ends == REFUSES:
                    self.assertIn(admin(missing), output, said)
                if password == "L" and case != "nopasswd":
                    self.assertNotIn("sudo -v", calls, said)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
