"""JFFS2 "/data" on the x86-64 VM clock: a rename there is a link of the new
name, then an unlink of the old one. When the power goes between the two,
a file and its ".next" stay one inode with two links. Seeded cuts almost
never land there (tests/vm/vmcuts.py counts them), so here the switch's
rename is held between the two in the kernel, the power is cut, and the
next switch must still write the file."""

import time

import pytest

import invariants as inv
from simclock import SimTimeout
from vmclock import VMClock, missing_vm_capabilities

# Files the switch replaces on every run.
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


def other_slot(clock):
    return ("a", "1.0") if inv.chosen(clock) == "b" else ("b", "2.0")


def test_switch_writes_through_a_double_link(clock):
    inv.TRANSACTIONS["switch-confirmed"].prepare(clock, {})
    problems = []
    for name in NAMES:
        hold = clock.hold_rename(f"{name}.next")
        clock.spawn([inv.SWITCH, *other_slot(clock)])  # the cut comes while it sleeps in the rename
        end = time.monotonic() + 60
        while not hold.fired and hold.is_alive() and time.monotonic() < end:
            time.sleep(0.01)
        assert hold.fired, f"the switch renamed no {name}.next ({hold.error})\n" + clock.timeline(last=30)
        # Cut after block2mtd's 10 ms write-out took the link, long before the unlink.
        time.sleep(max(0.0, hold.fired + 0.5 - time.monotonic()))
        inv.power_cycle(clock)
        assert (name, f"{name}.next") in clock.mounted_links, clock.mounted_links
        problems += inv.check_whole(clock, store=clock.mounted_store)
        inv.settle(clock)
        mark = clock.find(".*")[-1]
        slot, version = other_slot(clock)
        r = clock.run([inv.SWITCH, slot, version])
        try:
            clock.wait_event(r"^fs replaced /data/tavrine-app/result: confirmed", after=mark, timeout=60)
        except SimTimeout:
            problems.append(f"{name}: the switch to {slot} exited {r.returncode}, not confirmed")
        if not clock.find(rf"^fs replaced /data/tavrine-app/{name}", after=mark):
            problems.append(f"{name}: the switch did not write it")
    assert not problems, "\n".join(problems) + "\n" + clock.timeline(last=40)
