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
import shutil
import sys
import tempfile
import typing
import unittest

import terminal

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
QUIET = "  with DEBIAN_FRONTEND=noninteractive, output into a pipe"
IN_THE_OPEN = "  with DEBIAN_FRONTEND=unset, output on a terminal"


class Row(typing.NamedTuple):
    name: str
    sudo: typing.Optional[str]  # the stand-in's case; None: no sudo at all
    password: str  # passwd -S state
    terminal: bool
    missing: str  # the packages missing
    expect: list  # texts the output must hold
    forbid: list  # texts it must not
    ends: int
    calls: list = []  # texts the calls of sudo and apt-get must hold
    purpose: str = "run"


ROWS = [
    Row("NOPASSWD rule", "nopasswd", "P", True, TWO,
        ["installing them and what they need, 2 packages"], ["password"], INSTALLS, [QUIET]),
    Row("NOPASSWD rule, no password set", "nopasswd", "L", False, TWO, [], ["password"], INSTALLS,
        [QUIET]),
    Row("password asked and taken", "password", "P", True, TWO,
        ["sudo may ask for ann's password"], [], INSTALLS, [QUIET]),
    Row("one package", "password", "P", True, "cmake",
        ["installing it and what it needs, 1 package"], ["1 packages"], INSTALLS),
    Row("three wrong passwords", "wrong", "P", True, TWO,
        ["sudo did not take the password typed", "type the password of ann (not root's)"],
        ["may not use sudo", "sudo refused"], REFUSES),
    Row("insults on, three wrong passwords", "insults", "P", True, TWO,
        ["sudo did not take the password typed", "type the password of ann (not root's)"],
        ["may not use sudo", "sudo refused"], REFUSES),
    Row("prompt left with Ctrl-D", "eof", "P", True, TWO,
        ["sudo asked for ann's password and was given none"], ["did not take", "sudo refused"],
        REFUSES),
    Row("prompt left with Ctrl-C", "interrupt", "P", True, TWO,
        ["stopped; nothing was installed"], ["refused", "apt-get install"], STOPS),
    Row("no terminal", "password", "P", False, TWO,
        ["there is no terminal to ask for it on", "run this in a terminal"], ["sudo refused"],
        REFUSES),
    Row("not in sudoers", "outsider", "P", True, TWO,
        ["this account (ann) may not use sudo", "adduser ann sudo",
         "the group counts from the account's next login"], ["password"], REFUSES),
    Row("not in sudoers, one package", "outsider", "P", False, "cmake",
        ["this Debian package is missing: cmake", "installing it needs root"], ["packages"],
        REFUSES),
    Row("rule for other commands only", "limited", "P", True, TWO,
        ["sudo rules do not let it run apt-get (sudo -l", "a sudo rule that lets it run /usr/bin/apt-get",
         "the group counts from the account's next login"],
        ["apt-get update failed", "may not use sudo", "DEBIAN_FRONTEND", "APT::"], REFUSES),
    Row("in group sudo, no password set", "wrong", "L", True, TWO,
        ["this account has none that can be typed", "passwd ann", "NOPASSWD"],
        ["type the password", "may ask for"], REFUSES),
    Row("sudo not installed", None, "P", True, TWO,
        ["sudo is not installed", "install sudo", "the group counts from the account's next login"],
        [], REFUSES),
    # A rule for apt-get alone lets no variable through: apt runs on the terminal, where debconf
    # can ask a package's questions, after downloading as the other steps run.
    Row("rule for apt-get, with a password", "aptget", "P", True, TWO,
        ["sudo may ask for ann's password", "debconf may ask", "downloading"], ["refused"],
        INSTALLS, [IN_THE_OPEN]),
    Row("NOPASSWD rule for apt-get", "aptget-nopasswd", "P", True, TWO,
        ["debconf may ask"], ["password", "refused"], INSTALLS, [IN_THE_OPEN]),
    Row("rule for apt-get with SETENV", "aptget-setenv", "P", True, TWO, [], ["debconf may ask"],
        INSTALLS, [QUIET]),
    Row("NOPASSWD rule for apt-get, no terminal", "aptget-nopasswd", "P", False, TWO,
        ["not set DEBIAN_FRONTEND", "no terminal to ask them on", "SETENV"], [], REFUSES),
    Row("rule for apt-get, test packages", "aptget", "P", True, TWO,
        ["do not let it run tee /usr/sbin/policy-rc.d, chmod +x /usr/sbin/policy-rc.d",
         "systemctl disable kamailio stun"], ["may not use sudo"], REFUSES, purpose="test"),
    Row("password taken, test packages", "password", "P", True, TWO, [], [], INSTALLS,
        ["sudo tee /usr/sbin/policy-rc.d", "sudo rm -f /usr/sbin/policy-rc.d", QUIET],
        purpose="test"),
]


# The machine's own /usr/sbin out of sight, in a user and mount namespace of the script's own: a
# container's policy-rc.d there would spare setup-deps writing its own, and the sudo rules that
# allows asked for.
HIDE_POLICY = [shutil.which("unshare"), "--user", "--map-root-user", "--mount", shutil.which("sh"),
               "-c", f'{shutil.which("mount")} -t tmpfs none /usr/sbin && exec "$@"', "sh"]


class SetupDepsRefusals(unittest.TestCase):
    def test_each_account_gets_words_that_fit(self):
        for row in ROWS:
            with self.subTest(row.name), tempfile.TemporaryDirectory() as folder:
                bin_dir = os.path.join(folder, "bin")
                os.mkdir(bin_dir)
                for tool in TOOLS:
                    os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                for stand_in in os.listdir(STAND_INS):
                    if stand_in != "sudo" or row.sudo is not None:
                        os.symlink(os.path.join(STAND_INS, stand_in), os.path.join(bin_dir, stand_in))
                log = os.path.join(folder, "calls")
                open(log, "w").close()
                env = {"PATH": bin_dir, "HOME": folder, "LANG": "C.UTF-8", "STAND_IN_LOG": log,
                       "STAND_IN_DIR": folder, "STAND_IN_SUDO": row.sudo or "",
                       "STAND_IN_PASSWORD": row.password, "STAND_IN_MISSING": row.missing,
                       "STAND_IN_TEE_DELAY": TEE_DELAY}
                status, output, _ = terminal.run(
                    HIDE_POLICY + [shutil.which("bash"), os.path.join(SOURCE, "scripts", "setup-deps"),
                                   row.purpose], env, row.terminal)
                with open(log) as text:
                    calls = text.read()
                said = f"\n--- setup-deps said:\n{output}\n--- calls:\n{calls}"
                for text in row.expect:
                    self.assertIn(text, output, said)
                for text in row.forbid:
                    self.assertNotIn(text, output, said)
                for text in row.calls:
                    self.assertIn(text, calls, said)
                # apt-get's steps that change the machine (not a simulation or --version)
                installed = [c for c in calls.splitlines() if c.startswith("apt-get") and
                             " -s " not in c and {"update", "install"} & set(c.split())]
                self.assertEqual(status, row.ends, said)
                if row.ends == INSTALLS:
                    self.assertTrue(any(" install " in c and c.endswith(" " + row.missing)
                                        for c in installed), said)
                else:
                    self.assertEqual(installed, [], said)
                if row.ends == REFUSES:
                    self.assertIn(admin(row.missing), output, said)
                if row.password == "L" and row.sudo != "nopasswd":
                    self.assertNotIn("sudo -v", calls, said)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
