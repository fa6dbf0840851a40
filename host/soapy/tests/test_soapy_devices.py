"""Finding and making boards through SoapySDR, what they say of
themselves, their formats, stream arguments and sample rates."""

import locale
import subprocess

import pytest

import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_TX, SOAPY_SDR_CS16
from conftest import FX2, add_board


def found(args=None):
    """What SoapySDR's enumerate gives for the quarn driver, as dicts."""
    query = {"driver": "quarn"}
    query.update(args or {})
    return [dict(k) for k in SoapySDR.Device.enumerate(query)]


def test_find_lists_each_board_with_its_keys(bus):
    add_board(bus, "QE0001")
    bus.add(*FX2)  # no firmware: no streaming device
    add_board(bus, "QE0002", product="second board")
    boards = found()
    assert [(b["index"], b["serial"]) for b in boards] == [("0", "QE0001"), ("1", "QE0002")]
    assert all(b["driver"] == "quarn" for b in boards)
    assert boards[0]["label"] == "emulated board QE0001 (bus 1, port 1-97)"
    assert boards[1]["label"] == "second board QE0002 (bus 1, port 1-95)"


@pytest.mark.parametrize("args, serials", [
    ({"serial": "QE0002"}, ["QE0002"]),
    ({"index": "0"}, ["QE0001"]),
    ({"serial": "QE0002", "index": "0"}, []),
    ({"serial": "nope"}, []),
    # Keys it does not know, SoapyRemote's among them, filter nothing.
    ({"remote:prot": "udp", "colour": "blue"}, ["QE0001", "QE0002"]),
])
def test_find_filters_on_serial_and_index(bus, args, serials):
    add_board(bus, "QE0001")
    add_board(bus, "QE0002")
    assert [b["serial"] for b in found(args)] == serials


# find and make read an index alike: a board that find does not list for
# it, make does not open.
@pytest.mark.parametrize("index, serial", [
    ("1", "QE0002"), ("01", "QE0002"), ("0", "QE0001"),
    (" 1", None), ("+0", None), ("1 ", None), ("-1", None), ("x", None), ("", None),
    ("99999999999", None), ("2", None),
])
def test_find_and_make_read_an_index_alike(bus, make, index, serial):
    add_board(bus, "QE0001")
    add_board(bus, "QE0002")
    assert [b["serial"] for b in found({"index": index})] == ([serial] if serial else [])
    if serial:
        assert dict(make({"driver": "quarn", "index": index}).getHardwareInfo())["serial"] == serial
    else:
        with pytest.raises(RuntimeError, match="quarn: (the device argument index must be a board "
                                               "index|no board found at index)"):
            make({"driver": "quarn", "index": index})


# What a program asked find for comes back in its results, so that a
# device made from them (as CubicSDR makes it) keeps the rate.
def test_find_gives_back_what_it_was_asked_for(board_dev, make):
    (b,) = found({"rate": "1e6", "remote:prot": "tcp", "serial": "QE0000", "index": "00"})
    assert b == {"driver": "quarn", "index": "0", "serial": "QE0000", "rate": "1e6",
                 "remote:prot": "tcp", "product": "emulated board",
                 "label": "emulated board QE0000 (bus 1, port 1-97)"}
    d = make(b)
    assert d.getSampleRate(SOAPY_SDR_RX, 0) == 1e6


def test_make_by_serial_by_index_or_the_first(bus, make):
    add_board(bus, "QE0001")
    add_board(bus, "QE0002")
    cases = [({"serial": "QE0002"}, "QE0002"), ({"index": "1"}, "QE0002"),
             ({}, "QE0001"), ({"serial": "QE0001", "index": "1"}, "QE0001")]
    for args, serial in cases:
        args = dict(args, driver="quarn")
        d = make(args)
        info = dict(d.getHardwareInfo())
        assert info["serial"] == serial, args
        make.close()


