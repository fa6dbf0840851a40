"""libquarn for Python: boards, vendor requests, streams as numpy arrays."""

from types import TracebackType
from typing import Iterator, List, Optional, SupportsIndex, Tuple, Type, Union

import numpy
import numpy.typing

# Any buffer of data (not of Python objects), C-contiguous.
_Buffer = Union[bytes, bytearray, memoryview, numpy.ndarray]
# int, numpy integers: anything with __index__.
_Int = SupportsIndex

class USBError(Exception):
    """A USB failure: code is libusb's error code, text the library's text of it."""
    code: int
    text: str

class BoardInfo:
    """A board, or an FX2 controller without firmware, on the bus.  The
    strings are the device's own, as sent; repr() escapes them."""
    @property
    def index(self) -> int: ...
    @property
    def bus(self) -> int: ...
    @property
    def address(self) -> int: ...
    @property
    def port_path(self) -> str: ...
    @property
    def usb_id(self) -> str: ...
    @property
    def vendor_id(self) -> int: ...
    @property
    def product_id(self) -> int: ...
    @property
    def speed(self) -> int: ...
    @property
    def fx2(self) -> bool: ...
    @property
    def accessible(self) -> bool: ...
    @property
    def open_error(self) -> int: ...
    @property
    def manufacturer(self) -> str: ...
    @property
    def product(self) -> str: ...
    @property
    def serial(self) -> str: ...

class Stream:
    """A receive or transmit stream on one endpoint; one thread at a time.
    Ctrl-C interrupts a read or write within a moment; close() from another
    thread ends one with what it has."""
    def read(self, words: _Int) -> numpy.typing.NDArray[numpy.uint16]:
        """The next `words` words; after a KeyboardInterrupt, the words it had read come first next time."""
    def read_into(self, array: _Buffer) -> int: ...
    def write(self, data: _Buffer) -> int:
        """Queues `data`; a KeyboardInterrupt leaves what was accepted queued, and its
        bytes_written attribute says how many bytes of `data` that is."""
    def flush(self) -> None:
        """Waits for the board to take every byte queued; a KeyboardInterrupt drops the rest,
        and its bytes_not_sent attribute says how many bytes that is."""
    def close(self) -> None:
        """Flushes a transmit stream, then stops (a KeyboardInterrupt meanwhile drops the rest,
        as in flush()); leaving a with block on an exception does not flush."""
    @property
    def closed(self) -> bool: ...
    @property
    def bytes_written(self) -> int:
        """Transmit: the bytes write() has accepted since the stream was opened."""
    @property
    def overruns(self) -> int:
        """Receive: how often the host fell behind the board (each may have lost data),
        counted once the words read have reached it."""
    @property
    def overrun_places(self) -> List[int]:
        """Receive: byte offsets of the overruns: the first, then the most recent ones."""
    @property
    def overrun_spans(self) -> List[Tuple[int, Optional[int]]]:
        """Receive: (start, end) of each overrun of overrun_places: data may be missing only
        between the two; end is None while the host has not caught up."""
    @property
    def underruns(self) -> int:
        """Transmit: how often the board may have run out of data."""
    @property
    def underrun_places(self) -> List[int]:
        """Transmit: byte offsets of the underruns: the first, then the most recent ones."""
    @property
    def underrun_spans(self) -> List[Tuple[int, Optional[int]]]:
        """Transmit: (start, end) of each underrun of underrun_places; end is None while the
        host has not caught up."""
    def chunks(self, words: int = ..., total: Optional[int] = ...) -> Iterator[numpy.typing.NDArray[numpy.uint16]]: ...
    def __iter__(self) -> Iterator[numpy.typing.NDArray[numpy.uint16]]: ...
    def __enter__(self) -> "Stream": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...

class Board:
    """An open board; closed at the end of a with block or when collected."""
    def vendor_request(self, request: _Int, value: _Int, index: _Int,
                       data_or_length: Union[_Int, _Buffer]) -> Union[bytes, int]:
        """At most 4096 bytes either way."""
    def rx(self, endpoint: _Int = 6, block_size: _Int = 16384, nblocks: _Int = 64) -> Stream:
        """One stream per endpoint: a second raises ValueError until the first is closed."""
    def tx(self, endpoint: _Int = 2, block_size: _Int = 16384, nblocks: _Int = 64) -> Stream: ...
    def close(self) -> None:
        """Waits for calls in progress (streams' reads and writes end within a moment), closes the streams, then the board."""
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Board": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...

class Plan:
    """An ADF4350 plan."""
    freq: int
    ref: int
    read_back: int
    prescaler: int
    divider_select: int
    r: int
    int_div: int
    frac: int
    mod: int
    band_select: int
    registers: List[int]
    register_bytes: List[bytes]

def boards(fx2: bool = False) -> List[BoardInfo]: ...
def open(index: _Int = 0, serial: Optional[str] = None, interface: _Int = 0, alt: _Int = 0) -> Board: ...
def adf4350_plan(freq: _Int, ref: _Int) -> Optional[Plan]: ...
def dbid_name(code: _Int) -> str: ...
__version__: str
