"""UHD's device tests (uhd-host's devtest) for the board through
uhd-soapysdr, as devtest_b2xx.py is for UHD's own product: the tests that a
board with one channel each way, no clock and no GPIO carries, at 1 MS/s
(the emulated board runs at 4 MB/s).  Left out: the Python API test, which
needs gains, LO sources and GPIO that the board has none of; the PPS and
GPIO tests."""

# pylint: disable=wrong-import-position,unused-import

import quick_waits  # pylint: disable=unused-import

from usrp_probe_test import uhd_usrp_probe_test
from list_sensors_test import list_sensors_test
from benchmark_rate_test import uhd_benchmark_rate_test
uhd_benchmark_rate_test.tests = {
    'rx': {'duration': 2, 'direction': 'rx', 'chan': '0', 'rate': 1e6,
           'acceptable-overruns': 20, 'acceptable-D': 0, 'acceptable-S': 0},
    'tx': {'duration': 2, 'direction': 'tx', 'chan': '0', 'rate': 1e6,
           'acceptable-underruns': 20, 'acceptable-D': 0, 'acceptable-S': 0},
    'siso_chan0_slow': {'duration': 2, 'direction': 'tx,rx', 'chan': '0', 'rate': 1e6,
                        'acceptable-underruns': 20, 'acceptable-overruns': 20,
                        'acceptable-D': 0, 'acceptable-S': 0},
}

from rx_samples_to_file_test import rx_samples_to_file_test
rx_samples_to_file_test.tests = {
    'default': {'duration': 1, 'rate': 1e6},
}

from tx_waveforms_test import uhd_tx_waveforms_test
uhd_tx_waveforms_test.tests = {
    'chan0': {'chan': '0'},
}

from tx_bursts_test import uhd_tx_bursts_test
uhd_tx_bursts_test.tests = {
    'default': {'nsamps': 10000, 'rate': 1e6, 'channels': '0'},
}
