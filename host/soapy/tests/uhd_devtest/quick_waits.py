"""The device tests' waits, shortened: they wait 15 s before and after each
run, for network devices that need that long to take their streams back;
the board needs none."""

import time as _time

import uhd_test_base


class _QuickTime:
    """time for the tests, but for their waits of 15 s between runs, which
    are for network devices that need them to reclaim their streams."""

    def __getattr__(self, name):
        return getattr(_time, name)

    @staticmethod
    def sleep(seconds):
        _time.sleep(min(seconds, 0.5))


uhd_test_base.time = _QuickTime()
