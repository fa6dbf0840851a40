"""GNU Radio's soapy source and sink with the board: the flowgraphs of the
README, on a board in real time, every sample checked."""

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