def test_make_fails_with_the_librarys_message(bus, make):
    add_board(bus, "QE0001")
    cases = [({"serial": "QE0009"}, "quarn: no board has serial 'QE0009'; serials present: QE0001"),
             ({"index": "3"}, "quarn: no board found at index 3"),
             ({"index": "x"}, "the device argument index must be a board index")]
    # A rate above what the bus carries, with room to spare, is no rate; 0
    # and nothing are no rate stated (readSetting gives them back so).
    for rate in ("fast", "-5", "1e12", "9984001", "inf", "nan"):
        cases.append(({"rate": rate}, "the device argument rate must be the board's samples per "
                                      "second, above 0 and at most 9.984e\\+06, what its USB bus "
                                      f"carries with room to spare; not '{rate}'"))
    for args, message in cases:
        with pytest.raises(RuntimeError, match=message):
            make(dict(args, driver="quarn"))


# SoapySDR shares one device among identical arguments, so an open board
# must keep being found with the same keys; its interface is still free to
# be claimed once it is closed.
def test_an_open_board_is_found_as_before(bus, make):
    add_board(bus, "QE0001")
    before = found()
    d = make({"driver": "quarn"})
    assert found() == before
    assert make({"driver": "quarn"}) is not None
    make.close()
    d = make({"driver": "quarn", "serial": "QE0001"})
    assert dict(d.getHardwareInfo())["serial"] == "QE0001"


def test_strings_from_the_device_are_escaped(bus, make):
    add_board(bus, "Q\x1b[2J\x07", product="bad\rboard")
    (b,) = found()
    assert b["serial"] == "Q\\x1b[2J\\x07"
    assert b["label"] == "bad\\x0dboard Q\\x1b[2J\\x07 (bus 1, port 1-97)"
    # The escaped serial that find gave opens the board.
    d = make({"driver": "quarn", "serial": b["serial"]})
    info = dict(d.getHardwareInfo())
    assert (info["serial"], info["product"]) == ("Q\\x1b[2J\\x07", "bad\\x0dboard")
    assert d.getHardwareKey() == "bad\\x0dboard"


def test_a_board_this_user_may_not_open(bus, make, monkeypatch):
    add_board(bus, "QE0001")
    denied = add_board(bus, "QE0002")
    monkeypatch.setenv("QUARN_EMU_DENY_OPEN", "/dev/bus/usb/001/%03d" % denied.address)
    boards = found()
    # Its strings cannot be read, its serial among them.
    assert boards[1] == {"driver": "quarn", "index": "1", "product": "quarn board",
                         "label": "quarn board (bus 1, port 1-96): this user may not open it"}
    with pytest.raises(RuntimeError) as e:
        make({"driver": "quarn", "index": "1"})
    lines = str(e.value).splitlines()
    assert lines[0] == ("quarn: cannot open the board (bus 1, port 1-96) with interface 0, "
                        "alternate setting 0: Access denied (insufficient permissions)")
    assert lines[1] == "quarn: this user may not open the board"
    assert any("60-quarn.rules" in line for line in lines[2:])
    assert any("plugdev" in line for line in lines[2:])


def test_identity_channels_and_formats(board_dev, make):
    d = make({"driver": "quarn"})
    assert d.getDriverKey() == "quarn"
    info = dict(d.getHardwareInfo())
    assert info == {"serial": "QE0000", "manufacturer": "libquarn emulator",
                    "product": "emulated board", "bus": "1", "port_path": "1-97",
                    "address": "2", "usb_id": "1209:0001", "speed": "high speed (480 Mb/s)",
                    "libquarn_version": info["libquarn_version"]}
    assert info["libquarn_version"].count(".") == 2
    for direction in (SOAPY_SDR_RX, SOAPY_SDR_TX):
        assert d.getNumChannels(direction) == 1
        assert d.getFullDuplex(direction, 0)
        formats = list(d.getStreamFormats(direction, 0))
        assert formats[0] == SOAPY_SDR_CS16
        assert {"CF32", "CF64", "CS8", "CU8"} <= set(formats)
        args = {a.key: a for a in d.getStreamArgsInfo(direction, 0)}
        assert set(args) == {"block_size", "nblocks"}
        assert (args["block_size"].value, args["nblocks"].value) == ("16384", "64")
        assert (args["block_size"].range.minimum(), args["block_size"].range.maximum()) == (512, 16384)
        assert list(d.listFrequencies(direction, 0)) == []
        assert list(d.listAntennas(direction, 0)) == []
        # One gain, fixed: gr-osmosdr takes the first and last name unasked.
        assert list(d.listGains(direction, 0)) == ["FIXED"]
        gain = d.getGainRange(direction, 0, "FIXED")
        assert (gain.minimum(), gain.maximum()) == (0, 0)
        d.setGain(direction, 0, "FIXED", 10)
        assert d.getGain(direction, 0, "FIXED") == 0 and d.getGain(direction, 0) == 0
    with pytest.raises(Exception, match="channel 0"):
        d.getStreamFormats(SOAPY_SDR_RX, 1)


