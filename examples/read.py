"""Reads a second of the first board's input stream through the Python
module and checks the emulated board's counting test pattern (bits 11..0
count the words, bits 15..12 repeat bits 3..0).
    quarn_emu -R 2M -- python3 examples/read.py"""

import sys

import numpy as np

import quarn

with quarn.open() as board, board.rx() as rx:
    words = rx.read(1 << 20)  # numpy.uint16: 2 MiB, a second at 2 MB/s
    overruns = rx.overruns
count = (int(words[0]) + np.arange(len(words))) & 0xFFF
ok = np.array_equal(words, count | ((count & 0xF) << 12))
print(f"quarn {quarn.__version__}: {len(words)} words, {overruns} overruns, "
      f"the counting pattern {'intact' if ok else 'broken'}")
sys.exit(0 if ok and overruns == 0 else 1)
