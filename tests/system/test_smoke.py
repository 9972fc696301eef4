"""The freestanding smoke fixture boots on QEMU's virt machine, prints through
the device-tree-located PL011 and powers off through PSCI."""
import pytest

from conftest import require
from qemu import artefact


@pytest.mark.parametrize("smp,mem", [(1, "128M"), (2, "256M")])
def test_smoke_fixture_prints_and_powers_off(qemu_factory, smp, mem):
    image = require(artefact("tests", "fixtures", "smoke.bin"))
    q = qemu_factory(image, smp=smp, mem=mem, timeout=30)
    q.expect_exact("quenday smoke fixture: early output works")
    q.expect(r"r0=0x00000000 r1=0x([0-9a-f]{8}) uart=0x09000000")
    q.expect_exact("powering off")
    assert q.wait_exit() == 0
    assert "PSCI SYSTEM_OFF returned" not in q.output()