@pytest.mark.parametrize("args, message", [
    ({"block_size": "1000"}, "block size 1000 is not a multiple of 512"),
    ({"block_size": "16384", "nblocks": "1024"}, "raise it as root, e.g. echo 256 > "
                                                  "/sys/module/usbcore/parameters/usbfs_memory_mb"),
    ({"nblocks": "many"}, "stream argument nblocks must be an integer, not 'many'"),
    # Numbers are read as the index is: the text and nothing else.
    ({"nblocks": " 8"}, "stream argument nblocks must be an integer, not ' 8'"),
    ({"block_size": "+4096"}, "stream argument block_size must be an integer, not '\\+4096'"),
    # Refused whatever usbfs allows, not allocated.
    ({"nblocks": "2000000000"}, "2000000000 blocks, more than the 16384 that a stream may have"),
])
def test_stream_arguments_that_cannot_stream(board_dev, make, args, message):
    d = make({"driver": "quarn"})
    with pytest.raises(Exception, match=message):
        d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], args)
    with pytest.raises(Exception, match="no receive stream in CS32; the formats are CS16, CF32, CF64"):
        d.setupStream(SOAPY_SDR_RX, "CS32", [0], {})
    # Unknown ones are ignored; the MTU is one block's elements.
    s = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], {"remote:mtu": "1500", "block_size": "4096"})
    assert d.getStreamMTU(s) == 1024
    with pytest.raises(Exception, match="set up already"):
        d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], {})
    d.closeStream(s)


# A rate the board cannot take is logged and the rate stays: the programs
# catch nothing (CubicSDR, welle-cli) or only std::runtime_error (gqrx).
def test_a_stated_rate_is_the_only_one(board_dev, make, log):
    d = make({"driver": "quarn", "rate": "2e6"})
    for direction in (SOAPY_SDR_RX, SOAPY_SDR_TX):
        assert d.getSampleRate(direction, 0) == 2e6
        assert list(d.listSampleRates(direction, 0)) == [2e6]
        assert [(r.minimum(), r.maximum()) for r in d.getSampleRateRange(direction, 0)] == [(2e6, 2e6)]
        warned = len(log.of(SoapySDR.SOAPY_SDR_WARNING))
        d.setSampleRate(direction, 0, 2e6)
        assert len(log.of(SoapySDR.SOAPY_SDR_WARNING)) == warned
        d.setSampleRate(direction, 0, 1e6)
        assert d.getSampleRate(direction, 0) == 2e6
        assert log.of(SoapySDR.SOAPY_SDR_WARNING)[-1] == (
            "quarn: the board streams 2e+06 samples/s, as the rate setting says (its control layer "
            "sets the rate); 1e+06 is not set, the rate stays 2e+06")


TOP = 13 * 512 * 8000 * 3 / 4 / 4  # three quarters of high-speed bulk, in CS16 elements


