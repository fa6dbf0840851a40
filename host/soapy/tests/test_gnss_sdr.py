"""gnss-sdr, the GNSS receiver, on the board through gr-osmosdr's soapy
source (Osmosdr_Signal_Source, "soapy=0,driver=quarn"): a GPS L1 C/A
receiver of four channels at 2 MS/s that streams its seconds' worth of
samples (SignalSource.samples) and then stops, as a recording run does.
The board sends no satellite, so nothing is tracked."""

import os
import re
import tempfile

import programs
from programs import AGAIN_SECONDS

RATE = 2000000

CONF = """[GNSS-SDR]
GNSS-SDR.internal_fs_sps={rate}
GNSS-SDR.SUPL_gps_enabled=false
SignalSource.implementation=Osmosdr_Signal_Source
SignalSource.osmosdr_args=soapy=0,driver=quarn
SignalSource.item_type=gr_complex
SignalSource.sampling_frequency={rate}
SignalSource.freq=1575420000
SignalSource.AGC_enabled=false
SignalSource.samples={samples}
SignalSource.repeat=false
SignalSource.dump=false
SignalSource.enable_throttle_control=false
SignalConditioner.implementation=Signal_Conditioner
DataTypeAdapter.implementation=Pass_Through
InputFilter.implementation=Pass_Through
Resampler.implementation=Pass_Through
Channels_1C.count=4
Channels.in_acquisition=1
Channel.signal=1C
Acquisition_1C.implementation=GPS_L1_CA_PCPS_Acquisition
Acquisition_1C.item_type=gr_complex
Acquisition_1C.coherent_integration_time_ms=1
Acquisition_1C.pfa=0.01
Acquisition_1C.doppler_max=5000
Acquisition_1C.doppler_step=500
Acquisition_1C.dump=false
Tracking_1C.implementation=GPS_L1_CA_DLL_PLL_Tracking
Tracking_1C.item_type=gr_complex
Tracking_1C.dump=false
TelemetryDecoder_1C.implementation=GPS_L1_CA_Telemetry_Decoder
TelemetryDecoder_1C.dump=false
Observables.implementation=Hybrid_Observables
Observables.dump=false
PVT.implementation=RTKLIB_PVT
PVT.positioning_mode=Single
PVT.output_rate_ms=100
PVT.display_rate_ms=500
PVT.output_enabled=false
PVT.flag_rtcm_server=false
PVT.flag_rtcm_tty_port=false
PVT.flag_nmea_tty_port=false
PVT.dump=false
"""


def test_gnss_sdr_streams_and_stops_cleanly():
    programs.need("gnss-sdr")
    seconds = 4 * AGAIN_SECONDS
    with tempfile.TemporaryDirectory(prefix="quarn-gnss-") as work:
        conf = os.path.join(work, "quarn.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(rate=RATE, samples=seconds * RATE))
        r = programs.run(programs.board(4 * RATE),
                         [(seconds + 60, ["sh", "-c", f"cd {work} && exec gnss-sdr --config_file={conf}"])])
    assert r.statuses == [0], r.output[-3000:]
    assert "GNSS-SDR program ended." in r.output, r.output[-3000:]
    r.check_clean()
    produced = sum(int(n) for n in re.findall(r"produced (\d+) bytes", r.output))
    assert produced >= 0.7 * seconds * 4 * RATE, r.board_lines()
