"""The armhf release under qemu-user on the sandbox clock: each exit status
of each program's admission, one row each, on one clock, and each program
admitted and carried to its outcome with every file it reads dated after
2038 (a 32-bit time_t build takes such files for unreadable). The stripped
static programs of the release tree run as ARM code through a private
binfmt_misc entry; the platform's tools are native. (The release's story,
on a 32-bit ARM kernel, is tests/vm/test_arm_board.py.)
"""

import os
import signal

import pytest

from clockfixture import clock_skip_reason
from simclock import SimClock

pytestmark = pytest.mark.clock(arch="armhf")

STORE = "/data/tavrine-app"
CURRENT, PREVIOUS = f"{STORE}/current.cfg", f"{STORE}/previous.cfg"
MARKER = f"{STORE}/manufacturer-selected"
RESULT, BOOT_ERROR = f"{STORE}/result", f"{STORE}/boot-error"
READY = "/tmp/tavrine-ota-ready"
LOCK = "/tmp/tavrine-ota-switch.lock"
HOST_CFG = "/tmp/EasyUI.cfg"
INSTALL_DIR = "/tmp/tavrine-permanent-install"
RUN_ID_PATH, IMAGE_PATH = f"{INSTALL_DIR}/run-id", f"{INSTALL_DIR}/res.squashfs"
BOOT, SWITCH, GUARD = "/res/bin/tavrine-boot-control", "/res/bin/tavrine-ota-switch", "/bin/tavrine-install-guard"
PRODUCT = ("tavrine-boot-control", "tavrine-ota-switch", "tavrine-install-guard", "libtavrine-boot.so")
RUN_ID = b"0123456789abcdef" * 2
# 2040-01-01 00:00:00 UTC, past the last second of a 32-bit time_t.
AFTER_2038 = 2208988800 * 10**9
SLOT_A_CFG = (b'{ "startupLibPath": "/data/tavrine-app/a/lib/libzkgui.so",\n'
              b'  "resPath": "/data/tavrine-app/a/ui/", "theme": "night" }')


def cfg(slot):
    """A slot configuration in its own spelling: a copy is told from a rewrite."""
    return (b'{ "startupLibPath": "/data/tavrine-app/' + slot.encode() + b'/lib/libzkgui.so",\n'
            b'  "resPath": "/data/tavrine-app/' + slot.encode() + b'/ui/", "origin": "test" }\n')


# ----- admission refusals of each program: one clock, one row each ------------------

@pytest.fixture(scope="module")
def refusal_clock(tmp_path_factory):
    reason = clock_skip_reason(arch="armhf")
    if reason:
        pytest.skip(reason)
    c = SimClock(tmp_path_factory.mktemp("arm-refusals"), arch="armhf")
    try:
        c.require(*PRODUCT)
        c.install_slot("a", "1.2")
        c.install_slot("b", "1.4", behaviour="never")
        c.power_up(boot=False)
        yield c
    finally:
        c.close()


def hold_lock(c):
    p = c.spawn(["/usr/bin/flock", "-n", LOCK, "/usr/bin/sh", "-c", "echo held; exec sleep 100000"], stdout=-1)
    assert p.stdout.readline() == b"held\n"


def put(path, data):
    return lambda c: c.write(path, data)


def dated(c):
    """Every file and folder a program may read dated 2040: the store and its
    slots, "/tmp" and the install folder."""
    paths = [c.data, *c.data.rglob("*"), c.path("/tmp"), *c.path("/tmp").iterdir()]
    paths += list(c.path(INSTALL_DIR).rglob("*")) if c.exists(INSTALL_DIR) else []
    for path in paths:
        os.utime(path, ns=(AFTER_2038, AFTER_2038), follow_symlinks=False)


def mark_ready(c, actor, text):
    """The ready text, renamed onto the marker already dated 2040, once the
    program has started the host (the sample app of the slot never writes it)."""
    c.wait_event(rf"^{actor} setprop ctl\.start zkswe", timeout=20, after=c.find(r"^test run ")[-1])
    temp = c.path(READY + ".test")
    temp.write_bytes(text)
    os.utime(temp, ns=(AFTER_2038, AFTER_2038))
    os.replace(temp, c.path(READY))