def test_without_a_stated_rate_any_is_recorded_once_noted(board_dev, make, log):
    d = make({"driver": "quarn"})
    (r,) = d.getSampleRateRange(SOAPY_SDR_RX, 0)
    assert 0 < r.minimum() <= 1 and r.maximum() == TOP
    # Never empty (CubicSDR takes the last unchecked): the common rates.
    assert list(d.listSampleRates(SOAPY_SDR_RX, 0)) == [250e3, 1e6, 1.024e6, 2e6, 2.048e6, 2.4e6,
                                                        3.2e6, 5e6, 8e6]
    for rate in (1e6, 8e6, TOP):
        d.setSampleRate(SOAPY_SDR_RX, 0, rate)
        assert d.getSampleRate(SOAPY_SDR_RX, 0) == rate
    notes = [m for m in log.of(SoapySDR.SOAPY_SDR_NOTICE) if "does not change the board" in m]
    assert len(notes) == 1
    # One it cannot take leaves the nearest it can, or the rate as it was;
    # the warning's range is getSampleRateRange's.
    for bad, now, told in ((0, TOP, "stays 9.984e+06"), (-1, TOP, "stays 9.984e+06"),
                           (float("nan"), TOP, "stays 9.984e+06"),
                           (2e7, TOP, "is the nearest the board can take, 9.984e+06"),
                           (0.25, 1, "is the nearest the board can take, 1")):
        d.setSampleRate(SOAPY_SDR_RX, 0, bad)
        assert d.getSampleRate(SOAPY_SDR_RX, 0) == now, bad
        assert log.of(SoapySDR.SOAPY_SDR_WARNING)[-1].endswith(
            "is outside 1 to 9.984e+06 samples/s, what the board's USB bus carries with room to "
            "spare; the rate " + told), bad


# Before a program asks, the rate is a real one, each way (gqrx divides by
# it and ends at 0); each direction keeps its own.
def test_the_rate_is_never_0(board_dev, make, log):
    d = make({"driver": "quarn"})
    assert [d.getSampleRate(direction, 0) for direction in (SOAPY_SDR_RX, SOAPY_SDR_TX)] == \
        [2.048e6, 2.048e6]
    d.setSampleRate(SOAPY_SDR_RX, 0, 2e7)  # gqrx's 20 MS/s: refused, the nearest
    d.setSampleRate(SOAPY_SDR_TX, 0, 1e6)
    assert [d.getSampleRate(direction, 0) for direction in (SOAPY_SDR_RX, SOAPY_SDR_TX)] == \
        [TOP, 1e6]


# Whatever readSetting gives, make and writeSetting take back: CubicSDR
# keeps the setting and passes it to make at its next start.
@pytest.mark.parametrize("args", [{"driver": "quarn"}, {"driver": "quarn", "rate": "2.4e6"}])
def test_the_setting_read_is_taken_back(board_dev, make, log, args):
    read = make(args).readSetting("rate")
    make.close()
    d = make({"driver": "quarn", "rate": read})
    assert d.readSetting("rate") == read
    d.writeSetting("rate", read)
    assert d.readSetting("rate") == read
    assert d.getSampleRate(SOAPY_SDR_RX, 0) == (float(read) or 2.048e6)
    assert not log.of(SoapySDR.SOAPY_SDR_ERROR)


# Receive and transmit together faster than the bus carries lose data
# where the host cannot see it: said when both run.
def test_full_duplex_beyond_the_bus_is_told(board_dev, make, log):
    d = make({"driver": "quarn"})
    rx = d.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
    tx = d.setupStream(SOAPY_SDR_TX, SOAPY_SDR_CS16)
    d.setSampleRate(SOAPY_SDR_RX, 0, 8e6)
    d.setSampleRate(SOAPY_SDR_TX, 0, 5e6)
    assert d.activateStream(rx) == 0
    assert d.activateStream(tx) == 0
    assert not [m for m in log.of(SoapySDR.SOAPY_SDR_WARNING) if "both ways" in m]
    d.setSampleRate(SOAPY_SDR_TX, 0, 8e6)
    told = [m for m in log.of(SoapySDR.SOAPY_SDR_WARNING) if "both ways" in m]
    assert told == ["quarn: receiving at 8e+06 and transmitting at 8e+06 samples/s ask 64.0 MB/s "
                    "of the board's USB bus, which carries 53.2 MB/s both ways together: the "
                    "board will lose data and run dry where the host cannot see it"]
    d.deactivateStream(tx)
    d.deactivateStream(rx)
    d.closeStream(tx)
    d.closeStream(rx)


