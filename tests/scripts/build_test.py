#!/usr/bin/env python3
"""The README's commands at a terminal are never quiet for long, the build included.

scripts/build and scripts/run run from a copy of scripts/ in a folder of their own, on a terminal
(a pty), with stand-ins for cmake, ninja and the compiler (stand_ins/): one compile says nothing
for a while, as a long compile or link at the end of a build does, and ninja, which writes a step
once it ends, is silent meanwhile. The quiet line comes after STILL_WORKING_QUIET seconds (1 here)
and must name what is still being compiled.

    build_test.py <source folder>
"""
import os
import shutil
import sys
import tempfile
import unittest

import terminal

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), "..", ".."))
STAND_INS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stand_ins")
COMPILE_SECONDS = 8
LONGEST_QUIET = 4  # a quiet line a second after the last, with room for a loaded machine

ROWS = [
    # name, the command under the copy's scripts/, what its output must hold
    ("scripts/build", ["build", "release"], []),
    ("scripts/run", ["run", "-platform", "offscreen"], ["all ", "talvox: started with -platform offscreen"]),
]


class QuietAtATerminal(unittest.TestCase):
    def test_a_long_compile_is_reported(self):
        for name, command, expect in ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                shutil.copytree(os.path.join(SOURCE, "scripts"), os.path.join(top, "scripts"))
                bin_dir = os.path.join(top, "stand-ins")
                os.mkdir(bin_dir)
                for stand_in in os.listdir(STAND_INS):
                    os.symlink(os.path.join(STAND_INS, stand_in), os.path.join(bin_dir, stand_in))
                log = os.path.join(top, "calls")
                env = {"PATH": bin_dir + ":/usr/bin:/bin", "HOME": top, "LANG": "C.UTF-8",
                       "TERM": "xterm", "STILL_WORKING_QUIET": "1", "STAND_IN_LOG": log,
                       "STAND_IN_MISSING": "", "STAND_IN_COMPILE_SECONDS": str(COMPILE_SECONDS)}
                done = terminal.run([shutil.which("bash"), os.path.join(top, "scripts", command[0])] +
                                    command[1:], env, True)
                said = f"\n--- {name}, silent for {done.silence:.1f} s at most, said:\n{done.output}"
                self.assertEqual(done.status, 0, said)
                self.assertIn("[3/3] Linking CXX executable src/talvox", done.output, said)
                self.assertIn("build: still building build/release: 1 of 3 steps done, "
                              "compiling src/sip/sipcon.cpp", done.output, said)
                for text in expect:
                    self.assertIn(text, done.output, said)
                # processes that end while the quiet line looks for what is compiling
                self.assertNotIn("No such file", done.output, said)
                self.assertLess(done.silence, LONGEST_QUIET, said)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
