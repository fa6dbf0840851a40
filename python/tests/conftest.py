"""Fixtures: an emulated bus of the test's own, and the counting pattern."""

from testbus_fixtures import BOARD, FX2, add_board, board_dev, bus, counting  # noqa: F401
