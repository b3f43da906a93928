"""Runs a command of scripts/ as a person would: on a terminal of its own (a pty), or with none."""
import os
import pty
import select
import subprocess
import time
import typing


class Run(typing.NamedTuple):
    status: int
    output: str
    silence: float  # the longest time in seconds the command printed nothing, its end included


def run(argv, env, terminal, timeout=120):
    """The command's status and output, on a terminal of its own or with none at all."""
    if not terminal:
        start = time.monotonic()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True, timeout=timeout)
        return Run(done.returncode, done.stdout.decode(), time.monotonic() - start)
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(argv[0], argv, env)
    output, silence = b"", 0.0
    last = start = time.monotonic()
    while time.monotonic() < start + timeout:
        if not select.select([fd], [], [], 1)[0]:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the terminal's last holder closed it
            break
        if not data:
            break
        now = time.monotonic()
        silence, last = max(silence, now - last), now
        output += data
    else:
        os.kill(pid, 9)
    os.close(fd)
    silence = max(silence, time.monotonic() - last)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    return Run(status, output.decode().replace("\r\n", "\n"), silence)
