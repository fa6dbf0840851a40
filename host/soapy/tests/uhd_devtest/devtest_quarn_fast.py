"""UHD's device tests for the board, as devtest_quarn.py, at 4 MS/s (the
emulated board runs at 16 MB/s)."""

# pylint: disable=wrong-import-position,unused-import

import quick_waits  # pylint: disable=unused-import

from rx_samples_to_file_test import rx_samples_to_file_test
rx_samples_to_file_test.tests = {
    'default': {'duration': 1, 'rate': 4e6},
}
