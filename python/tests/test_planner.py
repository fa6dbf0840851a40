"""The ADF4350 planner's worked examples (the C++ tests' table), and names."""

import os

import numpy as np
import pytest

import quarn


def worked_examples():
    with open(os.environ["QUARN_EXAMPLES"]) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                v = line.split()
                yield [int(x) for x in v[:9]] + [[int(w, 16) for w in v[9:15]]]


@pytest.mark.parametrize("row", list(worked_examples()))
def test_worked_example(row):
    freq, ref, prescaler, divider, r, int_div, frac, band, read_back, words = row
    p = quarn.adf4350_plan(freq, ref)
    assert (p.freq, p.ref, p.prescaler, p.divider_select, p.r, p.int_div, p.frac, p.mod,
            p.band_select, p.read_back) == (freq, ref, prescaler, divider, r, int_div, frac,
                                            4095, band, read_back)
    assert p.registers == words
    assert p.register_bytes == [w.to_bytes(4, "big") for w in words]


def test_the_table_is_all_there():
    assert len(list(worked_examples())) == 13


def test_out_of_range_and_bad_arguments():
    for freq, ref in [(137499999, 64000000), (4400000001, 64000000), (0, 64000000),
                      (1000000000, 0)]:
        assert quarn.adf4350_plan(freq, ref) is None
    with pytest.raises(ValueError, match="freq must not be negative"):
        quarn.adf4350_plan(-1, 64000000)
    with pytest.raises(ValueError, match="ref must fit 64 bits"):
        quarn.adf4350_plan(1000000000, 1 << 64)
    with pytest.raises(TypeError):
        quarn.adf4350_plan(1e9, 64000000)
    # numpy integers are integers, up to the full 64 bits.
    assert quarn.adf4350_plan(np.int64(10 ** 9), np.uint64(64 * 10 ** 6)).registers == \
        quarn.adf4350_plan(10 ** 9, 64 * 10 ** 6).registers
    assert quarn.adf4350_plan(np.uint64((1 << 64) - 1), 64000000) is None


@pytest.mark.parametrize("code,name", [
    (-1, "<none>"), (-2, "<invalid EEPROM contents>"), (0, "Nolo Tx"), (0x43, "Dorr Rx MIMO"),
    (0xFFFF, "Prototype Rx"), (0x10, "Unknown (0x0010)"), (0x10000, "Unknown (0x10000)"),
    (-3, "Unknown (0xfffffffd)")])
def test_dbid_name(code, name):
    assert quarn.dbid_name(code) == name


def test_dbid_name_takes_an_int():
    with pytest.raises(ValueError, match="code must be from"):
        quarn.dbid_name(1 << 40)
