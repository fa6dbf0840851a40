"""Receives a second of samples through SoapySDR (the module's driver key is
quarn) and checks the emulated board's counting test pattern in them.
    SOAPY_SDR_PLUGIN_PATH=build/host/soapy quarn_emu -R 2000000 -- python3 examples/soapy_read.py
(2 MB/s: 500 kS/s of 4-byte samples, the rate the device arguments state)"""

import sys

import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_CS16, SOAPY_SDR_RX

device = SoapySDR.Device({"driver": "quarn", "rate": "500e3"})
stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16)
device.activateStream(stream)
samples = np.empty(2 * 500000, np.int16).view(np.uint32)  # I then Q, 16 bits each
got, overflows = 0, 0
while got < len(samples):
    r = device.readStream(stream, [samples[got:]], len(samples) - got, timeoutUs=1000000)
    if r.ret == SoapySDR.SOAPY_SDR_OVERFLOW:
        overflows += 1
    elif r.ret < 0:
        sys.exit(f"readStream: {SoapySDR.errToStr(r.ret)}")
    else:
        got += r.ret
device.deactivateStream(stream)
device.closeStream(stream)
words = samples.view(np.uint16)
count = (int(words[0]) + np.arange(len(words))) & 0xFFF
ok = np.array_equal(words, count | ((count & 0xF) << 12))
print(f"{got} samples at {device.getSampleRate(SOAPY_SDR_RX, 0):g} S/s, {overflows} overflows, "
      f"the counting pattern {'intact' if ok else 'broken'}")
sys.exit(0 if ok and overflows == 0 else 1)
