"""JFFS2 "/data" on the x86-64 VM clock: a rename there is a link of the new
name, then an unlink of the old one, so a cut between the two leaves a file
and its ".next" as one inode with two links. Seeded cuts rarely land there
(tests/vm/vmcuts.py counts them); here the state is made on the real file
system with ln, the power cut, and the next power-up's switch must still
write every file it writes."""

import time

import pytest

import invariants as inv
from vmclock import VMClock, missing_vm_capabilities

# The names the switch writes and leaves.
NAMES = ["current.cfg", "result"]


@pytest.fixture
def clock(tmp_path):
    reasons = missing_vm_capabilities("x86_64")
    if reasons:
        pytest.skip("; ".join(reasons))
    c = VMClock(tmp_path, data_fs="jffs2", warm=True)
    try:
        yield c
    finally:
        c.close()


def test_switch_writes_through_a_double_link(clock):
    ctx = {}
    inv.TRANSACTIONS["switch-confirmed"].prepare(clock, ctx)
    assert clock.run([inv.SWITCH, "b", "2.0"]).returncode == 0
    slot, version = "a", "1.0"
    problems = []
    for name in NAMES:
        # A boot may have removed "result": any state word will do.
        r = clock.run(["/bin/sh", "-c", f"cd {inv.STORE} && {{ [ -e {name} ] || printf confirmed >{name}; }} "
                       f"&& ln {name} {name}.next"])
        assert r.returncode == 0, r.stderr
        time.sleep(0.2)  # past the 10 ms write-out of block2mtd's cache
        inv.power_cycle(clock)
        assert (name, f"{name}.next") in clock.mounted_links, clock.mounted_links
        inv.settle(clock)
        mark = clock.find(".*")[-1]
        r = clock.run([inv.SWITCH, slot, version])
        try:
            clock.wait_event(r"^fs replaced /data/tavrine-app/result: confirmed", after=mark, timeout=60)
        except Exception:
            problems.append(f"{name}: the switch to {slot} exited {r.returncode}, not confirmed")
        if not clock.find(rf"^fs replaced /data/tavrine-app/{name}", after=mark):
            problems.append(f"{name}: the switch did not write it")
        slot, version = ("b", "2.0") if slot == "a" else ("a", "1.0")
    assert not problems, "\n".join(problems) + "\n" + clock.timeline(last=40)
