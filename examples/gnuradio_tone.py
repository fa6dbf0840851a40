"""Receives the emulated board's tone through GNU Radio's soapy source and
finds its frequency: a second at 2 MS/s, the strongest bin of its spectrum.
    SOAPY_SDR_PLUGIN_PATH=build/host/soapy quarn_emu -R 8000000 -p tone:100k -- \\
        python3 examples/gnuradio_tone.py"""

import sys

import numpy as np
from gnuradio import blocks, gr, soapy

RATE = 2e6
tb = gr.top_block()
src = soapy.source("driver=quarn", "fc32", 1, f"rate={RATE:g}", "", [""], [""])
src.set_sample_rate(0, RATE)
sink = blocks.vector_sink_c()
tb.connect(src, blocks.head(gr.sizeof_gr_complex, int(RATE)), sink)
tb.run()
samples = np.array(sink.data()[int(RATE) // 2:], np.complex64)  # past the start
spectrum = np.abs(np.fft.fft(samples))
peak = np.fft.fftfreq(len(samples), 1 / RATE)[np.argmax(spectrum)]
print(f"the strongest frequency: {peak / 1e3:+.1f} kHz from the centre, amplitude "
      f"{np.abs(samples).mean():.2f} of full scale")
sys.exit(0 if abs(peak - 100e3) < 1e3 else 1)
