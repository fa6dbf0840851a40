"""rtl_433, the ISM band decoder, receiving from the board for its time
limit, with the board's rate stated and without it, and opening it again;
and decoding a sensor's message that the board plays."""

import json

import numpy as np

import programs
from programs import SECONDS, AGAIN_SECONDS


def test_rtl_433_streams_stops_and_opens_the_board_again():
    programs.need("rtl_433")
    rate = 1000000
    r = programs.run(programs.board(4 * rate), [
        (SECONDS + 30, ["rtl_433", "-d", f"driver=quarn,rate={rate}", "-s", str(rate),
                        "-T", str(SECONDS), "-F", "kv"]),
        (AGAIN_SECONDS + 30, ["rtl_433", "-d", "driver=quarn", "-s", "250000",
                              "-T", str(AGAIN_SECONDS), "-F", "kv"]),
    ])
    assert r.statuses == [0, 0], r.output[-3000:]
    assert r.output.count("Time expired, exiting!") == 2, r.output[-3000:]
    assert r.output.count("Sample rate set to") == 2, r.output[-3000:]
    assert "Failed to set sample rate" not in r.output
    r.check_clean()


def nexus_signal(rate, payload, repeats=12):
    """A Nexus temperature and humidity sensor's message, as rtl_433 knows it
    (36 bits, distance coded: a pulse of 500 us, then 1000 us for a 0 and
    2000 us for a 1; 4000 us between repeats), sent `repeats` times on a
    carrier 20 kHz above the centre, then a second of silence: CS16 samples
    at `rate`."""
    us = rate / 1e6
    bits = [(payload >> (35 - i)) & 1 for i in range(36)]
    on = []  # (pulse, gap) lengths in samples
    for _ in range(repeats):
        for b in bits:
            on.append((500 * us, (2000 if b else 1000) * us))
        on.append((500 * us, 4000 * us))
    keyed = np.concatenate([np.concatenate([np.ones(int(p)), np.zeros(int(g))]) for p, g in on])
    keyed = np.concatenate([keyed, np.zeros(int(rate))])
    t = np.arange(len(keyed))
    z = 0.5 * keyed * np.exp(2j * np.pi * 20e3 * t / rate)
    z += 0.002 * (np.random.default_rng(1).standard_normal(len(t)) +
                  1j * np.random.default_rng(2).standard_normal(len(t)))
    iq = np.empty(2 * len(z), dtype=np.int16)
    iq[0::2] = np.round(z.real * 32767)
    iq[1::2] = np.round(z.imag * 32767)
    return iq.tobytes()


def test_rtl_433_decodes_a_sensor_that_the_board_plays(tmp_path):
    """The board plays a sensor's message that the test made, at rtl_433's
    rate: rtl_433 decodes it, house code, channel, temperature and humidity."""
    programs.need("rtl_433")
    rate = 250000
    # House code 0x5a, battery good, channel 1, 23.4 C, 55 %.
    payload = (0x5A << 28) | (0x8 << 24) | (234 << 12) | (0xF << 8) | 55
    signal = tmp_path / "nexus.cs16"
    signal.write_bytes(nexus_signal(rate, payload))
    r = programs.run(["-R", str(4 * rate), "-F", str(4 * rate), "-p", f"file:{signal}"], [
        (AGAIN_SECONDS + 30, ["rtl_433", "-d", "driver=quarn", "-s", str(rate), "-R", "19",
                              "-T", str(AGAIN_SECONDS), "-F", "json"]),
    ])
    assert r.statuses == [0], r.output[-3000:]
    events = [json.loads(line) for line in r.output.splitlines() if line.startswith("{")]
    assert events, r.output[-3000:]
    assert {(e["model"], e["id"], e["channel"], e["temperature_C"], e["humidity"])
            for e in events} == {("Nexus-TH", 0x5A, 1, 23.4, 55)}, events
    r.check_clean()
