"""GNU Radio's soapy source and sink with the board: the flowgraphs of
docs/soapysdr.md, on a board in real time, every sample checked."""

import numpy as np
import pytest

from conftest import counting, counts_on, i_then_q

gr = pytest.importorskip("gnuradio.gr")
blocks = pytest.importorskip("gnuradio.blocks")
soapy = pytest.importorskip("gnuradio.soapy")

RATE = 262144  # samples per second: 1 MiB/s of the board's words


def test_soapy_source_gives_every_sample(board_dev):
    board_dev.set_realtime(4 * RATE, 16384, 8 << 20)
    n = RATE  # a second

    class capture(gr.top_block):
        def __init__(self):
            super().__init__()
            self.src = soapy.source("driver=quarn", "fc32", 1, f"rate={RATE}", "", [""], [""])
            self.src.set_sample_rate(0, RATE)
            self.head = blocks.head(gr.sizeof_gr_complex, n)
            self.sink = blocks.vector_sink_c()
            self.connect(self.src, self.head, self.sink)

    tb = capture()
    tb.run()
    iq = np.array(tb.sink.data(), dtype=np.complex64).view(np.float32) * 32768
    words = iq.astype(np.int16).view(np.uint16)
    assert np.array_equal(iq, words.view(np.int16)), "CS16 / 32768, exactly"
    assert len(words) == 2 * n
    assert np.array_equal(words, counting(2 * n, int(words[0]) & 0xFFF))
    assert i_then_q(words)
    # GNU Radio parses an INT sensor's info value as a number.
    assert tb.src.read_sensor(0, "overruns") == 0
    assert str(tb.src.get_sensor_info(0, "overruns")) == "overruns=0"
    del tb


# gr-osmosdr, as gqrx opens the board ("soapy=0,driver=..."): its soapy
# source through the module, every sample in order.
def test_osmosdr_source_gives_every_sample(board_dev):
    osmosdr = pytest.importorskip("osmosdr")
    board_dev.set_realtime(4 * RATE, 16384, 8 << 20)
    n = RATE

    class capture(gr.top_block):
        def __init__(self):
            super().__init__()
            self.src = osmosdr.source(f"soapy=0,driver=quarn,rate={RATE}")
            self.src.set_sample_rate(RATE)
            self.head = blocks.head(gr.sizeof_gr_complex, n)
            self.sink = blocks.vector_sink_c()
            self.connect(self.src, self.head, self.sink)

    tb = capture()
    assert tb.src.get_sample_rate() == RATE
    tb.run()
    words = (np.array(tb.sink.data(), dtype=np.complex64).view(np.float32) * 32768).astype(
        np.int16).view(np.uint16)
    assert len(words) == 2 * n
    assert counts_on(words) and i_then_q(words)
    del tb


def test_soapy_sink_delivers_every_sample(board_dev):
    board_dev.set_realtime(4 * RATE, 16384, 8 << 20)
    out = counting(2 * RATE, 3)  # a second

    class transmit(gr.top_block):
        def __init__(self):
            super().__init__()
            self.src = blocks.vector_source_s(out.view(np.int16).tolist(), False, 2)
            self.sink = soapy.sink("driver=quarn", "sc16", 1, f"rate={RATE}", "", [""], [""])
            self.sink.set_sample_rate(0, RATE)
            self.connect(self.src, self.sink)

    tb = transmit()
    tb.run()
    del tb
    assert board_dev.received() == out.tobytes()


TONE = 50000  # Hz above the centre: a tone that turns the wrong way shows below it


def tone_of(iq):
    """The frequency (Hz) and amplitude of the strongest tone in `iq`."""
    spectrum = np.fft.fftshift(np.fft.fft(iq)) / len(iq)
    peak = int(np.argmax(np.abs(spectrum)))
    return (peak - len(iq) // 2) * RATE / len(iq), float(np.abs(spectrum[peak]))


# A tone of the board's at +50 kHz, half of full scale, through the soapy
# source in each of its formats, and through gr-osmosdr's: +50 kHz (I then
# Q, with their signs), at half of each format's full scale.
@pytest.mark.parametrize("block, fmt, full", [("soapy", "fc32", 1.0), ("soapy", "sc16", 32768),
                                               ("soapy", "sc8", 128), ("osmosdr", "fc32", 1.0)])
def test_a_tone_arrives_where_it_is_at_its_amplitude(board_dev, block, fmt, full):
    board_dev.set_realtime(4 * RATE, 1 << 20, 8 << 20)
    board_dev.play_tone(TONE, 0.5, RATE)
    n = 1 << 16
    size, sink = {"fc32": (gr.sizeof_gr_complex, lambda: blocks.vector_sink_c()),
                  "sc16": (2 * gr.sizeof_short, lambda: blocks.vector_sink_s(2)),
                  "sc8": (2 * gr.sizeof_char, lambda: blocks.vector_sink_b(2))}[fmt]

    class capture(gr.top_block):
        def __init__(self):
            super().__init__()
            if block == "soapy":
                self.src = soapy.source("driver=quarn", fmt, 1, f"rate={RATE}", "", [""], [""])
            else:
                self.src = pytest.importorskip("osmosdr").source(f"soapy=0,driver=quarn,rate={RATE}")
            self.head = blocks.head(size, n)
            self.sink = sink()
            self.connect(self.src, self.head, self.sink)

    tb = capture()
    tb.run()
    if fmt == "fc32":
        iq = np.array(tb.sink.data(), dtype=np.complex64)
    else:
        pairs = np.array(tb.sink.data(), dtype=np.int16 if fmt == "sc16" else np.uint8)
        if fmt == "sc8":
            pairs = pairs.astype(np.int8)
        pairs = pairs.astype(np.float64).reshape(-1, 2)
        iq = pairs[:, 0] + 1j * pairs[:, 1]
    del tb
    assert len(iq) == n
    hz, amplitude = tone_of(iq)
    assert abs(hz - TONE) <= RATE / n, hz
    assert amplitude == pytest.approx(0.5 * full, rel=0.02)