def launched(c):
    mark_ready(c, "tavrine-boot-control", b"a\n1.2\n")
    c.wait_event(r"^fs replaced /data/tavrine-app/current\.cfg", timeout=20)
    assert c.read(CURRENT) == cfg("a") and not c.exists(BOOT_ERROR)


def switched(c):
    mark_ready(c, "tavrine-ota-switch", b"b\n1.4\n")
    c.wait_event(r"^fs replaced /data/tavrine-app/result: confirmed", timeout=20)
    assert c.read(CURRENT) == SimClock.slot_cfg("b")


def announced(c):
    assert c.wait_file(f"{INSTALL_DIR}/guard-ready", RUN_ID, timeout=20) == RUN_ID


WORKSPACE = dict(env_workspace=True)
# Each exit status of each program once: id, command, changes to a clean clock (on which
# the guard would be admitted), how it runs, exit status, and for an admitted program
# the outcome it must reach.
REFUSALS = [
    ("boot-control-no-argument", [BOOT], [], {}, 2),
    ("boot-control-empty-store", [BOOT, "--start"], [], {}, 3),
    ("boot-control-lock-held", [BOOT, "--start"], [put(CURRENT, cfg("a")), hold_lock], {}, 4),
    ("boot-control-marker-unwritable", [BOOT, "--stock"],
     [lambda c: c.path(MARKER + ".next").mkdir()], {}, 5),
    ("switch-unknown-slot", [SWITCH, "c", "1.4"], [], {}, 2),
    ("switch-lock-held", [SWITCH, "b", "1.4"], [hold_lock], {}, 3),
    ("guard-no-argument", [GUARD], [], WORKSPACE, 2),
    ("guard-run-id-upper-case", [GUARD, "--watch"], [put(RUN_ID_PATH, RUN_ID.upper())], WORKSPACE, 3),
    ("guard-image-not-squashfs", [GUARD, "--watch"], [put(IMAGE_PATH, b"sqsh" + bytes(4092))], WORKSPACE, 4),
    ("guard-workspace-unset", [GUARD, "--watch"], [], {}, 5),
    ("boot-control-launch-2040", [BOOT, "--start"], [put(CURRENT, cfg("a")), dated], {}, 0, launched),
    ("switch-confirmed-2040", [SWITCH, "b", "1.4"], [dated], {}, 0, switched),
    ("guard-announced-2040", [GUARD, "--watch"], [dated], WORKSPACE, 0, announced),
]


@pytest.mark.parametrize("argv,changes,options,code,outcome",
                         [pytest.param(*row[1:5], row[5] if len(row) > 5 else None, id=row[0])
                          for row in REFUSALS])
def test_admission(refusal_clock, argv, changes, options, code, outcome):
    c = refusal_clock
    for path in (INSTALL_DIR, CURRENT, PREVIOUS, MARKER, MARKER + ".next", f"{STORE}/elsewhere", LOCK,
                 RESULT, READY):
        c.remove(path)
    c.write(RUN_ID_PATH, RUN_ID)
    c.write(IMAGE_PATH, b"hsqs" + bytes(4092))
    c.write(HOST_CFG, SLOT_A_CFG)
    c.set_prop("sys.zkupgrade.state", "-1")
    for change in changes:
        change(c)
    store = c.store()
    begin = c.find(r"^test ")[-1]
    try:
        r = c.run(argv, timeout=20, **options)
        assert (r.returncode, r.stdout, r.stderr) == (code, b"", b"")
        if outcome:
            outcome(c)
            return
        # A wrongly admitted worker would still be in its first pause.
        assert not [p for p in c.processes() if p[1].startswith("tavrine-")]
        assert c.store() == store
        assert not c.exists(f"{INSTALL_DIR}/guard-ready") and not c.exists(f"{STORE}/elsewhere")
        assert not c.find(r"^tavrine-\S+ setprop ", after=begin), "a refused program acted"
    finally:
        for pid, exe, _ in c.processes():
            if exe in ("flock", "sleep") or exe.startswith("tavrine-"):
                os.kill(pid, signal.SIGKILL)