# The rate as a device setting, which programs show and keep (CubicSDR's
# device dialog and config file): it states the rate as the argument does.
def test_the_rate_is_a_device_setting(board_dev, make, log):
    d = make({"driver": "quarn", "rate": "2048000"})
    (info,) = d.getSettingInfo()
    assert (info.key, info.value, info.units, info.type) == ("rate", "2048000", "samples/s",
                                                             SoapySDR.ArgInfo.FLOAT)
    assert info.range.maximum() == TOP
    # 0 or nothing: not stated (what programs read back when none is).
    cases = [("1e6", "1000000", 1e6, [1e6]), ("fast", "1000000", 1e6, [1e6]),
             ("1e12", "1000000", 1e6, [1e6]), ("", "0", 1e6, None), ("2.4e6", "2400000", 2.4e6, [2.4e6]),
             ("0", "0", 2.4e6, None), ("-1", "0", 2.4e6, None)]
    for value, reads, rate, rates in cases:
        d.writeSetting("rate", value)
        assert d.readSetting("rate") == reads, value
        assert d.getSampleRate(SOAPY_SDR_RX, 0) == rate, value
        if rates:
            assert list(d.listSampleRates(SOAPY_SDR_TX, 0)) == rates, value
    assert sum("the setting rate must be the board's samples per second" in m
               for m in log.of(SoapySDR.SOAPY_SDR_ERROR)) == 3
    make.close()
    assert make({"driver": "quarn"}).readSetting("rate") == "0"


def test_sensors_name_the_counts_and_places(board_dev, make):
    d = make({"driver": "quarn"})
    assert list(d.listSensors(SOAPY_SDR_RX, 0)) == ["overruns", "overrun_places", "overrun_spans"]
    assert list(d.listSensors(SOAPY_SDR_TX, 0)) == ["underruns", "underrun_places",
                                                    "underrun_spans"]
    assert d.readSensor(SOAPY_SDR_RX, 0, "overruns") == "0"
    # The info's value is the reading: GNU Radio parses an INT one.
    assert d.getSensorInfo(SOAPY_SDR_TX, 0, "underruns").value == "0"
    assert d.readSensor(SOAPY_SDR_TX, 0, "underrun_places") == ""
    assert d.readSensor(SOAPY_SDR_RX, 0, "overrun_spans") == ""
    with pytest.raises(Exception, match="no sensor 'underruns' on this channel"):
        d.readSensor(SOAPY_SDR_RX, 0, "underruns")


@pytest.fixture
def comma_locale(tmp_path, monkeypatch):
    """The program's locale is German, whose decimal point is a comma, as
    gqrx's and CubicSDR's is once Qt or wxWidgets set it from the user's."""
    if subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                      capture_output=True).returncode not in (0, 1):
        pytest.fail("localedef could not make de_DE.UTF-8")
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    before = locale.setlocale(locale.LC_ALL)
    locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_ALL, before)


# Arguments and settings are the program's text, written with a point
# whatever its locale.
def test_rates_read_and_write_alike_in_every_locale(board_dev, make, comma_locale):
    d = make({"driver": "quarn", "rate": "2.048e6"})
    assert d.getSampleRate(SOAPY_SDR_RX, 0) == 2.048e6
    d.writeSetting("rate", "1024000.5")
    assert (d.readSetting("rate"), d.getSampleRate(SOAPY_SDR_RX, 0)) == ("1024000.5", 1024000.5)
    d.writeSetting("rate", "1024000,5")
    assert d.readSetting("rate") == "1024000.5"
